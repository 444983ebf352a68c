;;; trel-display-pictures.el --- Emacs side of the pictures display test  -*- lexical-binding: t; -*-

;; Started by pictures_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR, TREL_DISPLAY_DIR and TREL_DISPLAY_VIDEO in the environment. Talks to the
;; driver through files in TREL_DISPLAY_DIR:
;; - plays the video, presses c in its buffer and, once the sheet has made its pictures and they
;;   are on the screen, writes "ready": the video's area, then each fully shown picture as
;;   "picture INDEX X Y WIDTH HEIGHT" in screen pixels;
;; - on "seek" it pauses the video, presses RET on picture 2 of the sheet and, once the video
;;   shows that time, writes "seeked";
;; - on "quit" it kills the sheet, checks that its hidden player is closed, writes "quit-ok" and
;;   exits.
;; Any failure goes to "error".

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar trel-display-buffer nil)
(defvar trel-display-sheet-buffer nil)
(defvar trel-display-state 'starting)
(defvar trel-display-target nil)

(defun trel-display-video-box ()
  (trel-display-box-text (trel-display-body-box (get-buffer-window trel-display-buffer))))

(defun trel-display-picture-boxes ()
  "Return the lines of the pictures that are wholly in the sheet's window."
  (let* ((w (get-buffer-window trel-display-sheet-buffer))
         (sheet (buffer-local-value 'trel-video-mpv-thumbnails--current trel-display-sheet-buffer))
         (size (trel-video-mpv-thumbnails--sheet-size sheet))
         (lines nil))
    (with-current-buffer trel-display-sheet-buffer
      (dotimes (i (length (trel-video-mpv-thumbnails--sheet-times sheet)))
        (let* ((pos (trel-video-mpv-thumbnails--place i))
               (seen (pos-visible-in-window-p pos w t)))
          ;; Only whole pictures: a partly shown one has its hidden parts in the list.
          (when (and seen (= (length seen) 2))
            ;; The row's top is taken from its first glyph: Emacs 28 gives the images after it
            ;; a Y lower than the one they are drawn at.
            (let ((x (car (posn-x-y (posn-at-point pos w))))
                  (y (cdr (posn-x-y (posn-at-point (save-excursion (goto-char pos)
                                                                   (line-beginning-position))
                                                   w)))))
              ;; The image has a margin of 2 pixels.
              (push (format "picture %d %s" i
                            (trel-display-box-text
                             (trel-display-body-box w (+ 2 x) (+ 2 y) (car size) (cdr size))))
                    lines))))))
    (nreverse lines)))

(defun trel-display-step ()
  (condition-case err
      (pcase trel-display-state
        ('starting
         (when (>= (trel-video-mpv-frames-shown trel-display-buffer) 5)
           (select-window (get-buffer-window trel-display-buffer))
           ;; Through the command loop, as a key press is.
           (setq unread-command-events (listify-key-sequence "C"))
           (setq trel-display-state 'making)))
        ('making
         (setq trel-display-sheet-buffer
               (seq-find (lambda (b) (string-prefix-p "*Pictures: " (buffer-name b)))
                         (buffer-list)))
         (when (and trel-display-sheet-buffer
                    (eq (trel-video-mpv-thumbnails--sheet-state
                         (buffer-local-value 'trel-video-mpv-thumbnails--current
                                             trel-display-sheet-buffer))
                        'done))
           (setq trel-display-state 'made)
           ;; Let the last picture reach the screen.
           (run-at-time 0.5 nil
                        (lambda ()
                          (trel-display-write "ready"
                                         (mapconcat #'identity
                                                    (cons (concat "video " (trel-display-video-box))
                                                          (trel-display-picture-boxes))
                                                    "\n"))))))
        ('made
         (when (file-exists-p (trel-display-file "seek"))
           (with-current-buffer trel-display-buffer (trel-video-mpv-set "pause" t))
           (select-window (get-buffer-window trel-display-sheet-buffer))
           (goto-char (with-current-buffer trel-display-sheet-buffer
                        (trel-video-mpv-thumbnails--place 2)))
           (setq trel-display-target
                 (aref (trel-video-mpv-thumbnails--sheet-times
                        (buffer-local-value 'trel-video-mpv-thumbnails--current
                                            trel-display-sheet-buffer))
                       2))
           (setq unread-command-events (listify-key-sequence (kbd "RET")))
           (setq trel-display-state 'seeking)))
        ('seeking
         (with-current-buffer trel-display-buffer
           (let ((pos (trel-video-mpv-get "time-pos" 'float)))
             (when (and pos (< (abs (- pos trel-display-target)) 0.05)
                        (not (trel-video-mpv-get "seeking" 'bool)))
               (run-at-time 0.5 nil (lambda () (trel-display-write "seeked" "")))
               (setq trel-display-state 'seeked)))))
        ('seeked
         (when (file-exists-p (trel-display-file "quit"))
           (kill-buffer trel-display-sheet-buffer)
           (kill-buffer trel-display-buffer)
           (if trel-video-mpv--handles
               (trel-display-fail "libmpv players left: %S" trel-video-mpv--handles)
             (trel-display-write "quit-ok" "")
             (kill-emacs 0)))))
    (error (trel-display-fail "%S" err))))

(setq trel-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      trel-video-mpv-frame-path 'ring)
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (require 'trel-video-mpv-thumbnails)
      (setq trel-video-mpv-thumbnails-count 8)
      (set-frame-size nil 1000 740 t)
      (setq trel-display-buffer (trel-video-mpv-play (getenv "TREL_DISPLAY_VIDEO")))
      (run-at-time 0.05 0.05 #'trel-display-step))
  (error (trel-display-fail "%S" err)))

;;; trel-display-pictures.el ends here
