;;; wayland-vs-mpv.el --- one player of the Wayland benchmark, in a pure GTK Emacs  -*- lexical-binding: t; -*-

;; Started by wayland-vs-mpv.py in a pure GTK Emacs on weston, with in the environment:
;;   BENCH_KIND   what plays: "native" (the module's GL widget, driven through its primitives),
;;                "native-software" (its software widget, likewise),
;;                "package-ring" (the package's ring of images), "package-native" (the
;;                package's own native path, named by BENCH_NATIVE_PATH, default `gtk');
;;   BENCH_FILE, BENCH_WIDTH, BENCH_HEIGHT   the video and its size;
;;   BENCH_DIR    where it writes "ready" once playing, and "stats-N" for each SIGUSR1;
;;   TREL_TEST_MODULE, BENCH_LISP   the module, and the package's directory;
;;   BENCH_OPTIONS  "NAME=VALUE,..." core options added to the native player's, to compare;
;;   BENCH_EVAL   a form evaluated once the package is loaded, before it plays, to compare a
;;                setting.
;; A stats file is one line: FRAMES-SHOWN DROPPED SOURCE-FRAMES PICTURE-WIDTH PICTURE-HEIGHT.
;; Sent a signal rather than polled, so that Emacs runs no timer of the benchmark's own while it
;; is measured.

(require 'cl-lib)

(defvar bench-kind (getenv "BENCH_KIND"))
(defvar bench-file (getenv "BENCH_FILE"))
(defvar bench-width (string-to-number (getenv "BENCH_WIDTH")))
(defvar bench-height (string-to-number (getenv "BENCH_HEIGHT")))
(defvar bench-dir (file-name-as-directory (getenv "BENCH_DIR")))
(defvar bench-count 0)
(defvar bench-stats nil "A function answering the measured player's (SHOWN DROPPED SOURCE W H).")

(defun bench-write (name text)
  (let ((tmp (expand-file-name (concat name ".tmp") bench-dir)))
    (with-temp-file tmp (insert text))
    (rename-file tmp (expand-file-name name bench-dir) t)))

(defun bench-fail (fmt &rest args)
  (bench-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun bench-dump ()
  "Write the measured player's counts to the next stats file."
  (interactive)
  (setq bench-count (1+ bench-count))
  (bench-write (format "stats-%d" bench-count)
               (mapconcat (lambda (v) (format "%s" v)) (funcall bench-stats) " ")))
(define-key special-event-map [sigusr1] #'bench-dump)

(defun bench-when (pred then &optional seconds)
  "Call THEN once PRED holds, polling every 50 ms; fail after SECONDS (default 30)."
  (let ((deadline (+ (float-time) (or seconds 30))))
    (cl-labels ((poll ()
                  (condition-case err
                      (cond ((funcall pred) (funcall then))
                            ((> (float-time) deadline) (bench-fail "timed out: %S" pred))
                            (t (run-at-time 0.05 nil #'poll)))
                    (error (bench-fail "%S" err)))))
      (poll))))

;;;; The module's GL widget, through its primitives

(defun bench-start-native (renderer)
  "Play the file in the module's widget of RENDERER, through its primitives."
  (module-load (getenv "TREL_TEST_MODULE"))
  (let ((p (trel-video-mpv--native-create
            (append '(("ao" . "null") ("hwdec" . "no"))
                    ;; BENCH_OPTIONS="NAME=VALUE,..." adds core options, to compare a setting.
                    (mapcar (lambda (o) (let ((kv (split-string o "="))) (cons (car kv) (cadr kv))))
                            (split-string (or (getenv "BENCH_OPTIONS") "") "," t))))))
    (unless p (bench-fail "no player"))
    (let ((answer (trel-video-mpv--native-gtk-place p (frame-parameter nil 'window-id) 0 0
                                                   bench-width bench-height renderer)))
      (unless (eq answer t) (bench-fail "gtk-place: %S" answer)))
    (trel-video-mpv--native-command p (list "loadfile" bench-file))
    (setq bench-stats
          (lambda ()
            (let ((stats (trel-video-mpv--native-gtk-stats p))
                  (size (plist-get (trel-video-mpv--native-gtk-stats p) :size)))
              (list (plist-get stats :frames)
                    (+ (or (plist-get stats :dropped) 0) (or (plist-get stats :decoder-dropped) 0))
                    (or (trel-video-mpv--native-get-property p "estimated-frame-number" 'int) 0)
                    (car size) (cdr size)))))
    (bench-when (lambda () (> (car (funcall bench-stats)) 3))
                (lambda () (bench-write "ready" "")))))

;;;; The package's own paths

(defvar bench-redisplayed 0 "Frames of the measured player that reached a redisplay.")
(defvar bench-last-seen nil)
(defvar bench-buffer nil)

(defun bench-pre-redisplay (_windows)
  (when (buffer-live-p bench-buffer)
    (let ((n (trel-video-mpv-frames-shown bench-buffer)))
      (unless (eql n bench-last-seen)
        (setq bench-last-seen n
              bench-redisplayed (1+ bench-redisplayed))))))

(defun bench-start-package (path)
  "Play the file in the package on its frame path PATH."
  (setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE")
        trel-video-mpv-options '(("ao" . "null") ("hwdec" . "no"))
        trel-video-mpv-resume nil)
  (add-to-list 'load-path (getenv "BENCH_LISP"))
  (require 'trel-video-mpv)
  (setq trel-video-mpv-frame-path path)
  (when (getenv "BENCH_EVAL")
    (eval (car (read-from-string (getenv "BENCH_EVAL"))) t))
  (add-function :before pre-redisplay-function #'bench-pre-redisplay)
  (setq bench-buffer (trel-video-mpv-play bench-file))
  (delete-other-windows (get-buffer-window bench-buffer))
  (let ((p (buffer-local-value 'trel-video-mpv--current bench-buffer)))
    (unless (eq (trel-video-mpv--player-path p) path)
      (bench-fail "the package plays on the %s path, not on %s"
                  (trel-video-mpv--player-path p) path))
    ;; Where libmpv draws the picture, the frames shown are those its widget drew.
    (let* ((widget (and (not (eq path 'ring)) (trel-video-mpv--player-handle p)))
           (shown (if widget
                      (lambda () (plist-get (trel-video-mpv--native-gtk-stats widget) :frames))
                    (lambda () bench-redisplayed))))
      (setq bench-stats
            (lambda ()
              (with-current-buffer bench-buffer
                (let ((size (if widget
                                (let ((s (plist-get (trel-video-mpv--native-gtk-stats widget)
                                                    :size)))
                                  (list 0 0 (car s) (cdr s)))
                              (window-body-pixel-edges (get-buffer-window bench-buffer)))))
                  (list (funcall shown)
                        (+ (or (trel-video-mpv-get "frame-drop-count") 0)
                           (or (trel-video-mpv-get "decoder-frame-drop-count") 0))
                        (or (trel-video-mpv-get "estimated-frame-number") 0)
                        (- (nth 2 size) (nth 0 size)) (- (nth 3 size) (nth 1 size)))))))
      (bench-when (lambda () (> (or (funcall shown) 0) 3))
                  (lambda () (bench-write "ready" ""))))))

;;;; The frame

(condition-case err
    (progn
      (setq frame-resize-pixelwise t
            window-resize-pixelwise t
            inhibit-startup-screen t
            ring-bell-function #'ignore)
      (menu-bar-mode -1)
      (tool-bar-mode -1)
      (scroll-bar-mode -1)
      (blink-cursor-mode -1)
      (set-fringe-mode 0)
      ;; Room for the picture at the video's size in the window's body.
      (set-frame-size nil bench-width (+ bench-height (* 3 (frame-char-height))) t)
      (bench-when
       (lambda () (and (frame-visible-p (selected-frame))
                       (>= (window-body-width nil t) bench-width)
                       (>= (window-body-height nil t) bench-height)))
       (lambda ()
         (pcase bench-kind
           ("native" (bench-start-native 'gl))
           ("native-software" (bench-start-native 'software))
           ("package-ring" (bench-start-package 'ring))
           ("package-native"
            (bench-start-package (intern (or (getenv "BENCH_NATIVE_PATH") "gtk"))))
           (_ (bench-fail "unknown kind %S" bench-kind))))))
  (error (bench-fail "%S" err)))

;;; wayland-vs-mpv.el ends here
