;;; trel-video-mpv-picture.el --- Where a video's picture goes and what stands for it  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; What every display path shares: choosing the path of a new player,
;; the window that shows the picture (the selected one when it shows the
;; buffer), the size the picture fits in, the overlays that hold it in each
;; window, and the texts that stand for it (loading, no video, a file that
;; cannot be played).  The paths themselves, in trel-video-mpv-window,
;; trel-video-mpv-gtk and trel-video-mpv-image, register with `trel-video-mpv--register-display-path'.
;;
;; It uses trel-video-mpv-util, the display interface and
;; trel-video-mpv-player.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-display)
(require 'trel-video-mpv-player)

(declare-function image-flush "image.c" (image &optional frame))

(defcustom trel-video-mpv-frame-path 'auto
  "How frames reach the buffer.
`window': libmpv draws the picture itself, with the video output of
`trel-video-mpv-video-output', into a child frame laid over the body of
the buffer's window, as the mpv player draws into its own window.  It
costs the least by far, but only one window shows the picture, and only
in a frame of X or of Windows.
`gtk': libmpv draws the picture itself into a GTK widget laid over the
picture's place in the buffer's window, in a pure GTK frame (the Emacs
of Wayland), where it has no window of its own to draw into.
`ring': a background thread keeps a ring of image files at the window's
size (TIFF, or PPM where Emacs shows no TIFF) and the buffer shows the
newest one; Emacs only names a file.
`ppm': each new frame is rendered on demand as a PPM image string.
`auto': the window path in a frame of X or of Windows, the GTK path in
a pure GTK frame, else the ring where Emacs can show its files, else
PPM strings.
PPM strings cost the main thread of Emacs more and make a large string
per frame, whose garbage collection can keep Emacs from answering keys
for a moment."
  :group 'trel-video-mpv
  :type '(choice (const :tag "mpv's window where it can be embedded, else images" auto)
                 (const :tag "mpv draws into a child frame over the window" window)
                 (const :tag "mpv draws into a GTK widget over the window (pure GTK)" gtk)
                 (const :tag "Ring of image files" ring)
                 (const :tag "PPM images rendered on demand" ppm)))

(defface trel-video-mpv-screen '((t :background "black"))
  "Face of the player buffer around the picture."
  :group 'trel-video-mpv)

;; The screen is black under any theme: the texts on it have colours of their own, so that
;; they read on it whether the theme is light or dark.

(defface trel-video-mpv-screen-text '((t :foreground "gray80"))
  "Face of the texts the player shows in place of the picture."
  :group 'trel-video-mpv)

(defface trel-video-mpv-placeholder-title
  '((t :inherit trel-video-mpv-screen-text :foreground "white" :weight bold :height 1.6))
  "Face of the title shown in place of the picture of a file without video."
  :group 'trel-video-mpv)

(defface trel-video-mpv-placeholder-artist
  '((t :inherit trel-video-mpv-screen-text :foreground "gray70" :height 1.3))
  "Face of the artist shown in place of the picture of a file without video."
  :group 'trel-video-mpv)

(defface trel-video-mpv-error-text
  '((t :inherit trel-video-mpv-screen-text :foreground "#ff8c8c" :weight bold))
  "Face of the note shown in place of the picture when a file cannot be played."
  :group 'trel-video-mpv)

(defconst trel-video-mpv--max-size 8192
  "Largest frame side the module renders.")

(defconst trel-video-mpv--picture-mouse
  '(("MBTN_LEFT" trel-video-mpv-mouse-toggle-pause mouse-1)
    ("MBTN_LEFT_DBL" trel-video-mpv-mouse-toggle-full-screen double-mouse-1)
    ("MBTN_RIGHT" trel-video-mpv-mouse-toggle-pause mouse-3)
    ("WHEEL_UP" trel-video-mpv-wheel-forward wheel-up mouse-4)
    ("WHEEL_DOWN" trel-video-mpv-wheel-backward wheel-down mouse-5)
    ("WHEEL_LEFT" trel-video-mpv-wheel-volume-down wheel-left mouse-6)
    ("WHEEL_RIGHT" trel-video-mpv-wheel-volume-up wheel-right mouse-7)
    ("MBTN_BACK" trel-video-mpv-mouse-playlist-previous mouse-8)
    ("MBTN_FORWARD" trel-video-mpv-mouse-playlist-next mouse-9))
  "The mouse on a video's picture, as mpv has it: (MPV-KEY COMMAND EVENT...).
COMMAND, of the player's mode, takes a mouse event.  The player buffer
binds it to each EVENT; where libmpv draws the picture in a window of
its own, that window takes MPV-KEY and COMMAND runs as for the first
EVENT, so that the two never differ.")

;;;; Choosing the path

(defun trel-video-mpv--choose-path ()
  "Return the name of the display path of a new player in the selected frame.
It is `trel-video-mpv-frame-path' when that path is usable here, else
the first usable path; a session that shows no images at all still gets
the ring, so that its frames can be looked at."
  (let ((asked (assq trel-video-mpv-frame-path trel-video-mpv--display-paths)))
    (car (or (and asked (funcall (nth 1 asked)) asked)
             (and (not asked)
                  (seq-find (lambda (e) (funcall (nth 1 e))) trel-video-mpv--display-paths))
             (assq 'ring trel-video-mpv--display-paths)))))

(defun trel-video-mpv--make-display ()
  "Return a new display for a player about to play in the selected frame."
  (funcall (nth 2 (assq (trel-video-mpv--choose-path) trel-video-mpv--display-paths))))

(defun trel-video-mpv--player-path (p)
  "Return the name of the display path of player P, such as `window' or `ring'."
  (trel-video-mpv--display-path (trel-video-mpv--player-display p)))

;;;; The window and the size of the picture

(defun trel-video-mpv--window (buffer)
  "Return the window whose size the picture of BUFFER follows, or nil."
  ;; While the minibuffer is read, the window it was entered from counts as selected: the
  ;; picture stays where it was.
  (let ((selected (or (minibuffer-selected-window) (selected-window)))
        (seen (lambda (w) (eq (frame-visible-p (window-frame w)) t))))
    ;; An iconified frame shows nothing, its selected window included.
    (if (and (eq (window-buffer selected) buffer) (funcall seen selected))
        selected
      (seq-find seen (get-buffer-window-list buffer nil t)))))

(defun trel-video-mpv--layout (p window)
  "Return the size to make player P's picture at in WINDOW, or nil not to draw.
Set the box the picture is centred in as a side effect."
  (let ((video (trel-video-mpv--state-video-size (trel-video-mpv--st p)))
        (d (trel-video-mpv--player-display p)))
    (cond
     ((or (null window) (null video)) nil)
     ((display-images-p (window-frame window))
      (let ((box (cons (window-body-width window t) (window-body-height window t))))
        (setf (trel-video-mpv--display-box d) box)
        (trel-video-mpv--fit video box trel-video-mpv--max-size)))
     ;; Without a display (a batch session) the picture is made at the video's own size, so
     ;; that scripts and tests see the frames that would be shown.
     (noninteractive
      (let ((size (if (and (<= (car video) trel-video-mpv--max-size)
                           (<= (cdr video) trel-video-mpv--max-size))
                      video
                    (trel-video-mpv--fit video (cons trel-video-mpv--max-size
                                                     trel-video-mpv--max-size)))))
        (setf (trel-video-mpv--display-box d) size)
        size))
     ;; A text terminal cannot show the picture: it would be made for nothing.
     (t
      (let ((note "This frame cannot show images: the video plays unseen.")
            (overlay (trel-video-mpv--display-overlay d)))
        (unless (or (trel-video-mpv--display-showing d)
                    (equal (overlay-get overlay 'display) note))
          (overlay-put overlay 'display note)))
      nil))))

;;;; Showing the picture, or what stands for it

(cl-defmethod trel-video-mpv--display-start ((d trel-video-mpv--display) p)
  "Give the player P's buffer the overlay of D, and its first text."
  (let ((inhibit-read-only t))
    (insert " "))
  (set-buffer-modified-p nil)
  (setf (trel-video-mpv--display-overlay d) (make-overlay (point-min) (point-max) nil t))
  (trel-video-mpv--show-state p))

(cl-defmethod trel-video-mpv--display-update ((d trel-video-mpv--display) p)
  "Show the newest picture of player P through D, or what stands for it."
  (let ((s (trel-video-mpv--st p)))
    (if (or (trel-video-mpv--state-no-video s) (trel-video-mpv--state-failed s))
        (progn
          (trel-video-mpv--display-clear d p)
          (trel-video-mpv--follow-windows p nil))
      (let* ((window (trel-video-mpv--window (trel-video-mpv--player-buffer p)))
             (size (trel-video-mpv--layout p window))
             (frames (trel-video-mpv--display-frames d)))
        (if window
            (trel-video-mpv--display-draw d p window size)
          (trel-video-mpv--display-hide d p))
        ;; A paused picture is placed anew when only its windows changed.
        (when (= frames (trel-video-mpv--display-frames d))
          (trel-video-mpv--follow-windows p size))))))

(cl-defmethod trel-video-mpv--display-show-state ((_d trel-video-mpv--display) p)
  "Show in player P's buffer the text that stands for its picture, if any."
  (trel-video-mpv--show-state p))

(cl-defmethod trel-video-mpv--display-forget ((d trel-video-mpv--display) _p)
  "Take the picture of D off its screen."
  (setf (trel-video-mpv--display-showing d) nil))

(cl-defmethod trel-video-mpv--display-release ((d trel-video-mpv--display) _p)
  "Drop every image D has shown from Emacs's image cache."
  (trel-video-mpv--flush d t))

(cl-defgeneric trel-video-mpv--display-replace (_display _player _size)
  "Place PLAYER's picture anew through DISPLAY, at SIZE, for windows that changed.
Return non-nil when it did; nil leaves what the windows show as it is."
  nil)

(defun trel-video-mpv--placement-key (p)
  "Return what placing player P's picture depends on: its windows and their sizes."
  (cons (trel-video-mpv--display-box (trel-video-mpv--player-display p))
        (mapcar (lambda (w) (list w (window-body-width w t) (window-body-height w t)))
                (get-buffer-window-list (trel-video-mpv--player-buffer p) nil t))))

(defun trel-video-mpv--follow-windows (p size)
  "Place player P's picture or text anew when its windows have changed.
SIZE is the size its frames are made at, nil when none is shown."
  (let ((key (trel-video-mpv--placement-key p))
        (d (trel-video-mpv--player-display p)))
    (unless (equal key (trel-video-mpv--display-placed d))
      (cond ((trel-video-mpv--state-lines p) (trel-video-mpv--show-state p))
            ((and size (trel-video-mpv--display-replace d p size)))
            (t (setf (trel-video-mpv--display-placed d) key))))))

(defun trel-video-mpv--place (p display-function)
  "Show DISPLAY-FUNCTION's display in each window of player P's buffer.
It is called with a window and whether it is the window the frames are
made for; that one's display goes to the buffer's own overlay, the
others' to overlays of their own windows.  A nil display leaves a
window to the buffer's own overlay."
  (let* ((d (trel-video-mpv--player-display p))
         (buffer (trel-video-mpv--player-buffer p))
         (primary (trel-video-mpv--window buffer))
         (others (seq-remove (lambda (w) (eq w primary)) (get-buffer-window-list buffer nil t)))
         (kept nil))
    (trel-video-mpv--set-display d (trel-video-mpv--display-overlay d)
                                 (funcall display-function primary t))
    (dolist (w others)
      (let ((display (funcall display-function w nil)))
        (when display
          (let ((overlay (cdr (assq w (trel-video-mpv--display-window-overlays d)))))
            (unless overlay
              (setq overlay (make-overlay (point-min) (point-max) buffer))
              (overlay-put overlay 'window w)
              (overlay-put overlay 'priority 10))
            (trel-video-mpv--set-display d overlay display)
            (push (cons w overlay) kept)))))
    (dolist (entry (trel-video-mpv--display-window-overlays d))
      (unless (rassq (cdr entry) kept)
        (trel-video-mpv--set-display d (cdr entry) nil)
        (delete-overlay (cdr entry))))
    (setf (trel-video-mpv--display-window-overlays d) kept
          (trel-video-mpv--display-placed d) (trel-video-mpv--placement-key p))))

(defun trel-video-mpv--set-display (d overlay display)
  "Put DISPLAY in OVERLAY of the display D; a replaced image is flushed later."
  (let ((old (overlay-get overlay 'display)))
    (unless (eq old display)
      (when (eq (car-safe old) 'image)
        (push old (trel-video-mpv--display-stale d)))
      (overlay-put overlay 'display display))))

(defun trel-video-mpv--flush (d all)
  "Drop the replaced images of the display D from the image cache.
With ALL non-nil, drop its images on the screen too."
  (let ((images (trel-video-mpv--display-stale d)))
    (when all
      (dolist (overlay (cons (trel-video-mpv--display-overlay d)
                             (mapcar #'cdr (trel-video-mpv--display-window-overlays d))))
        (let ((display (and overlay (overlay-get overlay 'display))))
          (when (eq (car-safe display) 'image)
            (push display images)))))
    (setf (trel-video-mpv--display-stale d) nil)
    ;; Emacs keeps every image it has shown until it is flushed: over a long video that would
    ;; be all of its frames.
    (when (fboundp 'image-flush)
      (dolist (image images)
        (image-flush image t)))))

(defun trel-video-mpv--face-scale (face)
  "Return how many times the default height FACE's text is."
  (let ((h (face-attribute face :height nil t)))
    (if (floatp h) h 1.0)))

(defun trel-video-mpv--centred-text (lines window)
  "Return LINES, a list of (TEXT . FACE), as one text centred in WINDOW.
With WINDOW nil, the text is not centred."
  (let* ((cols (if window (window-body-width window) 0))
         (rows (if window (window-body-height window) 0))
         (scales (mapcar (lambda (l) (trel-video-mpv--face-scale (cdr l))) lines))
         (top (max 0 (floor (- rows (apply #'+ scales)) 2))))
    (concat
     (make-string top ?\n)
     (mapconcat
      (lambda (l)
        (let* ((scale (trel-video-mpv--face-scale (cdr l)))
               (text (if (> cols 0)
                         (truncate-string-to-width (car l) (max 4 (floor (- cols 2) scale))
                                                   nil nil "...")
                       (car l)))
               (pad (max 0 (floor (- cols (* scale (string-width text))) 2))))
          (concat (make-string pad ?\s) (propertize text 'face (cdr l)))))
      lines "\n"))))

(defun trel-video-mpv--state-lines (p)
  "Return the lines that stand for player P's picture, or nil to show the picture.
They are a list of (TEXT . FACE)."
  (let* ((s (trel-video-mpv--st p))
         (title (trel-video-mpv--state-title s)))
    (cond
     ((trel-video-mpv--state-failed s)
      (list (cons (format "Cannot play %s" title) 'trel-video-mpv-error-text)
            (cons (trel-video-mpv--state-failed s) 'trel-video-mpv-screen-text)))
     ((trel-video-mpv--state-no-video s)
      (delq nil (list (cons title 'trel-video-mpv-placeholder-title)
                      (and (trel-video-mpv--state-artist s)
                           (cons (trel-video-mpv--state-artist s)
                                 'trel-video-mpv-placeholder-artist))
                      (cons "" 'trel-video-mpv-screen-text)
                      (cons "No video" 'trel-video-mpv-screen-text))))
     ((not (trel-video-mpv--display-showing (trel-video-mpv--player-display p)))
      (list (cons "Loading..." 'trel-video-mpv-screen-text)
            (cons title 'trel-video-mpv-screen-text))))))

(defun trel-video-mpv--show-state (p)
  "Show in player P's buffer the text that stands for its picture, if any."
  (let ((lines (trel-video-mpv--state-lines p)))
    (when lines
      (trel-video-mpv--place p (lambda (window _primary)
                                 (trel-video-mpv--centred-text lines window)))
      (trel-video-mpv--flush (trel-video-mpv--player-display p) nil))))

;;;; Following the windows

(cl-defgeneric trel-video-mpv--display-after-redisplay-p (_display)
  "Return non-nil when DISPLAY follows its windows once redisplay is done.
Those whose picture is a window of its own are moved then, rather than
in the middle of redisplay."
  nil)

(defvar trel-video-mpv--redisplay-timer nil
  "Timer that lays out the pictures that follow their windows after redisplay.")

(defun trel-video-mpv--update-safely (p)
  "Show the picture of player P in its buffer, if it still has both."
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer))
      (with-current-buffer buffer
        (condition-case err
            (trel-video-mpv--display-update (trel-video-mpv--player-display p) p)
          (error (message "trel-video-mpv: %s" (error-message-string err))))))))

(defun trel-video-mpv--after-redisplay ()
  "Lay out the pictures that wait for redisplay to be done."
  (setq trel-video-mpv--redisplay-timer nil)
  (dolist (p trel-video-mpv--players)
    (when (trel-video-mpv--display-after-redisplay-p (trel-video-mpv--player-display p))
      (trel-video-mpv--update-safely p)))
  (trel-video-mpv--ensure-timer))

(defun trel-video-mpv--windows-changed (_frame)
  "Fit the pictures of the players to their windows, or hold them when hidden."
  (dolist (p trel-video-mpv--players)
    (if (not (trel-video-mpv--display-after-redisplay-p (trel-video-mpv--player-display p)))
        (trel-video-mpv--update-safely p)
      (unless trel-video-mpv--redisplay-timer
        (setq trel-video-mpv--redisplay-timer
              (run-at-time 0 nil #'trel-video-mpv--after-redisplay)))))
  (when trel-video-mpv--players
    (trel-video-mpv--ensure-timer)))

;; Players wake Emacs for their events and frames; a window that shows, hides or resizes a
;; picture is looked at when it changes, and the picture of a player shown in several windows
;; is in the one selected.
(add-hook 'window-size-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'window-buffer-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'window-selection-change-functions #'trel-video-mpv--windows-changed)

(provide 'trel-video-mpv-picture)
;;; trel-video-mpv-picture.el ends here
