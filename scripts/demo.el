;;; demo.el --- play the test pattern in the package's player buffer  -*- lexical-binding: t; -*-

;; Usage: emacs -Q [--batch] -L lisp -l scripts/demo.el MODULE OUTPUT-DIR [SOURCE [SECONDS]]
;;
;; In a graphical Emacs: play SOURCE (the package's generated test pattern by default) in a
;; player buffer and leave it to the user until they quit it (q), which ends Emacs. In batch
;; Emacs, where nothing can be shown: play it headless through the same buffer and code for
;; SECONDS (default 3), save the frame on its screen as OUTPUT-DIR/demo-frame.png and print a
;; line of playback figures.

(let* ((module (pop command-line-args-left))
       (out-dir (file-name-as-directory (expand-file-name (pop command-line-args-left))))
       (source (pop command-line-args-left))
       (seconds (string-to-number (or (pop command-line-args-left) "3"))))
  (setq trel-video-mpv-module-file module)
  (require 'trel-video-mpv)
  (unless (trel-video-mpv--native-available-p trel-video-mpv-libmpv)
    (message "libmpv was not found: %s" (trel-video-mpv--libmpv-hint))
    (kill-emacs 1))
  (let ((v (trel-video-mpv--native-version)))
    (message "libmpv found: client API version %d.%d" (ash v -16) (logand v #xffff)))
  (setq source (or source trel-video-mpv-demo-source))
  (if (not noninteractive)
      (let ((buffer (trel-video-mpv-play source)))
        (delete-other-windows (get-buffer-window buffer))
        ;; The demo is the player: quitting it (q) ends Emacs, once the player has stopped.
        (with-current-buffer buffer
          (add-hook 'kill-buffer-hook (lambda () (run-at-time 0 nil #'kill-emacs)) nil t))
        (message "Keys: SPC pause, arrows seek, [ ] speed, 9 0 volume, m mute, s save, q quit"))
    (let* ((trel-video-mpv-options '(("ao" . "null")))
           (buffer (trel-video-mpv-play source))
           (p (buffer-local-value 'trel-video-mpv--current buffer))
           (start (float-time))
           shown elapsed)
      (while (< (float-time) (+ start seconds))
        (sleep-for 0.01))
      (setq shown (trel-video-mpv-frames-shown buffer)
            elapsed (- (float-time) start))
      (with-current-buffer buffer
        (let* ((file (trel-video-mpv-save-frame (expand-file-name "demo-frame.png" out-dir)))
               (size (trel-video-mpv--image-display-size (trel-video-mpv--player-display p))))
          (message "played %s headless for %.1f s: %d frames shown (%.1f per second) at %dx%d \
through %s, %s frames dropped by libmpv; the frame on the screen saved as %s"
                   source elapsed shown (/ shown elapsed) (car size) (cdr size)
                   (if (eq (trel-video-mpv--player-path p) 'ring)
                       "the ring of TIFF files" "PPM frames")
                   (or (trel-video-mpv-get "frame-drop-count" 'int) 0)
                   file)))
      (kill-buffer buffer)
      (kill-emacs (if (> shown 0) 0 1)))))
