;;; display-play.el --- the graphical Emacs side of the display test  -*- lexical-binding: t; -*-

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

(defvar display-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR")))
(defvar display-buffer nil)
(defvar display-ring nil)
(defvar display-count 0 "Requests answered so far.")
(defvar display-pending nil "The request being carried out, as a list of words.")
(defvar display-wait nil "Frames shown before which the pending request is not answered.")
(defvar display-path (intern (or (getenv "TREL_DISPLAY_PATH") "ring")))
(defvar display-hidden nil "The player's window while another buffer has it.")
(defvar display-ready-at nil "When the picture of the window path was first placed.")
(defvar display-second nil "The buffer of the second player, once there is one.")
(defvar display-old-frame nil "The frame that showed the player before \"frame-2\".")
(defvar display-started nil "When the request being carried out was started.")
(defvar display-stdin (file-symlink-p "/proc/self/fd/0")
  "What Emacs's file descriptor 0 was at the start: nobody else may close it.")

(defun display-player ()
  (buffer-local-value 'trel-video-mpv--current display-buffer))

(defun display-file (name) (expand-file-name name display-dir))

(defun display-write (name text)
  (let ((tmp (display-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (display-file name) t)))

(defun display-fail (fmt &rest args)
  (display-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun display-window ()
  (or (get-buffer-window display-buffer) display-hidden
      (display-fail "the player buffer is not shown")))

(defun display-area (w)
  "The picture area of window W in screen pixels, as \"X Y WIDTH HEIGHT\"."
  (let ((frame (frame-edges (window-frame w) 'native-edges))
        (body (window-inside-pixel-edges w)))
    (format "%d %d %d %d" (+ (nth 0 frame) (nth 0 body)) (+ (nth 1 frame) (nth 1 body))
            (- (nth 2 body) (nth 0 body)) (- (nth 3 body) (nth 1 body)))))

(defun display-state (&optional second)
  "The player window's picture area, header line and header text, as the reply's lines.
With SECOND, the third line is the picture area of the second player's window."
  (let* ((w (display-window))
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
             (display-hidden
              (with-current-buffer display-buffer (trel-video-mpv-get "vo" 'string)))
             (second
              (display-area (get-buffer-window display-second)))
             (t (string-trim (substring-no-properties
                              (format-mode-line header-line-format nil w display-buffer))))))))

(defun display-start (words)
  "Carry out the request WORDS; it is answered once a few more frames are shown."
  (pcase (car words)
    ("show" nil)
    ("resize" (set-frame-size nil (string-to-number (nth 1 words))
                              (string-to-number (nth 2 words)) t))
    ("split" (let ((right (split-window (display-window) nil 'right)))
               (set-window-buffer right (get-buffer-create "*scratch*"))))
    ;; Through the command loop, as a key press is.
    ("pause" (setq unread-command-events (listify-key-sequence (kbd "SPC"))))
    ("quit" (when (buffer-live-p display-second)
              (kill-buffer display-second))
            (setq unread-command-events (listify-key-sequence (kbd "q"))))
    ("hide" (setq display-hidden (display-window))
     (set-window-buffer display-hidden (get-buffer-create "*scratch*")))
    ("unhide" (set-window-buffer display-hidden display-buffer)
     (setq display-hidden nil))
    ("new-frame" (let ((old (selected-frame))
                       (new (make-frame '((width . 70) (height . 25)))))
                   (select-frame-set-input-focus new)
                   (switch-to-buffer display-buffer)
                   (delete-frame old)))
    ("frame-2" (let ((new (make-frame '((width . 70) (height . 25)))))
                 (setq display-old-frame (selected-frame))
                 (select-frame-set-input-focus new)
                 (switch-to-buffer display-buffer)))
    ;; As C-x 5 0 there does.
    ("close-old-frame" (delete-frame display-old-frame))
    ("twin" (with-current-buffer display-buffer (trel-video-mpv-set "pause" t))
     (select-window (split-window (display-window) nil 'right)))
    ("other-window" (other-window 1))
    ("minibuffer" (with-current-buffer display-buffer (trel-video-mpv-set "pause" nil))
     (setq unread-command-events (listify-key-sequence (kbd "M-x"))))
    ("end-minibuffer" (setq unread-command-events (listify-key-sequence (kbd "C-g"))))
    ("second" (select-window (split-window (display-window) nil 'right))
     (setq display-second
           (trel-video-mpv-play "av://lavfi:testsrc2=size=320x240:rate=30"))
     ;; The keys that follow are the first player's.
     (select-window (get-buffer-window display-buffer)))
    (_ (display-fail "unknown request %S" words)))
  (setq display-pending words
        display-started (float-time)
        display-wait (and (eq display-path 'ring) (member (car words) '("resize" "split"))
                          (+ (trel-video-mpv-frames-shown display-buffer) 3))))

(defun display-done-p (words)
  "Whether the request WORDS has taken effect."
  (pcase (car words)
    ("pause" (with-current-buffer display-buffer (trel-video-mpv-get "pause" 'bool)))
    ("quit" (not (buffer-live-p display-buffer)))
    ("hide" (null (trel-video-mpv--player-child-key (display-player))))
    ("unhide" (trel-video-mpv--player-child-key (display-player)))
    ("new-frame" (eq (car (trel-video-mpv--player-child-key (display-player))) (selected-frame)))
    ((or "frame-2" "close-old-frame")
     (and (eq (car (trel-video-mpv--player-child-key (display-player))) (selected-frame))
          (or (equal (car words) "frame-2") (not (frame-live-p display-old-frame)))))
    ((or "twin" "other-window") (equal (cdr (trel-video-mpv--player-child-key (display-player)))
                   (window-body-pixel-edges)))
    ("minibuffer"
     (when (and (active-minibuffer-window) (> (float-time) (+ display-started 1.2)))
       (unless (equal (cdr (trel-video-mpv--player-child-key (display-player)))
                      (window-body-pixel-edges (minibuffer-selected-window)))
         (display-fail "the picture left the window selected before the minibuffer"))
       t))
    ("end-minibuffer" (unless (active-minibuffer-window)
                        (delete-other-windows)
                        t))
    ("second" (and (trel-video-mpv--player-child-key (display-player))
                   (eq (trel-video-mpv--player-image
                        (buffer-local-value 'trel-video-mpv--current display-second))
                       'window)))
    (_ (or (null display-wait)
           (>= (trel-video-mpv-frames-shown display-buffer) display-wait)))))

(defun display-answer (words)
  (setq display-pending nil
        display-count (1+ display-count))
  (if (equal (car words) "quit")
      (cond (trel-video-mpv--players (display-fail "players left: %S" trel-video-mpv--players))
            ((and display-ring (file-exists-p display-ring))
             (display-fail "ring left: %s" display-ring))
            ((seq-find (lambda (f) (frame-parameter f 'trel-video-mpv-screen)) (frame-list))
             (display-fail "child frame left: %S" (frame-list)))
            ((not (equal (file-symlink-p "/proc/self/fd/0") display-stdin))
             (display-fail "file descriptor 0 was %s and is now %s" display-stdin
                           (file-symlink-p "/proc/self/fd/0")))
            (t (display-write (format "reply-%d" display-count) "quit-ok\n")
               (kill-emacs 0)))
    (display-write (format "reply-%d" display-count)
                   (display-state (equal (car words) "second")))))

(defun display-step ()
  (condition-case err
      (cond
       ((and (eq display-path 'window) (null display-ready-at))
        (when (eq (trel-video-mpv--player-image (display-player)) 'window)
          (setq display-ready-at (float-time))
          ;; Time for libmpv to draw its first frames into the child frame.
          (run-at-time 1 nil (lambda () (display-write "ready" "")))))
       ((and (eq display-path 'ring) (null display-ring))
        (when (>= (trel-video-mpv-frames-shown display-buffer) 5)
          (setq display-ring (with-current-buffer display-buffer
                               (trel-video-mpv--player-ring-dir trel-video-mpv--current)))
          (display-write "ready" "")))
       ;; A request being carried out, or answered in a moment ('settling).
       (display-pending
        (when (and (consp display-pending) (display-done-p display-pending))
          (let ((words display-pending))
            (setq display-pending 'settling)
            ;; Let the last frame and the header line reach the screen.
            (run-at-time 0.3 nil (lambda () (display-answer words))))))
       ((file-exists-p (display-file "request"))
        (let ((words (with-temp-buffer
                       (insert-file-contents (display-file "request"))
                       (split-string (buffer-string)))))
          (delete-file (display-file "request"))
          (display-start words))))
    (error (display-fail "%S" err))))

(setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE")
      trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-frame-path display-path)
(add-to-list 'load-path (expand-file-name "lisp" (getenv "TREL_TEST_SOURCE_DIR")))
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (set-frame-size nil 800 600 t)
      (setq display-buffer (trel-video-mpv-play "av://lavfi:testsrc2=size=640x480:rate=30"))
      (delete-other-windows (get-buffer-window display-buffer))
      (unless (eq (trel-video-mpv--player-path (display-player)) display-path)
        (display-fail "the %s path is not used: %s" display-path
                      (trel-video-mpv--player-path (display-player))))
      (run-at-time 0.05 0.05 #'display-step))
  (error (display-fail "%S" err)))

;;; display-play.el ends here
