;;; soak.el --- long runs of players and pipelines: what stays behind  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l soak.el MODULE DIR CYCLES PIPELINES SECONDS
;;   CYCLES     players made and closed, half by destroy and half left to the collector;
;;   PIPELINES  players that start a ring, load a source, wait for a frame and close (half by
;;              destroy, half by the collector);
;;   SECONDS    one 1280x720 pipeline on a 30 fps source, taken every 10 ms, resized every 3 s
;;              between 1280x720 and 640x360; every file taken is checked to be whole.
;; Prints the process's resident memory, threads and open files, and the ring files left in
;; DIR, at the start and after each phase, then a line of figures for each phase.

(require 'cl-lib)

(defun soak--status (key)
  "The number after KEY in /proc/self/status."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (when (re-search-forward (concat "^" key ":[ \t]+\\([0-9]+\\)") nil t)
      (string-to-number (match-string 1)))))

(defun soak--state (dir)
  (list :rss-kb (soak--status "VmRSS") :threads (soak--status "Threads")
        :fds (length (directory-files "/proc/self/fd" nil "\\`[0-9]"))
        :files-left (length (directory-files dir nil "\\.tif\\'"))))

(defun soak--report (label dir)
  (garbage-collect)
  (let ((s (soak--state dir)))
    (princ (format "%-22s rss %7d kB  threads %3d  fds %3d  files left %d\n" label
                   (plist-get s :rss-kb) (plist-get s :threads) (plist-get s :fds)
                   (plist-get s :files-left)))
    s))

(defun soak--whole-tiff-p (file)
  "Whether FILE is a whole ring file: its length is what its header says."
  (let ((attrs (file-attributes file)))
    (and attrs
         (with-temp-buffer
           (set-buffer-multibyte nil)
           (insert-file-contents-literally file nil 0 128)
           (let* ((b (buffer-string))
                  (u32 (lambda (at) (logior (aref b at) (ash (aref b (+ at 1)) 8)
                                            (ash (aref b (+ at 2)) 16)
                                            (ash (aref b (+ at 3)) 24)))))
             (and (= (length b) 128)
                  (= (file-attribute-size attrs)
                     (+ 128 (* 3 (funcall u32 18) (funcall u32 30))))))))))

(defun soak--deep (depth fn)
  "Call FN DEPTH Lisp calls down, so that nothing it drops stays on a scanned stack slot."
  (if (> depth 0) (soak--deep (1- depth) fn) (funcall fn)))

(defconst soak--options '(("ao" . "null")))

(defun soak-players (n)
  (dotimes (i n)
    (soak--deep 20 (lambda ()
                     (let ((p (trel-video-mpv--native-create soak--options)))
                       (unless p (error "create failed at cycle %d" i))
                       (when (cl-evenp i) (trel-video-mpv--native-destroy p))
                       nil)))
    (when (= 0 (% i 50)) (garbage-collect))))

(defun soak-pipelines (n dir)
  (dotimes (i n)
    (soak--deep
     20 (lambda ()
          (let ((p (trel-video-mpv--native-create soak--options))
                (deadline (+ (float-time) 20)))
            (unless (trel-video-mpv--native-async-start
                     p (expand-file-name (format "cycle%d" (% i 7)) dir) 64 36)
              (error "async-start failed at cycle %d" i))
            (trel-video-mpv--native-command
             p '("loadfile" "av://lavfi:testsrc2=size=320x240:rate=30"))
            (while (and (not (trel-video-mpv--native-async-take p)) (< (float-time) deadline))
              (sleep-for 0.002))
            (when (cl-evenp i) (trel-video-mpv--native-destroy p))
            nil)))
    (when (= 0 (% i 10)) (garbage-collect))))

(defun soak-long-pipeline (seconds dir)
  "One 720p pipeline for SECONDS; answers (TAKES BAD RESIZES)."
  (let* ((p (trel-video-mpv--native-create soak--options))
         (prefix (expand-file-name "long" dir))
         (t0 (float-time))
         (next-resize (+ t0 3))
         (big t)
         (takes 0) (bad 0) (resizes 0))
    (trel-video-mpv--native-async-start p prefix 1280 720)
    (trel-video-mpv--native-command p '("loadfile" "av://lavfi:testsrc2=size=1280x720:rate=30"))
    (while (< (float-time) (+ t0 seconds))
      (let ((taken (trel-video-mpv--native-async-take p)))
        (when taken
          (setq takes (1+ takes))
          (unless (soak--whole-tiff-p (nth 1 taken)) (setq bad (1+ bad)))))
      (when (>= (float-time) next-resize)
        (setq big (not big) resizes (1+ resizes) next-resize (+ next-resize 3))
        (trel-video-mpv--native-async-resize p (if big 1280 640) (if big 720 360)))
      (sleep-for 0.01))
    (trel-video-mpv--native-destroy p)
    (list takes bad resizes)))

(let* ((module (pop command-line-args-left))
       (dir (file-name-as-directory (pop command-line-args-left)))
       (cycles (string-to-number (pop command-line-args-left)))
       (pipelines (string-to-number (pop command-line-args-left)))
       (seconds (string-to-number (pop command-line-args-left))))
  (setq command-line-args-left nil)
  (module-load module)
  (unless (trel-video-mpv--native-available-p) (error "libmpv not found"))
  ;; libmpv's first player loads its libraries and caches; the start is measured after one.
  (trel-video-mpv--native-destroy (trel-video-mpv--native-create soak--options))
  (soak--report "start" dir)
  (let ((t0 (float-time)))
    (soak-players cycles)
    (soak--report (format "after %d players" cycles) dir)
    (let ((t1 (float-time)))
      (soak-pipelines pipelines dir)
      (soak--report (format "after %d pipelines" pipelines) dir)
      (let* ((t2 (float-time))
             (long (soak-long-pipeline seconds dir)))
        (soak--report (format "after %d s at 720p" seconds) dir)
        (princ (format "players: %d in %.0f s; pipelines: %d in %.0f s\n" cycles (- t1 t0)
                       pipelines (- t2 t1)))
        (princ (format "720p pipeline: %d takes in %d s (%.1f a second), %d not whole, %d resizes\n"
                       (nth 0 long) seconds (/ (nth 0 long) (float seconds)) (nth 1 long)
                       (nth 2 long)))))))
