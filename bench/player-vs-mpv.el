;;; player-vs-mpv.el --- the package against mpv --vo=x11, in one graphical Emacs  -*- lexical-binding: t; -*-

;; Run by player-vs-mpv.sh in a graphical Emacs on an Xvfb display:
;;   emacs -Q -l player-vs-mpv.el MODULE LISP-DIR OUTPUT SECONDS ROUNDS MEDIA-DIR
;;
;; For each generated file (MEDIA-DIR/WxH-FPS.mp4) it plays, taking turns for ROUNDS rounds,
;; `mpv --vo=x11' in a window of the video's size and the package in an Emacs window whose
;; picture area is the video's size, and measures over SECONDS after a warm-up:
;; - frames shown per second against the source's rate (the package: frames that reached a
;;   redisplay; mpv: frames it presented, from its own counters);
;; - dropped frames (libmpv's decoder and output drop counters; for the package also source
;;   frames that never reached the screen);
;; - CPU of the Emacs process and of mpv (utime + stime from /proc/PID/stat, all threads), and
;;   of the X server in each case; "main%" is the Emacs main thread alone.
;; Then the idle costs of the package (paused, hidden while playing, ended) beside mpv paused and
;; mpv --vo=null (decoding only), and the time from SPC to a still picture (not with
;; BENCH_PLAY_ONLY set).
;; The machine is shared: only ratios measured in the same run mean much.

(require 'cl-lib)
(require 'json)

(defvar bench-args (nthcdr (1+ (cl-position "-l" command-line-args :test #'equal))
                           command-line-args))
(defvar bench-module (expand-file-name (nth 1 bench-args)))
(defvar bench-lisp (expand-file-name (nth 2 bench-args)))
(defvar bench-output (expand-file-name (nth 3 bench-args)))
(defvar bench-seconds (string-to-number (nth 4 bench-args)))
(defvar bench-rounds (string-to-number (nth 5 bench-args)))
(defvar bench-media (file-name-as-directory (expand-file-name (nth 6 bench-args))))
(defvar bench-cases (or (and (nth 7 bench-args) (split-string (nth 7 bench-args) ","))
                        '("640x360-30" "1280x720-30" "1920x1080-30" "1920x1080-60")))
(setq command-line-args-left nil)

(setq trel-video-mpv-module-file bench-module
      trel-video-mpv-options '(("ao" . "null"))
      ;; Each run plays its file from the start, as mpv does.
      trel-video-mpv-resume nil)
(add-to-list 'load-path bench-lisp)
(require 'trel-video-mpv)
;; Where libmpv draws the picture itself, it draws as the mpv it is compared with does.
(setq trel-video-mpv-video-output "x11")
;; A variant to compare, e.g. BENCH_EVAL="(setq trel-video-mpv-frame-path 'ppm)".
(when (getenv "BENCH_EVAL")
  (eval (car (read-from-string (getenv "BENCH_EVAL"))) t))

(setq frame-resize-pixelwise t
      window-resize-pixelwise t
      inhibit-startup-screen t
      ring-bell-function #'ignore)
(menu-bar-mode -1)
(tool-bar-mode -1)
(scroll-bar-mode -1)
(blink-cursor-mode -1)
(set-fringe-mode 0)

(defvar bench-xvfb (string-to-number (getenv "BENCH_XVFB_PID")))
(defvar bench-warmup 2.5)

;;;; Measuring

(defun bench-cpu (pid &optional tid)
  "utime + stime of process PID (or its thread TID) in seconds, or nil when it is gone."
  (let ((file (if tid (format "/proc/%d/task/%d/stat" pid tid) (format "/proc/%d/stat" pid))))
    (when (file-readable-p file)
      (with-temp-buffer
        (insert-file-contents file)
        (goto-char (point-min))
        (search-forward ") ")
        (let ((f (split-string (buffer-substring (point) (line-end-position)))))
          ;; Fields 14 and 15 of stat; the list starts at field 3.
          (/ (float (+ (string-to-number (nth 11 f)) (string-to-number (nth 12 f)))) 100))))))

(defun bench-log (fmt &rest args)
  (let ((line (apply #'format fmt args)))
    (append-to-file (concat line "\n") nil bench-output)
    (message "%s" line)))

(defun bench-wait (seconds)
  "Let Emacs run for SECONDS as it does for a user: the command loop idles."
  ;; `sit-for' waits in the command loop's own input wait, with redisplay and timers running.
  (let ((end (+ (float-time) seconds)))
    (while (< (float-time) end)
      ;; Input waiting (a new frame's focus event, say) would end every wait at once: the
      ;; benchmark runs in a timer, so no command loop reads it.
      (unless (sit-for (- end (float-time)) t)
        (discard-input)))))

(defvar bench-redisplayed 0 "Frames of the measured player that reached a redisplay.")
(defvar bench-last-seen nil)
(defvar bench-buffer nil)
(defvar bench-show-times nil)

(defun bench-pre-redisplay (_windows)
  (when (buffer-live-p bench-buffer)
    (let ((n (trel-video-mpv-frames-shown bench-buffer)))
      (unless (eql n bench-last-seen)
        (setq bench-last-seen n
              bench-redisplayed (1+ bench-redisplayed))))))
(add-function :before pre-redisplay-function #'bench-pre-redisplay)
(advice-add 'trel-video-mpv--show :after
            (lambda (_p _image _size &optional again)
              (unless again (push (float-time) bench-show-times))))

(defun bench-fit-window (w h)
  "Size the selected frame so that the selected window's body is W x H pixels."
  (dotimes (_ 4)
    (let ((dw (- w (window-body-width nil t)))
          (dh (- h (window-body-height nil t))))
      (unless (and (zerop dw) (zerop dh))
        (set-frame-size nil (+ (frame-text-width) dw) (+ (frame-text-height) dh) t)
        (bench-wait 0.3)))))

(defun bench-prop (name)
  (trel-video-mpv-get name))

;;;; mpv through its JSON IPC

(defvar bench-mpv-replies nil)

(defun bench-mpv-filter (_proc text)
  (setq bench-mpv-replies (concat bench-mpv-replies text)))

(defun bench-mpv-get (conn name)
  "Property NAME of the mpv on CONN, or nil."
  (setq bench-mpv-replies "")
  (process-send-string conn (concat (json-encode `((command . ["get_property" ,name]))) "\n"))
  (let ((end (+ (float-time) 2)) result)
    (while (and (not result) (< (float-time) end))
      (accept-process-output conn 0.05)
      (dolist (line (split-string bench-mpv-replies "\n" t))
        (let ((obj (ignore-errors (json-parse-string line :object-type 'alist))))
          (when (and obj (assq 'error obj) (not (assq 'event obj)))
            (setq result (list (alist-get 'data obj)))))))
    (car result)))

(defun bench-mpv-start (file w h &rest extra)
  "Start mpv on FILE in a W x H window; return (PROCESS . IPC-CONNECTION)."
  (let* ((sock (make-temp-name "/tmp/bench-mpv-"))
         (proc (apply #'start-process "mpv" nil "mpv" "--no-config" "--ao=null" "--hwdec=no"
                      (format "--geometry=%dx%d+0+0" w h) "--no-border" "--keep-open=yes"
                      "--really-quiet" (concat "--input-ipc-server=" sock)
                      (append extra (list file))))
         (conn nil)
         (end (+ (float-time) 10)))
    (while (and (not conn) (< (float-time) end))
      (accept-process-output nil 0.05)
      (when (file-exists-p sock)
        (setq conn (ignore-errors
                     (make-network-process :name "mpv-ipc" :family 'local :service sock
                                           :filter #'bench-mpv-filter)))))
    (unless conn (error "mpv did not open its IPC socket"))
    (cons proc conn)))

(defun bench-mpv-stop (m)
  (ignore-errors (process-send-string (cdr m) "{\"command\":[\"quit\"]}\n"))
  (let ((end (+ (float-time) 3)))
    (while (and (process-live-p (car m)) (< (float-time) end))
      (accept-process-output (car m) 0.05)))
  (when (process-live-p (car m)) (kill-process (car m)))
  (ignore-errors (delete-process (cdr m))))

(defun bench-mpv-drops (conn)
  (+ (or (bench-mpv-get conn "frame-drop-count") 0)
     (or (bench-mpv-get conn "vo-drop-frame-count") 0)))

(defun bench-run-mpv (file w h)
  "Play FILE in mpv; return a plist of the measures."
  (let* ((m (bench-mpv-start file w h "--vo=x11"))
         (pid (process-id (car m))))
    (bench-wait bench-warmup)
    (let ((n0 (bench-mpv-get (cdr m) "estimated-frame-number"))
          (d0 (bench-mpv-drops (cdr m)))
          (c0 (bench-cpu pid)) (x0 (bench-cpu bench-xvfb)) (t0 (float-time)))
      (bench-wait bench-seconds)
      (let* ((c1 (bench-cpu pid)) (x1 (bench-cpu bench-xvfb)) (dt (- (float-time) t0))
             (n1 (bench-mpv-get (cdr m) "estimated-frame-number"))
             (d1 (bench-mpv-drops (cdr m)))
             (src (/ (- n1 n0) dt)) (drops (- d1 d0)))
        (bench-mpv-stop m)
        (list :src src :fps (- src (/ drops dt)) :drops drops
              :cpu (* 100 (/ (- c1 c0) dt)) :x (* 100 (/ (- x1 x0) dt)))))))

;;;; The package

(defun bench-play (file w h)
  (delete-other-windows)
  (setq bench-buffer (trel-video-mpv-play file)
        bench-last-seen nil)
  (bench-fit-window w h))

(defun bench-drops ()
  (with-current-buffer bench-buffer
    (+ (or (bench-prop "frame-drop-count") 0) (or (bench-prop "vo-drop-frame-count") 0))))

(defun bench-stop ()
  (kill-buffer bench-buffer)
  (setq bench-buffer nil)
  (bench-wait 0.5))

(defun bench-window-path-p ()
  "Non-nil when libmpv draws the measured player's picture itself."
  (eq (trel-video-mpv--player-path (buffer-local-value 'trel-video-mpv--current bench-buffer))
      'window))

(defun bench-run-package (file w h)
  "Play FILE in the package; return a plist of the measures.
Where libmpv draws the picture, the frames shown are those it did not drop."
  (bench-play file w h)
  (bench-wait bench-warmup)
  (let* ((window-path (bench-window-path-p))
         (size (if window-path
                   (let ((edges (cdr (trel-video-mpv--window-display-child-key
                                      (trel-video-mpv--player-display
                                       (buffer-local-value 'trel-video-mpv--current
                                                           bench-buffer))))))
                     (and edges (cons (- (nth 2 edges) (nth 0 edges))
                                      (- (nth 3 edges) (nth 1 edges)))))
                 (with-current-buffer bench-buffer
                   (trel-video-mpv--image-display-size (trel-video-mpv--player-display trel-video-mpv--current)))))
         (n0 (with-current-buffer bench-buffer (bench-prop "estimated-frame-number")))
         (d0 (bench-drops)) (r0 bench-redisplayed)
         (m0 (bench-cpu (emacs-pid) (emacs-pid)))
         (c0 (bench-cpu (emacs-pid))) (x0 (bench-cpu bench-xvfb)) (t0 (float-time)))
    (bench-wait bench-seconds)
    (let* ((c1 (bench-cpu (emacs-pid))) (x1 (bench-cpu bench-xvfb)) (dt (- (float-time) t0))
           (m1 (bench-cpu (emacs-pid) (emacs-pid)))
           (r1 bench-redisplayed) (d1 (bench-drops))
           (n1 (with-current-buffer bench-buffer (bench-prop "estimated-frame-number"))))
      (bench-stop)
      (list :src (/ (- n1 n0) dt)
            :fps (/ (if window-path (- (- n1 n0) (- d1 d0)) (- r1 r0)) dt)
            :drops (- d1 d0)
            :unseen (if window-path 0 (max 0 (- (- n1 n0) (- r1 r0))))
            :cpu (* 100 (/ (- c1 c0) dt)) :x (* 100 (/ (- x1 x0) dt))
            :main (* 100 (/ (- m1 m0) dt))
            :size (and size (format "%dx%d" (car size) (cdr size)))))))

(defun bench-idle (what file w h)
  "CPU of the Emacs process with the package's player in state WHAT."
  (bench-play file w h)
  (bench-wait 1.5)
  (pcase what
    ('paused (with-current-buffer bench-buffer (trel-video-mpv-command "set" "pause" "yes")))
    ('hidden (switch-to-buffer (get-buffer-create "*scratch*")))
    ('ended (with-current-buffer bench-buffer
              (trel-video-mpv-command "seek" "-0.5" "absolute"))
            (bench-wait 2)))
  (bench-wait 1.5)
  (let ((c0 (bench-cpu (emacs-pid))) (x0 (bench-cpu bench-xvfb)) (t0 (float-time)))
    (bench-wait bench-seconds)
    (let ((dt (- (float-time) t0))
          (state (with-current-buffer bench-buffer
                   (trel-video-mpv--state-name trel-video-mpv--current))))
      (prog1 (list :cpu (* 100 (/ (- (bench-cpu (emacs-pid)) c0) dt))
                   :x (* 100 (/ (- (bench-cpu bench-xvfb) x0) dt))
                   :state state)
        (bench-stop)))))

(defun bench-mpv-idle (what file w h)
  "CPU of mpv paused (WHAT `paused', --vo=x11) or decoding only (`null', --vo=null)."
  (let* ((m (bench-mpv-start file w h (if (eq what 'null) "--vo=null" "--vo=x11")))
         (pid (process-id (car m))))
    (bench-wait 1.5)
    (when (eq what 'paused)
      (process-send-string (cdr m) "{\"command\":[\"set_property\",\"pause\",true]}\n"))
    (bench-wait 1.5)
    (let ((c0 (bench-cpu pid)) (t0 (float-time)))
      (bench-wait bench-seconds)
      (prog1 (* 100 (/ (- (bench-cpu pid) c0) (- (float-time) t0)))
        (bench-mpv-stop m)))))

(defun bench-latency (file w h tries)
  "Seconds from SPC to the last new frame on the screen, for TRIES presses while playing."
  (bench-play file w h)
  (bench-wait 2)
  (let (results)
    (dotimes (i tries)
      (bench-wait (+ 0.4 (* 0.037 i)))
      (let ((t0 (float-time)))
        ;; The command SPC runs (the benchmark itself runs inside a timer, so a key press
        ;; would wait for it to end).
        (with-current-buffer bench-buffer (call-interactively #'trel-video-mpv-toggle-pause))
        ;; libmpv has paused when the command returns: no frame comes after that.
        (push (float-time) bench-show-times)
        (if (bench-window-path-p)
            ;; libmpv shows its frames itself: the last frame is the last it counted.
            (let ((n (with-current-buffer bench-buffer (bench-prop "estimated-frame-number")))
                  (end (+ (float-time) 0.6)))
              (while (< (float-time) end)
                (sleep-for 0.002)
                (let ((m (with-current-buffer bench-buffer
                           (bench-prop "estimated-frame-number"))))
                  (unless (eql m n)
                    (setq n m)
                    (push (float-time) bench-show-times)))))
          (bench-wait 0.6))
        (let ((last (seq-find (lambda (tm) (> tm t0)) bench-show-times)))
          ;; No new frame after the key: the picture was still at once.
          (push (if last (- last t0) 0.0) results)))
      ;; Play again.
      (with-current-buffer bench-buffer (call-interactively #'trel-video-mpv-toggle-pause))
      (bench-wait 0.3))
    (bench-stop)
    (sort results #'<)))

;;;; The run

(defun bench-range (rows key)
  (let ((vals (mapcar (lambda (r) (plist-get r key)) rows)))
    (cons (apply #'min vals) (apply #'max vals))))

(defun bench-fmt (range &optional digits)
  (let ((d (or digits 0)))
    (if (< (abs (- (cdr range) (car range))) (expt 10.0 (- d)))
        (format (format "%%.%df" d) (car range))
      (format (format "%%.%df-%%.%df" d d) (car range) (cdr range)))))

(defun bench-main ()
  (with-temp-file bench-output)
  (bench-log "player-vs-mpv: %d rounds of %.0f s per case, Emacs %s, frame path %s, %s"
             bench-rounds bench-seconds emacs-version
             (trel-video-mpv--choose-path)
             (replace-regexp-in-string "\n" " " (shell-command-to-string "mpv --version | head -1")))
  (bench-log "%-13s %8s %-14s %-9s %-7s %-9s %-7s %-11s %-11s %-11s %-9s %-9s %-9s"
             "case" "source" "package fps" "drops" "unseen" "mpv fps" "drops"
             "Emacs CPU%" "mpv CPU%" "ratio" "X (pkg)" "X (mpv)" "main%")
  (dolist (name bench-cases)
    (string-match "\\([0-9]+\\)x\\([0-9]+\\)-\\([0-9]+\\)" name)
    (let* ((w (string-to-number (match-string 1 name)))
           (h (string-to-number (match-string 2 name)))
           (file (expand-file-name (concat name ".mp4") bench-media))
           mpv pkg)
      (dotimes (_ bench-rounds)
        (push (bench-run-mpv file w h) mpv)
        (push (bench-run-package file w h) pkg))
      (let ((ratios (cl-mapcar (lambda (p m) (/ (plist-get p :cpu) (max 0.1 (plist-get m :cpu))))
                               pkg mpv)))
        (bench-log "%-13s %8s %-14s %-9s %-7s %-9s %-7s %-11s %-11s %-11s %-9s %-9s %-9s"
                   name (bench-fmt (bench-range mpv :src) 1)
                   (concat (bench-fmt (bench-range pkg :fps) 1)
                           (if (equal (plist-get (car pkg) :size) (format "%dx%d" w h)) ""
                             (format " (%s)" (plist-get (car pkg) :size))))
                   (bench-fmt (bench-range pkg :drops)) (bench-fmt (bench-range pkg :unseen))
                   (bench-fmt (bench-range mpv :fps) 1) (bench-fmt (bench-range mpv :drops))
                   (bench-fmt (bench-range pkg :cpu)) (bench-fmt (bench-range mpv :cpu))
                   (bench-fmt (cons (apply #'min ratios) (apply #'max ratios)) 2)
                   (bench-fmt (bench-range pkg :x)) (bench-fmt (bench-range mpv :x))
                   (bench-fmt (bench-range pkg :main))))))
  (unless (getenv "BENCH_PLAY_ONLY")
   (let* ((name "1920x1080-30")
         (file (expand-file-name (concat name ".mp4") bench-media))
         (mpv-paused (bench-mpv-idle 'paused file 1920 1080))
         (mpv-null (bench-mpv-idle 'null file 1920 1080)))
    (bench-log "")
    (bench-log "idle players (%s), CPU %% of one core:" name)
    (bench-log "  mpv --vo=x11 paused %.1f, mpv --vo=null playing (decoding only) %.1f"
               mpv-paused mpv-null)
    (dolist (what '(paused hidden ended))
      (let ((r (bench-idle what file 1920 1080)))
        (bench-log "  package %-7s Emacs %5.1f  X %4.1f  (%s)" what (plist-get r :cpu)
                   (plist-get r :x) (plist-get r :state))))
    (let ((lat (bench-latency file 1920 1080 7)))
      (bench-log "")
      (bench-log "SPC to a still picture (%s, 7 presses): median %.0f ms, max %.0f ms"
                 name (* 1000 (nth 3 lat)) (* 1000 (car (last lat))))))))

(run-at-time
 0.5 nil
 (lambda ()
   (condition-case err
       (bench-main)
     (error (bench-log "bench failed: %S" err)))
   (kill-emacs 0)))

;;; player-vs-mpv.el ends here
