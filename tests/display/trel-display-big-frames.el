;;; trel-display-big-frames.el --- Emacs side of the display test of a very large video  -*- lexical-binding: t; -*-

;; Started by big_frames_test.py in a graphical Emacs on a virtual display, with
;; TREL_TEST_MODULE, TREL_TEST_SOURCE_DIR, TREL_DISPLAY_DIR and TREL_DISPLAY_VIDEO in the
;; environment. It plays the video, far larger than the screen, on the window path and then on
;; the ring, and then makes a sheet of its pictures; at each step it writes a file for the
;; driver and waits for "next":
;; - "ready-window" and "ready-ring": the picture area of the player's window in screen pixels
;;   (X Y WIDTH HEIGHT), then the size of the frames that leave libmpv's filters and the display
;;   size of the video (W H each);
;; - "ready-sheet": "picture INDEX X Y WIDTH HEIGHT" for each picture wholly in the sheet's
;;   window.
;; Each file ends with a line "pause SECONDS": the longest that Emacs's main loop went without
;; running a timer of 10 ms during the step. Then it exits. Any failure goes to "error".

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)
(require 'trel-video-mpv)
(require 'trel-video-mpv-thumbnails)

(defvar trel-display-video (getenv "TREL_DISPLAY_VIDEO"))
(defvar trel-display-buffer nil)
(defvar trel-display-sheet nil)
(defvar trel-display-steps '(window ring sheet) "The steps still to take, the current first.")
(defvar trel-display-written nil "Non-nil once the current step's file is written.")
(defvar trel-display-since nil "When the current step's picture was first seen.")
(defvar trel-display-last (float-time) "When the 10 ms timer last ran.")
(defvar trel-display-pause 0 "The longest gap between two runs of the 10 ms timer so far.")

(defun trel-display-clock ()
  (let ((now (float-time)))
    (setq trel-display-pause (max trel-display-pause (- now trel-display-last))
          trel-display-last now)))

(defun trel-display-play (path)
  (setq trel-video-mpv-frame-path path
        trel-display-buffer (trel-video-mpv-play trel-display-video)
        trel-display-since nil
        trel-display-pause 0)
  (switch-to-buffer trel-display-buffer)
  (delete-other-windows))

(defun trel-display-params ()
  (with-current-buffer trel-display-buffer
    (let ((out (trel-video-mpv-get "video-out-params")))
      (format "%s %s %s %s" (cdr (assoc "w" out)) (cdr (assoc "h" out))
              (trel-video-mpv-get "dwidth" 'int) (trel-video-mpv-get "dheight" 'int)))))

(defun trel-display-up-p ()
  "Non-nil once the player's picture has been on the screen for a second."
  (let ((d (trel-video-mpv--player-display
            (buffer-local-value 'trel-video-mpv--current trel-display-buffer))))
    (when (and (trel-video-mpv--display-showing d)
               (or (eq (car trel-display-steps) 'window)
                   (>= (trel-video-mpv-frames-shown trel-display-buffer) 2)))
      (unless trel-display-since
        (setq trel-display-since (float-time)))
      (> (- (float-time) trel-display-since) 1))))

(defun trel-display-picture-lines ()
  "The lines of the pictures of the sheet wholly in its window."
  (let* ((w (get-buffer-window trel-display-sheet))
         (sheet (buffer-local-value 'trel-video-mpv-thumbnails--current trel-display-sheet))
         (size (trel-video-mpv-thumbnails--sheet-size sheet))
         (lines nil))
    (with-current-buffer trel-display-sheet
      (dotimes (i (length (trel-video-mpv-thumbnails--sheet-times sheet)))
        (let* ((pos (trel-video-mpv-thumbnails--place i))
               (seen (pos-visible-in-window-p pos w t)))
          (when (and seen (= (length seen) 2))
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

(defun trel-display-write-step (name lines)
  (trel-display-write name (mapconcat #'identity
                                      (append lines
                                              (list (format "pause %.3f" trel-display-pause)))
                                      "\n"))
  (setq trel-display-written t))

(defun trel-display-next ()
  "Go on to the next step once the driver has looked at this one."
  (delete-file (trel-display-file "next"))
  (setq trel-display-written nil)
  (pcase (pop trel-display-steps)
    ('window (kill-buffer trel-display-buffer)
             (trel-display-play 'ring))
    ('ring (setq trel-display-pause 0
                 trel-display-sheet (trel-video-mpv-thumbnails trel-display-video nil 4))
           (kill-buffer trel-display-buffer)
           (switch-to-buffer trel-display-sheet)
           (delete-other-windows))
    ('sheet (kill-buffer trel-display-sheet)
            (unless (null trel-video-mpv--handles)
              (trel-display-fail "players left open: %S" trel-video-mpv--handles))
            (kill-emacs 0))))

(defun trel-display-step ()
  (condition-case err
      (cond
       (trel-display-written
        (when (file-exists-p (trel-display-file "next"))
          (trel-display-next)))
       ((memq (car trel-display-steps) '(window ring))
        (when (trel-display-up-p)
          (trel-display-write-step
           (format "ready-%s" (car trel-display-steps))
           (list (trel-display-box-text (trel-display-body-box
                                         (get-buffer-window trel-display-buffer)))
                 (trel-display-params)))))
       ((eq (car trel-display-steps) 'sheet)
        (when (eq (trel-video-mpv-thumbnails--sheet-state
                   (buffer-local-value 'trel-video-mpv-thumbnails--current trel-display-sheet))
                  'done)
          (redisplay t)
          (trel-display-write-step "ready-sheet" (trel-display-picture-lines)))))
    (error (trel-display-fail "%s" (error-message-string err)))))

(setq trel-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      trel-video-mpv-resume nil)
(set-frame-size nil 900 600 t)
(run-at-time 0 0.01 #'trel-display-clock)
(run-at-time 0.5 0.05 #'trel-display-step)
(run-at-time 0.3 nil #'trel-display-play 'window)

;;; trel-display-big-frames.el ends here
