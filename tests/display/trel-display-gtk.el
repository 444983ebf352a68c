;;; trel-display-gtk.el --- the pure GTK Emacs side of the package's test on weston  -*- lexical-binding: t; -*-

;; Started by gtk_test.py in a pure GTK Emacs on weston (kiosk shell: each frame fills the
;; screen), with TREL_TEST_MODULE, TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment.
;; The package plays the test pattern on its GTK path, in a frame with its menu bar, tool bar
;; and scroll bars, as `emacs -Q' has them.
;;
;; First it shows a buffer of one colour, #8040c0, in its only window and writes "calibrate":
;; that window's body in the frame's drawing area (X Y W H), from which the driver finds where
;; the drawing area lies on the screen.  Then it carries out the driver's requests: the driver
;; writes a file "request" holding one line, and this side answers in "reply-N" (N counts the
;; requests from 1) once the request has taken effect.  A reply is one item a line:
;;   the body of the window that shows the picture (the selected one), X Y W H, drawing area;
;;   the box the widget covers, X Y W H, or "none" while it is off the screen;
;;   the widget's counts, as gtk-stats answers them;
;;   what the request has to tell (see below).
;; Requests:
;;   "play": the pattern plays in a player buffer in the selected window; the fourth line is
;;     the display path;
;;   "play-images": the same where the widget cannot be made: once 5 frames are shown, the
;;     fourth line is the display path, "|", and "fell back" when the package said so;
;;   "split": the window is split, the player keeps the left half; "narrow": the player's
;;     window is made 150 pixels narrower;
;;   "twin": the right half shows the player too; the fourth line is what it shows instead of
;;     the picture; "untwin": it shows another buffer again;
;;   "hide": the player's window shows another buffer; "show": the player again, the fourth
;;     line says whether the widget was on the screen right after that redisplay;
;;   "small": the player's window is made one line high; "unsmall": as it was;
;;   "state": the fourth line is "paused" or "playing";
;;   "frame-2": a new frame shows the player; "close-frame-2": it is deleted, and the first
;;     frame shows the player again;
;;   "quit-done": after the driver typed q, the fourth line says what is left of the player;
;;   "events": the fourth line is the last input events read, oldest first;
;;   "header": the fourth line is the player's header line;
;;   "exit": Emacs exits; no reply.
;; With TREL_DISPLAY_RENDERER set, `trel-video-mpv-gtk-renderer' is that symbol.  Any failure
;; goes to "error".

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar gtk-test-buffer nil "The player buffer.")
(defvar gtk-test-handle nil "Its libmpv player, kept to ask it after it has gone.")
(defvar gtk-test-count 0 "Requests answered so far.")
(defvar gtk-test-frame-1 nil)
(defvar gtk-test-frame-2 nil)
(defvar gtk-test-below nil "The window that made the player's one line high.")
(defvar gtk-test-events nil "The last input events Emacs read, newest first.")

(defun gtk-test-note-event ()
  (push (format "%S" last-input-event) gtk-test-events)
  (setcdr (or (nthcdr 9 gtk-test-events) (list nil)) nil))
(add-hook 'pre-command-hook #'gtk-test-note-event)

(defun gtk-test-player ()
  (buffer-local-value 'trel-video-mpv--current gtk-test-buffer))

(defun gtk-test-display ()
  (trel-video-mpv--player-display (gtk-test-player)))

(defun gtk-test-window ()
  (or (get-buffer-window gtk-test-buffer) (selected-window)))

(defun gtk-test-box-text (box)
  (if box (mapconcat #'number-to-string box " ") "none"))

(defun gtk-test-body (&optional window)
  (let ((e (window-inside-pixel-edges window)))
    (list (nth 0 e) (nth 1 e) (- (nth 2 e) (nth 0 e)) (- (nth 3 e) (nth 1 e)))))

(defun gtk-test-stats ()
  (trel-video-mpv--native-gtk-stats gtk-test-handle))

(defun gtk-test-frames ()
  (or (plist-get (gtk-test-stats) :frames) 0))

(defun gtk-test-answer (&optional fourth)
  (setq gtk-test-count (1+ gtk-test-count))
  (let ((d (and (buffer-live-p gtk-test-buffer) (gtk-test-display))))
    (trel-display-write
     (format "reply-%d" gtk-test-count)
     (format "%s\n%s\n%S\n%s\n" (gtk-test-box-text (gtk-test-body (gtk-test-window)))
             (gtk-test-box-text (and (trel-video-mpv--gtk-display-p d)
                                     (cdr (trel-video-mpv--gtk-display-at d))))
             (gtk-test-stats) (or fourth "")))))

(defun gtk-test-wait (pred then &optional seconds)
  "Call THEN once PRED holds, polling every 50 ms; fail after SECONDS (default 30)."
  (gtk-test-poll pred then (+ (float-time) (or seconds 30))))

(defun gtk-test-poll (pred then deadline)
  (condition-case err
      (cond ((funcall pred) (funcall then))
            ((> (float-time) deadline) (trel-display-fail "timed out waiting for %S" pred))
            (t (run-at-time 0.05 nil #'gtk-test-poll pred then deadline)))
    (error (trel-display-fail "%S" err))))

(defun gtk-test-drawn (&optional fourth)
  "Answer once the widget is at its box, at that size, and has drawn 3 more frames there."
  (let ((goal (+ (gtk-test-frames) 3)))
    (gtk-test-wait (lambda ()
                     (let ((at (cdr (trel-video-mpv--gtk-display-at (gtk-test-display))))
                           (stats (gtk-test-stats)))
                       (and at (plist-get stats :shown)
                            (equal (plist-get stats :size) (cons (nth 2 at) (nth 3 at)))
                            (>= (gtk-test-frames) goal))))
                   (lambda () (run-at-time 0.3 nil #'gtk-test-answer fourth)))))

(defun gtk-test-gone (&optional fourth)
  "Answer once the widget is off the screen."
  (gtk-test-wait (lambda () (not (plist-get (gtk-test-stats) :shown)))
                 (lambda () (run-at-time 0.3 nil #'gtk-test-answer fourth))))

(defun gtk-test-other-buffer ()
  (let ((b (get-buffer-create "gtk-test-text")))
    (with-current-buffer b
      (when (= (buffer-size) 0)
        (dotimes (i 80) (insert (format "Line %d of a buffer of text\n" i)))
        (goto-char (point-min))))
    b))

(defun gtk-test-overlay-text (window)
  "What WINDOW shows in place of the picture: its overlay's text."
  (let ((o (cdr (assq window (trel-video-mpv--display-window-overlays (gtk-test-display))))))
    (string-trim (substring-no-properties (or (and o (overlay-get o 'display)) "")))))

(defun gtk-test-start (words)
  (pcase (car words)
    ("play"
     (setq gtk-test-buffer (trel-video-mpv-play "av://lavfi:testsrc2=size=640x360:rate=30")
           gtk-test-handle (trel-video-mpv--player-handle (gtk-test-player)))
     (gtk-test-drawn (symbol-name (trel-video-mpv--player-path (gtk-test-player)))))
    ("play-images"
     (setq gtk-test-buffer (trel-video-mpv-play "av://lavfi:testsrc2=size=640x360:rate=30")
           gtk-test-handle (trel-video-mpv--player-handle (gtk-test-player)))
     (gtk-test-wait (lambda () (>= (trel-video-mpv-frames-shown gtk-test-buffer) 5))
                    (lambda ()
                      (gtk-test-answer
                       (format "%s|%s" (trel-video-mpv--player-path (gtk-test-player))
                               (if (with-current-buffer "*Messages*"
                                     (save-excursion
                                       (goto-char (point-min))
                                       (search-forward "cannot be drawn in a GTK widget" nil t)))
                                   "fell back" "no message"))))))
    ("split" (set-window-buffer (split-window (gtk-test-window) nil 'right)
                                (gtk-test-other-buffer))
     (gtk-test-drawn))
    ("narrow" (window-resize (gtk-test-window) -150 t nil t)
     (gtk-test-drawn))
    ("twin" (set-window-buffer (next-window (gtk-test-window)) gtk-test-buffer)
     (let ((other (next-window (selected-window))))
       (gtk-test-wait (lambda () (not (string-empty-p (gtk-test-overlay-text other))))
                      (lambda () (gtk-test-drawn (gtk-test-overlay-text other))))))
    ("untwin" (set-window-buffer (next-window (selected-window)) (gtk-test-other-buffer))
     (gtk-test-drawn))
    ("hide" (set-window-buffer (gtk-test-window) (gtk-test-other-buffer))
     (gtk-test-gone))
    ("show" (set-window-buffer (selected-window) gtk-test-buffer)
     (redisplay t)
     (gtk-test-drawn (if (plist-get (gtk-test-stats) :shown) "at-once" "later")))
    ("small" (let ((window-min-height 1))
               (setq gtk-test-below (split-window (gtk-test-window) 3 'below)))
     (set-window-buffer gtk-test-below (gtk-test-other-buffer))
     (gtk-test-gone (format "%d" (window-body-height (gtk-test-window) t))))
    ("unsmall" (delete-window gtk-test-below)
     (gtk-test-drawn))
    ("state" (gtk-test-answer (if (with-current-buffer gtk-test-buffer
                                    (trel-video-mpv-get "pause" 'bool))
                                  "paused" "playing")))
    ("frame-2" (setq gtk-test-frame-2 (make-frame))
     (select-frame-set-input-focus gtk-test-frame-2)
     (gtk-test-wait (lambda () (> (nth 2 (gtk-test-body (frame-selected-window gtk-test-frame-2)))
                                  400))
                    (lambda ()
                      (switch-to-buffer gtk-test-buffer)
                      (gtk-test-wait (lambda () (eq (car (trel-video-mpv--gtk-display-at
                                                          (gtk-test-display)))
                                                    gtk-test-frame-2))
                                     #'gtk-test-drawn))))
    ("close-frame-2" (delete-frame gtk-test-frame-2)
     (select-frame-set-input-focus gtk-test-frame-1)
     (gtk-test-wait (lambda () (eq (car (trel-video-mpv--gtk-display-at (gtk-test-display)))
                                   gtk-test-frame-1))
                    #'gtk-test-drawn))
    ("quit-done"
     (gtk-test-wait (lambda () (not (buffer-live-p gtk-test-buffer)))
                    (lambda ()
                      (run-at-time 0.3 nil #'gtk-test-answer
                                   (format "players %d stats %S" (length trel-video-mpv--players)
                                           (gtk-test-stats))))))
    ("events" (gtk-test-answer (mapconcat #'identity (reverse gtk-test-events) " ")))
    ("header" (gtk-test-answer
               (string-trim (substring-no-properties
                             (format-mode-line (buffer-local-value 'header-line-format
                                                                   gtk-test-buffer)
                                               nil (gtk-test-window) gtk-test-buffer)))))
    ("exit" (kill-emacs 0))
    (_ (trel-display-fail "unknown request %S" words))))

(defun gtk-test-step ()
  (condition-case err
      (when (file-exists-p (trel-display-file "request"))
        (let ((words (with-temp-buffer
                       (insert-file-contents (trel-display-file "request"))
                       (split-string (buffer-string)))))
          (delete-file (trel-display-file "request"))
          (gtk-test-start words)))
    (error (trel-display-fail "%S" err))))

(setq trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-resume nil)
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (when (getenv "TREL_DISPLAY_RENDERER")
        (setq trel-video-mpv-gtk-renderer (intern (getenv "TREL_DISPLAY_RENDERER"))))
      (blink-cursor-mode -1)
      (setq gtk-test-frame-1 (selected-frame))
      (let ((calibration (get-buffer-create "gtk-test-calibration")))
        (with-current-buffer calibration
          (face-remap-add-relative 'default :background "#8040c0")
          (setq cursor-type nil mode-line-format nil))
        (switch-to-buffer calibration))
      (gtk-test-wait (lambda () (and (frame-visible-p (selected-frame))
                                     (> (nth 2 (gtk-test-body)) 400)))
                     (lambda ()
                       (run-at-time 1 nil
                                    (lambda ()
                                      (trel-display-write "calibrate"
                                                          (gtk-test-box-text (gtk-test-body)))
                                      (run-at-time 0.05 0.05 #'gtk-test-step))))))
  (error (trel-display-fail "%S" err)))

;;; trel-display-gtk.el ends here
