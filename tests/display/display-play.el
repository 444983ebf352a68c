;;; display-play.el --- the graphical Emacs side of the display test  -*- lexical-binding: t; -*-

;; Started by display_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment. Talks to the driver through
;; files in TREL_DISPLAY_DIR: it writes "ready" (the picture area in screen pixels: X Y WIDTH
;; HEIGHT) once frames are shown; on "pause" it presses SPC and writes "paused"; on "quit" it
;; presses q, checks that the player and its ring files are gone, writes "quit-ok" and exits.
;; Any failure goes to "error".

(require 'cl-lib)

(defvar display-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR")))
(defvar display-buffer nil)
(defvar display-ring nil)
(defvar display-state 'starting)

(defun display-file (name) (expand-file-name name display-dir))

(defun display-write (name text)
  (let ((tmp (display-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (display-file name) t)))

(defun display-fail (fmt &rest args)
  (display-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun display-step ()
  (condition-case err
      (pcase display-state
        ('starting
         (when (>= (trel-video-mpv-frames-shown display-buffer) 5)
           (let* ((w (get-buffer-window display-buffer))
                  (body (window-inside-pixel-edges w))
                  (frame (frame-edges nil 'native-edges)))
             (setq display-ring (with-current-buffer display-buffer
                                  (trel-video-mpv--player-ring-dir trel-video-mpv--current)))
             (display-write "ready" (format "%d %d %d %d"
                                            (+ (nth 0 frame) (nth 0 body))
                                            (+ (nth 1 frame) (nth 1 body))
                                            (- (nth 2 body) (nth 0 body))
                                            (- (nth 3 body) (nth 1 body))))
             (setq display-state 'playing))))
        ('playing
         (when (file-exists-p (display-file "pause"))
           ;; Through the command loop, as a key press is.
           (setq unread-command-events (listify-key-sequence (kbd "SPC")))
           (setq display-state 'pausing)))
        ('pausing
         (when (with-current-buffer display-buffer (trel-video-mpv-get "pause" 'bool))
           ;; Let the last frame reach the screen.
           (run-at-time 0.3 nil (lambda () (display-write "paused" "")))
           (setq display-state 'paused)))
        ('paused
         (when (file-exists-p (display-file "quit"))
           (setq unread-command-events (listify-key-sequence (kbd "q")))
           (setq display-state 'quitting)))
        ('quitting
         (unless (buffer-live-p display-buffer)
           (cond (trel-video-mpv--players (display-fail "players left: %S" trel-video-mpv--players))
                 ((file-exists-p display-ring) (display-fail "ring left: %s" display-ring))
                 (t (display-write "quit-ok" "") (kill-emacs 0))))))
    (error (display-fail "%S" err))))

(setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE")
      trel-video-mpv-options '(("ao" . "null")))
(add-to-list 'load-path (expand-file-name "lisp" (getenv "TREL_TEST_SOURCE_DIR")))
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (set-frame-size nil 800 600 t)
      (setq display-buffer (trel-video-mpv-play "av://lavfi:testsrc2=size=640x480:rate=30"))
      (unless (eq (trel-video-mpv--player-path (buffer-local-value 'trel-video-mpv--current
                                                                   display-buffer))
                  'ring)
        (display-fail "this Emacs shows no TIFF: the ring path is not used"))
      (run-at-time 0.05 0.05 #'display-step))
  (error (display-fail "%S" err)))

;;; display-play.el ends here
