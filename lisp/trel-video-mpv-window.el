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
;; resized, split or moved to another frame, and is exactly the picture,
;; fitted and centred in the window's body, so that it covers nothing
;; else.  While nobody sees the picture the child frame is out of sight,
;; and after a while one pixel in size: libmpv decodes on and draws
;; next to nothing, and its picture is back at once when the buffer is
;; seen again.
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

(defvar trel-video-mpv--output-found nil
  "The video output that the platform's usual list came down to, or nil.
libmpv 0.35 tries its GPU contexts each time it opens the list, and on
a machine without usable OpenGL it goes on to DRM's, whose switcher of
virtual terminals makes a pipe and leaves it open when it cannot open
the terminal: two descriptors each time.  Later players, and outputs
opened again, open the one that worked at once.")

(cl-defstruct (trel-video-mpv--window-display
               (:include trel-video-mpv--display)
               (:constructor trel-video-mpv--window-display-make) (:copier nil))
  "libmpv draws the picture into a child frame laid over the buffer's window."
  child                ; the child frame libmpv draws into
  child-key            ; the parent frame and body edges it was last placed at
  child-size           ; the size of the picture it was last placed at
  window               ; the window it was last placed over
  double               ; when libmpv last told of a double click on the picture
  shrink               ; the timer that shrinks the child frame while out of sight
  screen               ; the buffer the child frame shows under libmpv's window
  hidden-vo)           ; video outputs to take up again once the picture is seen again

(defconst trel-video-mpv--away -10000
  "Position of a child frame out of sight: its left and top edge.")

(defconst trel-video-mpv--tiny-font "-*-*-*-*-*-*-1-*-*-*-*-*-*-*"
  "The font of a picture's child frame: one pixel high, so that nothing sizes it.
Emacs keeps a frame at least one character in size.")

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
                   ;; Its root window can then be as small as one character, and
                   ;; the font below makes a character one pixel wide: the frame
                   ;; is exactly the picture, however small.
                   (min-width . 1) (min-height . 1)
                   (left . ,trel-video-mpv--away) (top . ,trel-video-mpv--away)
                   (width . (text-pixels . 64)) (height . (text-pixels . 36))
                   (visibility . t) (trel-video-mpv-screen . ,screen)))))
    ;; A font that is not there leaves the child frame at least a character of the
    ;; usual font in size: not worth failing for.
    (ignore-errors
      (set-frame-parameter child 'font trel-video-mpv--tiny-font))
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

(defun trel-video-mpv--place-child (d window &optional size)
  "Lay the child frame of the display D over WINDOW's body, or away for nil.
SIZE, (W . H), is the size of the picture, centred in the body; it is
put away too when nil or too small, see `trel-video-mpv--picture-box'."
  (let* ((child (trel-video-mpv--window-display-child d))
         (edges (and window size (window-body-pixel-edges window)))
         (box (and edges (trel-video-mpv--picture-box edges size)))
         (size (and box (cons (nth 2 box) (nth 3 box))))
         (frame (and box (window-frame window)))
         (key (and frame (cons frame edges))))
    (when (and (frame-live-p child)
               (not (and (equal key (trel-video-mpv--window-display-child-key d))
                         (equal size (trel-video-mpv--window-display-child-size d))
                         ;; A size asked for while the one before is still on its way to
                         ;; the X server can be lost: the frame resized then says so.
                         (or (null size)
                             (and (= (frame-pixel-width child) (car size))
                                  (= (frame-pixel-height child) (cdr size)))))))
      (setf (trel-video-mpv--window-display-child-key d) key
            (trel-video-mpv--window-display-child-size d) size)
      (when (trel-video-mpv--window-display-shrink d)
        (cancel-timer (trel-video-mpv--window-display-shrink d))
        (setf (trel-video-mpv--window-display-shrink d) nil))
      (if (null key)
          (progn
            (set-frame-position child trel-video-mpv--away trel-video-mpv--away)
            ;; At its size, the picture is back the moment the frame is (a resize makes libmpv
            ;; draw anew, a tenth of a second or more); hidden for longer, libmpv draws on at
            ;; the least size.
            (setf (trel-video-mpv--window-display-shrink d)
                  (run-at-time trel-video-mpv--shrink-delay nil
                               #'trel-video-mpv--shrink-hidden d)))
        (unless (eq (frame-parameter child 'parent-frame) frame)
          (set-frame-parameter child 'parent-frame frame)
          ;; A frame that is the minibuffer frame of another cannot be deleted: the frame the
          ;; picture left must stay free to go.
          (set-frame-parameter child 'minibuffer (minibuffer-window frame))
          (redirect-frame-focus child frame))
        (setf (trel-video-mpv--window-display-window d) window)
        (pcase-let ((`(,x ,y ,w ,h) box))
          ;; The size first: a child frame coming back from out of sight is never seen at its
          ;; old size.
          (set-frame-size child w h t)
          (set-frame-position child x y))))))

(defconst trel-video-mpv--shrink-delay 10
  "Seconds after which a hidden picture's child frame is made a pixel in size.")

(defun trel-video-mpv--shrink-hidden (d)
  "Make the child frame of the display D a pixel in size, if still out of sight."
  (setf (trel-video-mpv--window-display-shrink d) nil)
  (let ((child (trel-video-mpv--window-display-child d)))
    (when (and (frame-live-p child) (null (trel-video-mpv--window-display-child-key d)))
      (set-frame-size child 1 1 t))))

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

(defvar trel-video-mpv--focus-given nil
  "Non-nil once the package has given a frame the input focus of X.")

(defvar trel-video-mpv--focused-frame-deleted nil
  "Non-nil while a frame that had the input focus is being deleted.")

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
      (setq trel-video-mpv--focus-given t)
      (select-frame-set-input-focus parent))))

(defun trel-video-mpv--note-focused-deletion (frame)
  "Remember whether FRAME, about to be deleted, has the input focus."
  (setq trel-video-mpv--focused-frame-deleted
        (and trel-video-mpv--focus-given (eq (frame-focus-state frame) t))))

(defun trel-video-mpv--focus-after-deletion (_frame)
  "Give the input focus to the selected frame when the deleted one had it.
The package gives X's focus to a frame itself (see
`trel-video-mpv--keep-focus'); without a window manager, X then gives
it to the root window when that frame goes, and no key would ever
reach Emacs again."
  (when (and trel-video-mpv--focused-frame-deleted (memq (framep (selected-frame)) '(x w32)))
    (setq trel-video-mpv--focused-frame-deleted nil)
    (select-frame-set-input-focus (selected-frame))))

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
              (trel-video-mpv--window-display-child-key d) nil
              (trel-video-mpv--window-display-child-size d) nil)))))

;;;; The mouse on the picture

;; libmpv's window takes the clicks on the picture: Emacs with GTK drops a click over a window
;; of another program in its frame.  Each one sets a shared script property that the player
;; observes, and the command of `trel-video-mpv--picture-mouse' runs for the window under the
;; picture, as it would for a click in the player buffer.

(defconst trel-video-mpv--mouse-property "trel-video-mpv-mouse/"
  "Prefix of the shared script properties that clicks on the picture set.")

(add-to-list 'trel-video-mpv--observed "shared-script-properties" t)

(defun trel-video-mpv--mouse-section ()
  "Return libmpv's input section for the mouse on its picture."
  (mapconcat (lambda (entry)
               (format "%s change-list shared-script-properties set %s%s=1"
                       (car entry) trel-video-mpv--mouse-property (car entry)))
             trel-video-mpv--picture-mouse "\n"))

(defun trel-video-mpv--mouse-on-picture (d p)
  "Run the commands of the clicks on the picture of player P, whose display is D."
  (let* ((set (trel-video-mpv--get p "shared-script-properties"))
         (keys (delq nil (mapcar (lambda (entry)
                                   (and (consp entry) (stringp (car entry))
                                        (string-prefix-p trel-video-mpv--mouse-property
                                                         (car entry))
                                        (car entry)))
                                 set)))
         (window (trel-video-mpv--window-display-window d)))
    (dolist (key keys)
      (trel-video-mpv--mpv-command (trel-video-mpv--player-handle p)
                                   (list "change-list" "shared-script-properties" "remove" key)))
    (when (and keys (window-live-p window)
               (eq (window-buffer window) (trel-video-mpv--player-buffer p)))
      ;; In the table's order: a double click after the click that made it.
      (dolist (entry trel-video-mpv--picture-mouse)
        (when (and (member (concat trel-video-mpv--mouse-property (car entry)) keys)
                   ;; libmpv tells of a click when its button is released, and of a double
                   ;; click when it is pressed the second time: the click that comes after
                   ;; the double click is its second, which Emacs never tells of.
                   (not (and (equal (car entry) "MBTN_LEFT")
                             (trel-video-mpv--window-display-double d)
                             (< (- (float-time) (trel-video-mpv--window-display-double d))
                                1.0))))
          (when (equal (car entry) "MBTN_LEFT_DBL")
            (setf (trel-video-mpv--window-display-double d) (float-time)))
          (when (equal (car entry) "MBTN_LEFT")
            (setf (trel-video-mpv--window-display-double d) nil))
          (let ((event (list (nth 2 entry) (posn-at-x-y 0 0 window))))
            (call-interactively (nth 1 entry) nil (vector event))))))))

(cl-defmethod trel-video-mpv--display-update :before ((d trel-video-mpv--window-display) p)
  "Run the clicks on the picture of player P, whose display is D, that libmpv took."
  (when (trel-video-mpv--window-display-child d)
    (trel-video-mpv--mouse-on-picture d p)))

;;;; libmpv's video output

(defun trel-video-mpv--set-video-aside (d p)
  "Have player P, whose display is D, draw no picture: its window is going away.
It still decodes, so that its clock and its sound go on as they were."
  (unless (trel-video-mpv--window-display-hidden-vo d)
    (let ((vo (trel-video-mpv--get p "current-vo" 'string)))
      (when (and vo (not (equal vo "null")))
        ;; The output that works, not the list it came from: opened again, it is not looked
        ;; for again.
        (setf (trel-video-mpv--window-display-hidden-vo d) vo)
        (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "vo" "null")))))

(defun trel-video-mpv--take-up-video (d p)
  "Have player P, whose display is D, draw its picture again."
  (let ((vo (trel-video-mpv--window-display-hidden-vo d)))
    (when vo
      (setf (trel-video-mpv--window-display-hidden-vo d) nil)
      (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "vo" vo))))

(defun trel-video-mpv--note-output (p)
  "Remember the video output that player P's usual list came down to."
  (unless (or trel-video-mpv-video-output trel-video-mpv--output-found
              (assoc "vo" trel-video-mpv-options))
    (let ((vo (trel-video-mpv--get p "current-vo" 'string)))
      (when (and vo (not (equal vo "null")))
        (setq trel-video-mpv--output-found vo)))))

;;;; The display path

(cl-defmethod trel-video-mpv--display-options ((d trel-video-mpv--window-display))
  "Return the libmpv options that have it draw into the child frame of D."
  (let ((child (trel-video-mpv--window-display-child d)))
    (append
     (list (cons "vo" (or trel-video-mpv-video-output trel-video-mpv--output-found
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
  "Have libmpv's window tell of the mouse on player P's picture."
  (cl-call-next-method)
  (let ((handle (trel-video-mpv--player-handle p)))
    (trel-video-mpv--mpv-command handle (list "define-section" "trel-video-mpv-mouse"
                                              (trel-video-mpv--mouse-section) "force"))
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
              (trel-video-mpv--display-placed d) nil)
        (trel-video-mpv--note-output p))
      (trel-video-mpv--place-child d window size)
      (unless (equal (trel-video-mpv--placement-key p) (trel-video-mpv--display-placed d))
        (let ((elsewhere (list (cons "The picture is in another window"
                                     'trel-video-mpv-screen-text))))
          (trel-video-mpv--place p (lambda (w primary)
                                     (if primary
                                         ""
                                       (trel-video-mpv--centred-text elsewhere w)))))))))

(cl-defmethod trel-video-mpv--display-hide ((d trel-video-mpv--window-display) _p)
  "Put the child frame of D out of sight: nobody sees the picture.
libmpv's output stays open, so that the picture is back at once when
the buffer is shown again (opening the output again would decode anew
from the last key frame, for seconds); hidden for a while, it draws
into a window of one pixel."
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
  (when (trel-video-mpv--window-display-shrink d)
    (cancel-timer (trel-video-mpv--window-display-shrink d)))
  (trel-video-mpv--delete-child (trel-video-mpv--window-display-child d)
                                (trel-video-mpv--window-display-screen d))
  (setf (trel-video-mpv--window-display-child d) nil))

(trel-video-mpv--register-display-path 'window #'trel-video-mpv--window-path-p
                                       #'trel-video-mpv--window-display-new 'ring)

(add-hook 'window-selection-change-functions #'trel-video-mpv--keep-focus 10)
(add-hook 'delete-frame-functions #'trel-video-mpv--frame-deleted)
(add-hook 'delete-frame-functions #'trel-video-mpv--note-focused-deletion)
(add-hook 'after-delete-frame-functions #'trel-video-mpv--focus-after-deletion)

(provide 'trel-video-mpv-window)
;;; trel-video-mpv-window.el ends here
