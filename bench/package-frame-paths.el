;;; package-frame-paths.el --- what each frame path of the package costs a graphical Emacs  -*- lexical-binding: t; -*-

;; Run by package-frame-paths.sh in a graphical Emacs on a display (Xvfb will do):
;;   emacs -Q -l package-frame-paths.el MODULE LISP-DIR OUTPUT SECONDS SOURCE
;; Plays SOURCE full-frame once per configuration and writes one line per configuration to
;; OUTPUT: frames shown per second, the spread of the gaps between them, the main thread's CPU
;; time, garbage collection, the lateness of a 10 ms timer (how long input would wait), the X
;; server's CPU time and Emacs's resident memory. Ratios are against the PPM path, measured in
;; the same run.

(require 'cl-lib)

(defvar bench-args (nthcdr (1+ (cl-position "-l" command-line-args :test #'equal))
                           command-line-args))
(defvar bench-module (expand-file-name (nth 1 bench-args)))
(defvar bench-lisp (expand-file-name (nth 2 bench-args)))
(defvar bench-output (expand-file-name (nth 3 bench-args)))
(defvar bench-seconds (string-to-number (nth 4 bench-args)))
(defvar bench-source (nth 5 bench-args))
(setq command-line-args-left nil)

(setq trel-video-mpv-module-file bench-module
      trel-video-mpv-options '(("ao" . "null")))
(add-to-list 'load-path bench-lisp)
(require 'trel-video-mpv)

(defun bench-ticks (file &optional fields)
  "Sum of the utime and stime fields of the stat FILE, in seconds."
  (with-temp-buffer
    (insert-file-contents file)
    (goto-char (point-min))
    (search-forward ") ")
    (let ((f (split-string (buffer-substring (point) (line-end-position)))))
      ;; Fields 14 and 15 of stat, counted from 1; here the list starts at field 3.
      (/ (float (+ (string-to-number (nth 11 f)) (string-to-number (nth 12 f))))
         (or fields 100)))))

(defun bench-rss-mb ()
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^VmRSS:\\s-+\\([0-9]+\\)")
    (/ (string-to-number (match-string 1)) 1024.0)))

(defvar bench-show-times nil)
(advice-add 'trel-video-mpv--show :after (lambda (&rest _) (push (float-time) bench-show-times)))

(defun bench-wait (seconds)
  (let ((end (+ (float-time) seconds)))
    (while (< (float-time) end)
      (sit-for 0.005))))

(defun bench-run (name path stale)
  (let* ((trel-video-mpv-frame-path path)
         (trel-video-mpv-stale-frames stale)
         (buffer (trel-video-mpv-play bench-source))
         (xvfb (getenv "BENCH_XVFB_PID"))
         (late nil) (expected nil)
         (probe nil))
    (delete-other-windows)
    (bench-wait 1.5)
    (setq bench-show-times nil)
    (let ((main0 (bench-ticks (format "/proc/self/task/%d/stat" (emacs-pid))))
          (proc0 (bench-ticks "/proc/self/stat"))
          (x0 (and xvfb (bench-ticks (format "/proc/%s/stat" xvfb))))
          (gc0 gc-elapsed) (gcs0 gcs-done)
          (frames0 (trel-video-mpv-frames-shown buffer))
          (t0 (float-time)))
      (setq expected (+ (float-time) 0.01))
      (setq probe (run-at-time 0.01 0.01
                               (lambda ()
                                 (push (- (float-time) expected) late)
                                 (setq expected (+ (float-time) 0.01)))))
      (bench-wait bench-seconds)
      (cancel-timer probe)
      (let* ((dt (- (float-time) t0))
             (frames (- (trel-video-mpv-frames-shown buffer) frames0))
             (times (reverse bench-show-times))
             (gaps (cl-mapcar #'- (cdr times) times))
             (mean (/ (apply #'+ gaps) (max 1 (length gaps))))
             (sd (sqrt (/ (apply #'+ (mapcar (lambda (g) (expt (- g mean) 2)) gaps))
                          (max 1 (length gaps)))))
             (row (list name
                        (/ frames dt)
                        (* 1000 sd)
                        (* 1000 (apply #'max 0 gaps))
                        (* 100 (/ (- (bench-ticks (format "/proc/self/task/%d/stat" (emacs-pid)))
                                     main0)
                                  dt))
                        (* 100 (/ (- (bench-ticks "/proc/self/stat") proc0) dt))
                        (* 1000 (/ (- gc-elapsed gc0) dt))
                        (/ (- gcs-done gcs0) dt)
                        (* 1000 (/ (apply #'+ late) (max 1 (length late))))
                        (* 1000 (apply #'max 0 late))
                        (if x0 (* 100 (/ (- (bench-ticks (format "/proc/%s/stat" xvfb)) x0) dt)) 0)
                        (bench-rss-mb)
                        (with-current-buffer buffer
                          (format "%dx%d" (car (trel-video-mpv--image-display-size (trel-video-mpv--player-display trel-video-mpv--current)))
                                  (cdr (trel-video-mpv--image-display-size (trel-video-mpv--player-display trel-video-mpv--current))))))))
        (kill-buffer buffer)
        (bench-wait 0.5)
        row))))

(run-at-time
 0.5 nil
 (lambda ()
   (set-frame-parameter nil 'fullscreen 'fullboth)
   (bench-wait 1)
   (let* ((rows (list (bench-run "ppm" 'ppm 1)
                      (bench-run "ring, flush every frame" 'ring 1)
                      (bench-run "ring, flush every 8" 'ring 8)))
          (ref (car rows)))
     (with-temp-file bench-output
       (insert (format "%s for %.0f s per path, frames at %s\n" bench-source bench-seconds
                       (car (last (car rows)))))
       (insert (format "%-24s %7s %8s %8s %7s %7s %7s %6s %7s %7s %6s %6s\n"
                       "path" "fps" "sd ms" "gap ms" "main%" "proc%" "gc ms/s" "gc/s"
                       "late ms" "max ms" "X%" "RSS MB"))
       (dolist (r rows)
         (insert (apply #'format "%-24s %7.1f %8.1f %8.1f %7.1f %7.1f %7.1f %6.1f %7.2f %7.1f %6.1f %6.0f\n"
                        (butlast r))))
       (insert "\nratios against the PPM path (main thread CPU, GC time, timer lateness, fps):\n")
       (dolist (r (cdr rows))
         (insert (format "%-24s main %.2f  gc %.2f  late %.2f  fps %.2f\n" (nth 0 r)
                         (/ (nth 4 r) (max 0.01 (nth 4 ref)))
                         (/ (nth 6 r) (max 0.01 (nth 6 ref)))
                         (/ (nth 8 r) (max 0.01 (nth 8 ref)))
                         (/ (nth 1 r) (max 0.01 (nth 1 ref))))))))
   (kill-emacs 0)))
;;; package-frame-paths.el ends here
