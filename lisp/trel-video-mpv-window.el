;;; trel-video-mpv-window.el --- libmpv draws a video's picture into a child frame  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The display path of a frame of X or of Windows: libmpv draws the
;; picture itself, as the mpv player does, into a child frame laid over the
;; body of the buffer's window.  Emacs handles no pixel of it, and watching
;; costs what mpv costs.  The child frame follows the window as it is
;; resized, split or moved to another frame; while nobody sees the picture
;; the child frame is out of sight and libmpv's video output is switched
;; off, so that it only decodes.
;;
;; It uses trel-video-mpv-util, trel-video-mpv-native, the display
;; interface, trel-video-mpv-player and trel-video-mpv-picture.

;;; Code:

(require 'cl-lib)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-native)
(require 'trel-video-mpv-display)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv-picture)

(defcustom trel-video-mpv-video-output nil
  "The libmpv video outputs of the `window' frame path, as mpv's --vo takes them.
The first that works is used.  nil means the usual ones of the
platform: \"gpu,x11\" on X and \"gpu,direct3d\" on Windows."
  :group 'trel-video-mpv
  :type '(choice (const :tag "The platform's usual" nil) (string :tag "Outputs")))

(cl-defstruct (trel-video-mpv--window-display
               (:include trel-video-mpv--display)
               (:constructor trel-video-mpv--window-display-make) (:copier nil))
  "libmpv draws the picture into a child frame laid over the buffer's window."
  child                ; the child frame libmpv draws into
  child-key            ; the parent frame and body edges it was last placed at
  screen               ; the buffer the child frame shows under libmpv's window
  hidden-vo)           ; video outputs to take up again once the picture is seen again

(defconst trel-video-mpv--away -10000
  "Position of a child frame out of sight: its left and top edge.")

(defun trel-video-mpv--window-path-p ()
  "Return non-nil when libmpv can draw into a child frame of the selected frame."
  (and (not noninteractive)
       (memq (framep (selected-frame)) '(x w32))
       (frame-parameter nil 'window-id)
       t))

;;;; The child frame

(defun trel-video-mpv--make-child ()
  "Return a new child frame of the selected frame for libmpv to draw into.
It is mapped at once, out of sight, and stays mapped until it is deleted:
libmpv's X11 window code takes its parent being mapped for its own window
being mapped, and would leave the picture unmapped if its parent were
mapped while it opened its window."
  (let* ((screen (generate-new-buffer " *trel-video-mpv screen*"))
         (child (make-frame
                 ;; The minibuffer of its parent, for its parent only can be deleted with it.
                 `((parent-frame . ,(selected-frame)) (minibuffer . ,(minibuffer-window))
                   (undecorated . t) (no-accept-focus . t) (no-focus-on-map . t)
                   (no-other-frame . t)
                   (skip-taskbar . t) (unsplittable . t) (desktop-dont-save . t)
                   (internal-border-width . 0) (child-frame-border-width . 0)
                   (border-width . 0) (left-fringe . 0) (right-fringe . 0)
                   (vertical-scroll-bars . nil) (horizontal-scroll-bars . nil)
                   (menu-bar-lines . 0) (tool-bar-lines . 0) (tab-bar-lines . 0)
                   (cursor-type . nil) (background-color . "black")
                   (left . ,trel-video-mpv--away) (top . ,trel-video-mpv--away)
                   (width . (text-pixels . 64)) (height . (text-pixels . 36))
                   (visibility . t) (trel-video-mpv-screen . ,screen)))))
    (with-current-buffer screen
      (setq-local mode-line-format nil
                  header-line-format nil
                  cursor-type nil
                  cursor-in-non-selected-windows nil))
    (let ((window (frame-root-window child)))
      (set-window-buffer window screen)
      (set-window-dedicated-p window t))
    ;; X sends keys to the window under the pointer when it lies inside the one with the
    ;; focus: typed over the picture, they are still the parent frame's.
    (redirect-frame-focus child (frame-parameter child 'parent-frame))
    ;; The map must be done before libmpv opens its window, whatever the server's delay.
    (let ((deadline (+ (float-time) 2)))
      (while (and (not (eq (frame-visible-p child) t)) (< (float-time) deadline))
        (accept-process-output nil 0.01)))
    child))

(defun trel-video-mpv--window-display-new ()
  "Return a new display of the window path, its child frame in the selected frame."
  (let ((child (trel-video-mpv--make-child)))
    (trel-video-mpv--window-display-make
     :path 'window :child child :screen (frame-parameter child 'trel-video-mpv-screen))))

(defun trel-video-mpv--delete-child (child screen)
  "Delete CHILD, the child frame of a picture, if live, and its SCREEN buffer."
  (when (frame-live-p child)
    (delete-frame child t))
  (when (buffer-live-p screen)
    (kill-buffer screen)))

(defun trel-video-mpv--place-child (d window)
  "Lay the child frame of the display D over WINDOW's body, or away for nil."
  (let* ((child (trel-video-mpv--window-display-child d))
         (frame (and window (window-frame window)))
         (key (and window (cons frame (window-body-pixel-edges window)))))
    (when (and (frame-live-p child) (not (equal key (trel-video-mpv--window-display-child-key d))))
      (setf (trel-video-mpv--window-display-child-key d) key)
      (if (null key)
          (set-frame-position child trel-video-mpv--away trel-video-mpv--away)
        (unless (eq (frame-parameter child 'parent-frame) frame)
          (set-frame-parameter child 'parent-frame frame)
          ;; A frame that is the minibuffer frame of another cannot be deleted: the frame the
          ;; picture left must stay free to go.
          (set-frame-parameter child 'minibuffer (minibuffer-window frame))
          (redirect-frame-focus child frame))
        (pcase-let ((`(,left ,top ,right ,bottom) (cdr key)))
          (set-frame-size child (max 1 (- right left)) (max 1 (- bottom top)) t)
          (set-frame-position child left top))))))

(defun trel-video-mpv--renew-child (d p frame)
  "Give player P, whose display is D, a new child frame in FRAME.
Its own went with the frame it was in."
  (let ((child (with-selected-frame frame (trel-video-mpv--make-child))))
    (trel-video-mpv--delete-child nil (trel-video-mpv--window-display-screen d))
    (setf (trel-video-mpv--window-display-child d) child
          (trel-video-mpv--window-display-screen d) (frame-parameter child 'trel-video-mpv-screen))
    ;; Read when the video output opens again.
    (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "wid"
                             (frame-parameter child 'window-id))))

(defun trel-video-mpv--keep-focus (&optional _frame)
  "Give the focus back to the parent when a picture's child frame has taken it.
Without a window manager, X gives the focus to the window under the
pointer, and Emacs then redirects the parent's keys to the child."
  (let* ((frame (selected-frame))
         (parent (and (frame-parameter frame 'trel-video-mpv-screen)
                      (frame-parameter frame 'parent-frame))))
    (when (frame-live-p parent)
      (redirect-frame-focus frame parent)
      (redirect-frame-focus parent nil)
      (select-frame-set-input-focus parent))))

(defun trel-video-mpv--frame-deleted (frame)
  "Close libmpv's video output in FRAME, a child frame about to be deleted.
A child frame goes with its parent; libmpv must close its window first,
while the window it is in still exists: it would quit when the window
went, or wait for ever to close the window once it had gone."
  (dolist (p trel-video-mpv--players)
    (let ((d (trel-video-mpv--player-display p)))
      (when (and (trel-video-mpv--window-display-p d)
                 (eq frame (trel-video-mpv--window-display-child d))
                 (trel-video-mpv--player-handle p))
        (trel-video-mpv--set-video-aside d p)
        (setf (trel-video-mpv--window-display-child d) nil
              (trel-video-mpv--window-display-child-key d) nil)))))

;;;; libmpv's video output

(defun trel-video-mpv--mouse-bindings ()
  "Return libmpv's input section for the mouse on its picture.
The clicks and the wheel do what they do in the player buffer."
  (let ((step (number-to-string trel-video-mpv-wheel-seek-step))
        (volume (number-to-string trel-video-mpv-volume-step)))
    (mapconcat (lambda (b) (concat (car b) " " (cdr b)))
               `(("MBTN_LEFT" . "cycle pause") ("MBTN_RIGHT" . "cycle pause")
                 ("WHEEL_UP" . ,(concat "seek " step)) ("WHEEL_DOWN" . ,(concat "seek -" step))
                 ("WHEEL_LEFT" . ,(concat "add volume -" volume))
                 ("WHEEL_RIGHT" . ,(concat "add volume " volume))
                 ("MBTN_BACK" . "playlist-prev") ("MBTN_FORWARD" . "playlist-next"))
               "\n")))

(defun trel-video-mpv--set-video-aside (d p)
  "Have player P, whose display is D, draw no picture while nobody can see it.
It still decodes, so that its clock and its sound go on as they were."
  (unless (trel-video-mpv--window-display-hidden-vo d)
    (let ((vo (trel-video-mpv--get p "vo" 'string)))
      (when (and vo (not (equal vo "null")))
        (setf (trel-video-mpv--window-display-hidden-vo d) vo)
        (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "vo" "null")))))

(defun trel-video-mpv--take-up-video (d p)
  "Have player P, whose display is D, draw its picture again."
  (let ((vo (trel-video-mpv--window-display-hidden-vo d)))
    (when vo
      (setf (trel-video-mpv--window-display-hidden-vo d) nil)
      (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "vo" vo))))

;;;; The display path

(cl-defmethod trel-video-mpv--display-options ((d trel-video-mpv--window-display))
  "Return the libmpv options that have it draw into the child frame of D."
  (let ((child (trel-video-mpv--window-display-child d)))
    (append
     (list (cons "vo" (or trel-video-mpv-video-output
                          (if (eq (framep child) 'w32) "gpu,direct3d" "gpu,x11")))
           (cons "wid" (frame-parameter child 'window-id)))
     ;; Where no GPU renders on X, libmpv's GPU output goes on to its Vulkan display context,
     ;; which closes file descriptor 0 as it gives up: Emacs's, or by then the X connection of
     ;; another player's window, which then hangs.  OpenGL is what it finds first anyway.
     (and (eq (framep child) 'x) (list (cons "gpu-api" "opengl")))
     ;; The picture is shown, not read back: mpv's own defaults for its outputs.
     (list (cons "video-timing-offset" "0.050")
           (cons "dither" "auto")
           (cons "fbo-format" "auto")))))

(cl-defmethod trel-video-mpv--display-start ((_d trel-video-mpv--window-display) p)
  "Have libmpv's window answer the mouse on the picture as player P's buffer does."
  (cl-call-next-method)
  (let ((handle (trel-video-mpv--player-handle p)))
    ;; libmpv's window takes the clicks on the picture: it answers them itself.
    (trel-video-mpv--mpv-command handle (list "define-section" "trel-video-mpv-mouse"
                                              (trel-video-mpv--mouse-bindings) "force"))
    (trel-video-mpv--mpv-command handle (list "enable-section" "trel-video-mpv-mouse"))))

(cl-defmethod trel-video-mpv--display-draw ((d trel-video-mpv--window-display) p window size)
  "Lay the child frame of D over WINDOW when player P has a picture to show.
SIZE is nil when there is none, or WINDOW's frame cannot show it."
  (let ((seen (memq (framep (window-frame window)) '(x w32))))
    (when (and seen (not (frame-live-p (trel-video-mpv--window-display-child d))))
      (trel-video-mpv--renew-child d p (window-frame window)))
    (if seen
        (trel-video-mpv--take-up-video d p)
      (trel-video-mpv--set-video-aside d p))
    (if (not (and size seen))
        (trel-video-mpv--place-child d nil)
      (unless (trel-video-mpv--display-showing d)
        ;; The picture is libmpv's: the windows show what is around it.
        (setf (trel-video-mpv--display-showing d) t
              (trel-video-mpv--display-placed d) nil))
      (trel-video-mpv--place-child d window)
      (unless (equal (trel-video-mpv--placement-key p) (trel-video-mpv--display-placed d))
        (let ((elsewhere (list (cons "The picture is in another window"
                                     'trel-video-mpv-screen-text))))
          (trel-video-mpv--place p (lambda (w primary)
                                     (if primary
                                         ""
                                       (trel-video-mpv--centred-text elsewhere w)))))))))

(cl-defmethod trel-video-mpv--display-hide ((d trel-video-mpv--window-display) p)
  "Put the child frame of D out of sight and player P's output off: nobody sees it."
  (trel-video-mpv--set-video-aside d p)
  (trel-video-mpv--place-child d nil))

(cl-defmethod trel-video-mpv--display-clear ((d trel-video-mpv--window-display) _p)
  "Put the child frame of D out of sight: there is no picture to show."
  (trel-video-mpv--place-child d nil))

(cl-defmethod trel-video-mpv--display-after-redisplay-p ((_d trel-video-mpv--window-display))
  "The child frames move, and libmpv's windows open or close, after redisplay."
  t)

(cl-defmethod trel-video-mpv--display-release ((d trel-video-mpv--window-display) _p)
  "Delete the child frame of D, once libmpv has closed the window it made in it."
  (cl-call-next-method)
  (trel-video-mpv--delete-child (trel-video-mpv--window-display-child d)
                                (trel-video-mpv--window-display-screen d))
  (setf (trel-video-mpv--window-display-child d) nil))

(trel-video-mpv--register-display-path 'window #'trel-video-mpv--window-path-p
                                       #'trel-video-mpv--window-display-new 'ring)

(add-hook 'window-selection-change-functions #'trel-video-mpv--keep-focus 10)
(add-hook 'delete-frame-functions #'trel-video-mpv--frame-deleted)

(provide 'trel-video-mpv-window)
;;; trel-video-mpv-window.el ends here
