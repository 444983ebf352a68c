;;; trel-display-play.el --- the graphical Emacs side of the display test  -*- lexical-binding: t; -*-

;; Started by display_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment. It plays the test pattern in the
;; player buffer and then carries out the driver's requests, one at a time: the driver writes a
;; file "request" holding one line, and this side answers in "reply-N" (N counts the requests
;; from 1) once the request is done (after a resize or split, once a few new frames have reached
;; the screen). Every reply is
;; the player window's state, one item a line:
;;   the picture area in screen pixels: X Y WIDTH HEIGHT
;;   the header line in screen pixels: X Y WIDTH HEIGHT
;;   the header line's text
;; Requests: "show" (nothing to do), "resize W H" (the frame's text area, in pixels), "split"
;; (the player keeps the left half of its window, another buffer takes the right), "pause" (SPC,
;; as a key press), "quit" (q, then checks that the player and its ring files are gone, answers
;; "quit-ok" and exits). Any failure goes to "error".
;; TREL_DISPLAY_PATH names the frame path: "ring" or "window". On the window path libmpv draws
;; into a child frame and no frame is counted: a request is answered once the picture is placed,
;; and two more are understood: "hide" (another buffer takes the player's window; the reply's
;; third line is then libmpv's video output), "unhide" (the player takes it back) and
;; "new-frame" (a new frame shows the player, and the frame it was in is deleted), "frame-2" (a
;; new frame shows the player beside the frame it is in, which keeps it too),
;; "close-old-frame" (the frame that showed it before "frame-2" is deleted), "twin" (paused, the
;; player's window is split, and the new half, which shows the player too, is selected; the
;; reply is that window's), "other-window" (the other half is selected, as by C-x o; the reply
;; is that window's), "minibuffer" (playing again, M-x is typed, and the picture must stay
;; in the window selected before for a second), "end-minibuffer" (C-g, and the window with the
;; picture is left alone in its frame) and "second"
;; (a second player, of a pattern of another size, plays in a window beside the first; the
;; reply's third line is the picture area of its window).  "quit" also checks that the players
;; left Emacs's file descriptor 0 as it was.

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar trel-display-buffer nil)
(defvar trel-display-ring nil)
(defvar trel-display-count 0 "Requests answered so far.")
(defvar trel-display-pending nil "The request being carried out, as a list of words.")
(defvar trel-display-wait nil "Frames shown before which the pending request is not answered.")
(defvar trel-display-path (intern (or (getenv "TREL_DISPLAY_PATH") "ring")))
(defvar trel-display-hidden nil "The player's window while another buffer has it.")
(defvar trel-display-ready-at nil "When the picture of the window path was first placed.")
(defvar trel-display-second nil "The buffer of the second player, once there is one.")
(defvar trel-display-old-frame nil "The frame that showed the player before \"frame-2\".")
(defvar trel-display-started nil "When the request being carried out was started.")
(defvar trel-display-stdin (file-symlink-p "/proc/self/fd/0")
  "What Emacs's file descriptor 0 was at the start: nobody else may close it.")

(defun trel-display-player ()
  (buffer-local-value 'trel-video-mpv--current trel-display-buffer))

;; What the package keeps of a player, read here alone.

(defun trel-display-child-key ()
  "Where the child frame of the player's picture was placed last: (FRAME . EDGES), or nil."
  (trel-video-mpv--window-display-child-key (trel-video-mpv--player-display (trel-display-player))))

(defun trel-display-picture-up-p (player)
  "Non-nil once libmpv draws PLAYER's picture into its child frame."
  (trel-video-mpv--display-showing (trel-video-mpv--player-display player)))

(defun trel-display-ring-dir (player)
  "The directory of PLAYER's ring files."
  (trel-video-mpv--ring-display-dir (trel-video-mpv--player-display player)))

(defun trel-display-window ()
  (or (get-buffer-window trel-display-buffer) trel-display-hidden
      (trel-display-fail "the player buffer is not shown")))

(defun trel-display-state (&optional second)
  "The player window's picture area, header line and header text, as the reply's lines.
With SECOND, the third line is the picture area of the second player's window."
  (let* ((w (trel-display-window))
         (frame (frame-edges nil 'native-edges))
         (body (window-inside-pixel-edges w))
         (edges (window-pixel-edges w))
         (header (window-header-line-height w)))
    (format "%d %d %d %d\n%d %d %d %d\n%s\n"
            (+ (nth 0 frame) (nth 0 body)) (+ (nth 1 frame) (nth 1 body))
            (- (nth 2 body) (nth 0 body)) (- (nth 3 body) (nth 1 body))
            (+ (nth 0 frame) (nth 0 edges)) (+ (nth 1 frame) (nth 1 body) (- header))
            (- (nth 2 edges) (nth 0 edges)) header
            (cond
             (trel-display-hidden
              (with-current-buffer trel-display-buffer (trel-video-mpv-get "vo" 'string)))
             (second
              (trel-display-box-text (trel-display-body-box (get-buffer-window trel-display-second))))
             (t (string-trim (substring-no-properties
                              (format-mode-line header-line-format nil w trel-display-buffer))))))))

(defun trel-display-start (words)
  "Carry out the request WORDS; it is answered once a few more frames are shown."
  (pcase (car words)
    ("show" nil)
    ("resize" (set-frame-size nil (string-to-number (nth 1 words))
                              (string-to-number (nth 2 words)) t))
    ("split" (let ((right (split-window (trel-display-window) nil 'right)))
               (set-window-buffer right (get-buffer-create "*scratch*"))))
    ;; Through the command loop, as a key press is.
    ("pause" (setq unread-command-events (listify-key-sequence (kbd "SPC"))))
    ("quit" (when (buffer-live-p trel-display-second)
              (kill-buffer trel-display-second))
            (setq unread-command-events (listify-key-sequence (kbd "q"))))
    ("hide" (setq trel-display-hidden (trel-display-window))
     (set-window-buffer trel-display-hidden (get-buffer-create "*scratch*")))
    ("unhide" (set-window-buffer trel-display-hidden trel-display-buffer)
     (setq trel-display-hidden nil))
    ("new-frame" (let ((old (selected-frame))
                       (new (make-frame '((width . 70) (height . 25)))))
                   (select-frame-set-input-focus new)
                   (switch-to-buffer trel-display-buffer)
                   (delete-frame old)))
    ("frame-2" (let ((new (make-frame '((width . 70) (height . 25)))))
                 (setq trel-display-old-frame (selected-frame))
                 (select-frame-set-input-focus new)
                 (switch-to-buffer trel-display-buffer)))
    ;; As C-x 5 0 there does.
    ("close-old-frame" (delete-frame trel-display-old-frame))
    ("twin" (with-current-buffer trel-display-buffer (trel-video-mpv-set "pause" t))
     (select-window (split-window (trel-display-window) nil 'right)))
    ("other-window" (other-window 1))
    ("minibuffer" (with-current-buffer trel-display-buffer (trel-video-mpv-set "pause" nil))
     (setq unread-command-events (listify-key-sequence (kbd "M-x"))))
    ("end-minibuffer" (setq unread-command-events (listify-key-sequence (kbd "C-g"))))
    ("second" (select-window (split-window (trel-display-window) nil 'right))
     (setq trel-display-second
           (trel-video-mpv-play "av://lavfi:testsrc2=size=320x240:rate=30"))
     ;; The keys that follow are the first player's.
     (select-window (get-buffer-window trel-display-buffer)))
    (_ (trel-display-fail "unknown request %S" words)))
  (setq trel-display-pending words
        trel-display-started (float-time)
        trel-display-wait (and (eq trel-display-path 'ring) (member (car words) '("resize" "split"))
                          (+ (trel-video-mpv-frames-shown trel-display-buffer) 3))))

(defun trel-display-done-p (words)
  "Whether the request WORDS has taken effect."
  (pcase (car words)
    ("pause" (with-current-buffer trel-display-buffer (trel-video-mpv-get "pause" 'bool)))
    ("quit" (not (buffer-live-p trel-display-buffer)))
    ("hide" (null (trel-display-child-key)))
    ("unhide" (trel-display-child-key))
    ("new-frame" (eq (car (trel-display-child-key)) (selected-frame)))
    ((or "frame-2" "close-old-frame")
     (and (eq (car (trel-display-child-key)) (selected-frame))
          (or (equal (car words) "frame-2") (not (frame-live-p trel-display-old-frame)))))
    ((or "twin" "other-window") (equal (cdr (trel-display-child-key))
                   (window-body-pixel-edges)))
    ("minibuffer"
     (when (and (active-minibuffer-window) (> (float-time) (+ trel-display-started 1.2)))
       (unless (equal (cdr (trel-display-child-key))
                      (window-body-pixel-edges (minibuffer-selected-window)))
         (trel-display-fail "the picture left the window selected before the minibuffer"))
       t))
    ("end-minibuffer" (unless (active-minibuffer-window)
                        (delete-other-windows)
                        t))
    ("second" (and (trel-display-child-key)
                   (trel-display-picture-up-p
                    (buffer-local-value 'trel-video-mpv--current trel-display-second))))
    (_ (or (null trel-display-wait)
           (>= (trel-video-mpv-frames-shown trel-display-buffer) trel-display-wait)))))

(defun trel-display-answer (words)
  (setq trel-display-pending nil
        trel-display-count (1+ trel-display-count))
  (if (equal (car words) "quit")
      (cond (trel-video-mpv--players (trel-display-fail "players left: %S" trel-video-mpv--players))
            ((and trel-display-ring (file-exists-p trel-display-ring))
             (trel-display-fail "ring left: %s" trel-display-ring))
            ((seq-find (lambda (f) (frame-parameter f 'trel-video-mpv-screen)) (frame-list))
             (trel-display-fail "child frame left: %S" (frame-list)))
            ((not (equal (file-symlink-p "/proc/self/fd/0") trel-display-stdin))
             (trel-display-fail "file descriptor 0 was %s and is now %s" trel-display-stdin
                           (file-symlink-p "/proc/self/fd/0")))
            (t (trel-display-write (format "reply-%d" trel-display-count) "quit-ok\n")
               (kill-emacs 0)))
    (trel-display-write (format "reply-%d" trel-display-count)
                   (trel-display-state (equal (car words) "second")))))

(defun trel-display-step ()
  (condition-case err
      (cond
       ((and (eq trel-display-path 'window) (null trel-display-ready-at))
        (when (trel-display-picture-up-p (trel-display-player))
          (setq trel-display-ready-at (float-time))
          ;; Time for libmpv to draw its first frames into the child frame.
          (run-at-time 1 nil (lambda () (trel-display-write "ready" "")))))
       ((and (eq trel-display-path 'ring) (null trel-display-ring))
        (when (>= (trel-video-mpv-frames-shown trel-display-buffer) 5)
          (setq trel-display-ring (with-current-buffer trel-display-buffer
                               (trel-display-ring-dir trel-video-mpv--current)))
          (trel-display-write "ready" "")))
       ;; A request being carried out, or answered in a moment ('settling).
       (trel-display-pending
        (when (and (consp trel-display-pending) (trel-display-done-p trel-display-pending))
          (let ((words trel-display-pending))
            (setq trel-display-pending 'settling)
            ;; Let the last frame and the header line reach the screen.
            (run-at-time 0.3 nil (lambda () (trel-display-answer words))))))
       ((file-exists-p (trel-display-file "request"))
        (let ((words (with-temp-buffer
                       (insert-file-contents (trel-display-file "request"))
                       (split-string (buffer-string)))))
          (delete-file (trel-display-file "request"))
          (trel-display-start words))))
    (error (trel-display-fail "%S" err))))

(setq trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-frame-path trel-display-path)
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (set-frame-size nil 800 600 t)
      (setq trel-display-buffer (trel-video-mpv-play "av://lavfi:testsrc2=size=640x480:rate=30"))
      (delete-other-windows (get-buffer-window trel-display-buffer))
      (unless (eq (trel-video-mpv--player-path (trel-display-player)) trel-display-path)
        (trel-display-fail "the %s path is not used: %s" trel-display-path
                      (trel-video-mpv--player-path (trel-display-player))))
      (run-at-time 0.05 0.05 #'trel-display-step))
  (error (trel-display-fail "%S" err)))

;;; trel-display-play.el ends here
