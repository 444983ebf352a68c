;;; trel-display-notes.el --- Emacs side of the notes display test  -*- lexical-binding: t; -*-

;; Started by notes_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR, TREL_DISPLAY_DIR and TREL_DISPLAY_VIDEO in the environment. Talks to the
;; driver through files in TREL_DISPLAY_DIR:
;; - plays the video in the left window, opens notes.org in the right one with the notes mode,
;;   types C-c _ f there and, once Org shows the frame inline, writes "ready": the video's area
;;   as "video X Y WIDTH HEIGHT" and the frame's as "image X Y WIDTH HEIGHT", in screen pixels;
;; - on "drag" it types C-u C-c _ t in the notes and, once the still of the frame is shown,
;;   writes "still X Y WIDTH HEIGHT VIDEO-WIDTH VIDEO-HEIGHT" for the driver to drag on it; once
;;   the text read is in the notes, linked to the moment of the still, it writes them in "read";
;; - on "quit" it kills the buffers, checks that no libmpv player is left, writes "quit-ok" and
;;   exits.
;; Any failure goes to "error".

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar trel-display-buffer nil "The player buffer.")
(defvar trel-display-notes nil "The buffer of notes.")
(defvar trel-display-state 'starting)
(defvar trel-display-since nil "When the state began.")
(defvar trel-display-still-at nil "The video's position when the still was asked for.")

(defun trel-display-goto (state)
  (setq trel-display-state state
        trel-display-since (float-time)))

(defun trel-display-jobs ()
  (buffer-local-value 'trel-video-mpv-notes--jobs trel-display-notes))

(defun trel-display-image-box ()
  "The inline image of the notes in screen pixels, or nil while Org shows none."
  (let* ((w (get-buffer-window trel-display-notes))
         (overlay (with-current-buffer trel-display-notes
                    (seq-find (lambda (o) (overlay-get o 'org-image-overlay))
                              (overlays-in (point-min) (point-max)))))
         (image (and overlay (overlay-get overlay 'display)))
         (posn (and overlay (posn-at-point (overlay-start overlay) w))))
    (when (and posn (eq (car-safe image) 'image))
      (let ((size (image-size image t)))
        (trel-display-body-box w (car (posn-x-y posn)) (cdr (posn-x-y posn))
                               (car size) (cdr size))))))

(defun trel-display-still-box ()
  "The still of the frame in screen pixels with the video's size, or nil while none is shown."
  (let* ((buffer (get-buffer " *trel-video-mpv still*"))
         (w (and buffer (get-buffer-window buffer))))
    (when w
      ;; The still begins its buffer, at the top left corner of the window's text.
      (let* ((image (with-current-buffer buffer (get-text-property (point-min) 'display)))
             (size (image-size image t))
             (video (trel-video-mpv-notes--video-size trel-display-buffer)))
        (append (trel-display-body-box w 0 0 (car size) (cdr size))
                (list (car video) (cdr video)))))))

(defun trel-display-step ()
  (condition-case err
      (pcase trel-display-state
        ('starting
         (when (> (or (with-current-buffer trel-display-buffer
                        (trel-video-mpv-get "time-pos" 'float))
                      0)
                  1.0)
           (select-window (get-buffer-window trel-display-notes))
           ;; Through the command loop, as key presses are.
           (setq unread-command-events (listify-key-sequence (kbd "C-c _ f")))
           (trel-display-goto 'framing)))
        ('framing
         (let ((box (and (null (trel-display-jobs)) (trel-display-image-box))))
           (when box
             (trel-display-goto 'framed)
             ;; Let the image reach the screen.
             (run-at-time 0.5 nil
                          (lambda ()
                            (trel-display-write
                             "ready"
                             (format "video %s\nimage %s\n"
                                     (trel-display-box-text
                                      (trel-display-body-box
                                       (get-buffer-window trel-display-buffer)))
                                     (trel-display-box-text (trel-display-image-box)))))))))
        ('framed
         (when (file-exists-p (trel-display-file "drag"))
           (select-window (get-buffer-window trel-display-notes))
           (with-current-buffer trel-display-notes (goto-char (point-max)))
           (setq trel-display-still-at (with-current-buffer trel-display-buffer
                                         (trel-video-mpv-get "time-pos" 'float)))
           (setq unread-command-events (listify-key-sequence (kbd "C-u C-c _ t")))
           (trel-display-goto 'picking)))
        ('picking
         (let ((box (trel-display-still-box)))
           (when box
             (trel-display-goto 'dragging)
             (run-at-time 0.5 nil
                          (lambda ()
                            (trel-display-write "still" (trel-display-box-text box)))))))
        ('dragging
         (when (and (null (get-buffer " *trel-video-mpv still*"))
                    (null (trel-display-jobs))
                    (with-current-buffer trel-display-notes
                      (save-excursion
                        (goto-char (point-min))
                        (search-forward "TEXT" nil t))))
           (trel-display-goto 'read)
           ;; The text is of the still, dragged on later: its link is the still's moment.
           (let ((at (with-current-buffer trel-display-notes
                       (goto-char (point-max))
                       (re-search-backward "::\\([0-9.]+\\)\\]")
                       (string-to-number (match-string 1)))))
             (unless (< (abs (- at trel-display-still-at)) 0.5)
               (trel-display-fail "the text is linked to %s, the still was taken at %s"
                                  at trel-display-still-at)))
           (run-at-time 0.5 nil
                        (lambda ()
                          (trel-display-write "read" (with-current-buffer trel-display-notes
                                                       (buffer-string)))))))
        ('read
         (when (file-exists-p (trel-display-file "quit"))
           (with-current-buffer trel-display-notes (set-buffer-modified-p nil))
           (kill-buffer trel-display-notes)
           (kill-buffer trel-display-buffer)
           (if trel-video-mpv--handles
               (trel-display-fail "libmpv players left: %S" trel-video-mpv--handles)
             (trel-display-write "quit-ok" "")
             (kill-emacs 0)))))
    (error (trel-display-fail "%S" err)))
  (when (and trel-display-since (> (- (float-time) trel-display-since) 90))
    (trel-display-fail "stuck in %s" trel-display-state)))

(setq trel-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      trel-video-mpv-resume nil)
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (require 'org)
      (require 'trel-video-mpv-notes)
      (set-frame-size nil 1240 760 t)
      (setq trel-display-buffer (trel-video-mpv-play (getenv "TREL_DISPLAY_VIDEO")))
      (delete-other-windows)
      (let ((right (split-window-right)))
        (with-selected-window right
          (find-file (trel-display-file "notes.org"))
          (setq trel-display-notes (current-buffer))
          (insert "* Notes on the video\n")
          (trel-video-mpv-notes-mode 1)))
      (trel-display-goto 'starting)
      (run-at-time 0.05 0.05 #'trel-display-step))
  (error (trel-display-fail "%S" err)))

;;; trel-display-notes.el ends here
