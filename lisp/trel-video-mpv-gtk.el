;;; trel-video-mpv-gtk.el --- libmpv draws a video's picture into a GTK widget  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The display path of a pure GTK frame (pgtk, the Emacs that Wayland
;; users run), where libmpv cannot be given a window to draw into: the
;; module lays a GTK widget of its own over the body of the buffer's
;; window, in the frame's drawing area, and libmpv draws the picture into
;; it through its render API.  Emacs handles no pixel of the video.
;;
;; The widget covers exactly the picture: the largest rectangle of the
;; video's proportions that fits the body, centred, never more; a body too
;; small for a picture worth showing shows none.  It follows the window as
;; it is resized, split, given another buffer or moved to another frame
;; (the widget dies with its frame, and is made again in the next one).
;; While nobody sees the picture the widget is off the screen and libmpv
;; passes its frames over undrawn, so that the clock and the sound go on.
;; Only one window shows the picture, the selected one when it shows the
;; buffer; the others say where it is.  Keys typed and clicks made over
;; the picture reach the window under it: the widget takes neither.
;;
;; libmpv renders with OpenGL into a GL widget, or in memory on a thread of
;; its own into a widget that GTK paints (`trel-video-mpv-gtk-renderer'):
;; where OpenGL itself renders on the processor, the second costs a
;; fraction of the first.  Where the module cannot draw into a widget (an
;; Emacs without OpenGL where OpenGL is asked for), the player falls back
;; to the next path, the ring of images, and says why.
;;
;; It uses trel-video-mpv-util, trel-video-mpv-native, the display
;; interface, trel-video-mpv-player and trel-video-mpv-picture.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-native)
(require 'trel-video-mpv-display)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv-picture)

(defcustom trel-video-mpv-gtk-renderer 'auto
  "How libmpv renders the picture of the `gtk' frame path.
`gl': with OpenGL, into a GL widget; the lightest where a GPU renders.
`software': libmpv converts each frame in memory on a thread of its
own, and the Wayland compositor shows it as it shows the picture of
mpv's own output to shared memory (elsewhere GTK paints it).  Where
OpenGL itself renders on the processor (Mesa's llvmpipe, a machine
without a GPU), this costs a fraction of `gl', which also has GTK
paint the whole frame with OpenGL.
`auto': software where OpenGL renders on the processor or not at all,
else OpenGL.
It counts for the widgets made from then on."
  :group 'trel-video-mpv
  :type '(choice (const :tag "OpenGL where a GPU renders it, else software" auto)
                 (const :tag "OpenGL" gl)
                 (const :tag "Software, shown by the compositor" software)))

(cl-defstruct (trel-video-mpv--gtk-display
               (:include trel-video-mpv--display)
               (:constructor trel-video-mpv--gtk-display-make) (:copier nil))
  "libmpv draws the picture into a GTK widget laid over the buffer's window."
  widget               ; non-nil once the player's frames go to a widget
  at                   ; (FRAME X Y W H) the widget covers on the screen, nil while it is off
  retry                ; timer that places the widget again in a frame not laid out yet
  clock)               ; timer that reads the position when the second it shows is over

(defun trel-video-mpv--gtk-frame-p (&optional frame)
  "Return non-nil when FRAME (default the selected one) can hold a GTK widget.
It must be a pure GTK frame of its own, not a child frame, which has
no GTK window."
  (let ((frame (or frame (selected-frame))))
    (and (eq (framep frame) 'pgtk)
         (not (frame-parameter frame 'parent-frame))
         (stringp (frame-parameter frame 'window-id)))))

(defun trel-video-mpv--gtk-path-p ()
  "Return non-nil when libmpv can draw into a GTK widget of the selected frame."
  (and (not noninteractive)
       (trel-video-mpv--gtk-available-p)
       (trel-video-mpv--gtk-frame-p)))

(defun trel-video-mpv--gtk-display-new ()
  "Return a new display of the GTK path."
  (trel-video-mpv--gtk-display-make :path 'gtk))

(defun trel-video-mpv--gtk-not-yet-p (answer)
  "Return non-nil when ANSWER of gtk-place refuses a frame not laid out yet."
  (equal (cdr-safe answer) "that frame has not been shown yet"))

;;;; Falling back to images

(defun trel-video-mpv--gtk-fall-back (d p why)
  "Have player P show its picture through the next usable path instead of D.
WHY is what the module said.  Return the new display."
  (let* ((paths (cdr (memq (assq 'gtk trel-video-mpv--display-paths)
                           trel-video-mpv--display-paths)))
         (next (or (seq-find (lambda (e) (funcall (nth 1 e))) paths)
                   (assq 'ring trel-video-mpv--display-paths)))
         (new (funcall (nth 2 next)))
         (handle (trel-video-mpv--player-handle p)))
    (message "trel-video-mpv: the picture cannot be drawn in a GTK widget (%s): \
it is shown as images instead" why)
    (when (and handle (trel-video-mpv--gtk-display-widget d))
      (trel-video-mpv--gtk-release handle))
    ;; What is on the screen, and where, stays as it is.
    (dolist (slot (cdr (cl-struct-slot-info 'trel-video-mpv--display)))
      (unless (eq (car slot) 'path)
        (setf (cl-struct-slot-value 'trel-video-mpv--display (car slot) new)
              (cl-struct-slot-value 'trel-video-mpv--display (car slot) d))))
    (setf (trel-video-mpv--player-display p) new)
    new))

;;;; The widget

(defun trel-video-mpv--gtk-put (d p frame box)
  "Lay the widget of D, player P's display, over BOX of FRAME.
Return non-nil when it is there; a refusal other than a frame not laid
out yet has P fall back to images."
  (let ((at (cons frame box)))
    (if (and (equal at (trel-video-mpv--gtk-display-at d)) (frame-live-p frame))
        t
      (let ((answer (trel-video-mpv--gtk-place (trel-video-mpv--player-handle p) frame box
                                               trel-video-mpv-gtk-renderer)))
        (cond ((eq answer t)
               (setf (trel-video-mpv--gtk-display-widget d) t
                     (trel-video-mpv--gtk-display-at d) at))
              ((and (consp answer) (not (trel-video-mpv--gtk-not-yet-p answer)))
               (trel-video-mpv--gtk-fall-back d p (cdr answer))
               nil)
              (t (trel-video-mpv--gtk-take-away d p)
                 ;; Nothing else may come to place it once the frame is laid out: a paused
                 ;; player has no clock.
                 (when (trel-video-mpv--gtk-not-yet-p answer)
                   (trel-video-mpv--gtk-retry d p))
                 nil))))))

(defun trel-video-mpv--gtk-retry (d p)
  "Show player P's picture again in a moment, through D, its display."
  (unless (timerp (trel-video-mpv--gtk-display-retry d))
    (setf (trel-video-mpv--gtk-display-retry d)
          (run-at-time 0.1 nil (lambda ()
                                 (setf (trel-video-mpv--gtk-display-retry d) nil)
                                 (when (eq (trel-video-mpv--player-display p) d)
                                   (trel-video-mpv--update-safely p)))))))

(defun trel-video-mpv--gtk-take-away (d p)
  "Take the widget of D, player P's display, off the screen."
  (when (trel-video-mpv--gtk-display-at d)
    (setf (trel-video-mpv--gtk-display-at d) nil)
    (when (trel-video-mpv--gtk-display-widget d)
      (trel-video-mpv--gtk-hide (trel-video-mpv--player-handle p)))))

;;;; The clock

;; In a pure GTK frame, each redisplay that follows a timer paints the whole frame anew, even
;; when nothing in it changed, and on Wayland GTK paints a window into a new buffer each time,
;; which costs Emacs as much as a few frames of video.  Rather than look at the player twice a
;; second, the path reads its position when the second the header line shows is over.

(defun trel-video-mpv--gtk-clock (d p)
  "Read player P's position through D, its display, once its second is over.
That is when the header line's time changes."
  (unless (timerp (trel-video-mpv--gtk-display-clock d))
    (let* ((s (trel-video-mpv--st p))
           (position (or (trel-video-mpv--state-position s) 0.0))
           (speed (max 0.01 (or (trel-video-mpv--state-speed s) 1.0))))
      (setf (trel-video-mpv--gtk-display-clock d)
            (run-at-time (+ 0.02 (/ (- 1.0 (- position (ffloor position))) speed)) nil
                         #'trel-video-mpv--gtk-tick d p)))))

(defun trel-video-mpv--gtk-tick (d p)
  "Read player P's position and show it; tick again through D while P plays.
D is P's display."
  (setf (trel-video-mpv--gtk-display-clock d) nil)
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer)
               (eq (trel-video-mpv--player-display p) d))
      (with-current-buffer buffer
        (trel-video-mpv--refresh p (eq (trel-video-mpv--player-wake-kind p) t)))
      (when (trel-video-mpv--playing-p p)
        (trel-video-mpv--gtk-clock d p)))))

(cl-defmethod trel-video-mpv--display-clock-p ((_d trel-video-mpv--gtk-display) _p)
  "Return nil: the path has a clock of its own."
  nil)

(cl-defmethod trel-video-mpv--display-update :after ((d trel-video-mpv--gtk-display) p)
  "Start the clock of D, player P's display, which stops once P no longer plays.
The state P's events bring is read after this: a player just played
again is looked at once, in a moment, to know."
  (when (eq (trel-video-mpv--player-display p) d)
    (trel-video-mpv--gtk-clock d p)))

;;;; The display path

(cl-defmethod trel-video-mpv--display-start ((d trel-video-mpv--gtk-display) p)
  "Make the widget of D, player P's display, in the selected frame, hidden.
This is done before P loads a file, so that its video output opens on
the widget's render context rather than being switched over to it."
  (cl-call-next-method)
  (let* ((handle (trel-video-mpv--player-handle p))
         (answer (trel-video-mpv--gtk-place handle (selected-frame) '(0 0 1 1)
                                            trel-video-mpv-gtk-renderer)))
    (cond ((eq answer t)
           (setf (trel-video-mpv--gtk-display-widget d) t)
           (trel-video-mpv--gtk-hide handle))
          ((and (consp answer) (not (trel-video-mpv--gtk-not-yet-p answer)))
           (trel-video-mpv--gtk-fall-back d p (cdr answer))))))

(cl-defmethod trel-video-mpv--display-draw ((d trel-video-mpv--gtk-display) p window size)
  "Lay the widget of D over WINDOW's body when player P has a picture to show.
SIZE is nil when there is none, or WINDOW's frame cannot show it."
  (let* ((frame (window-frame window))
         (box (and size (trel-video-mpv--gtk-frame-p frame)
                   (trel-video-mpv--picture-box (window-inside-pixel-edges window) size))))
    (cond
     ((null box) (trel-video-mpv--gtk-take-away d p))
     ((trel-video-mpv--gtk-put d p frame box))
     ;; Fallen back: the new path draws from now on.
     ((not (eq (trel-video-mpv--player-display p) d))
      (trel-video-mpv--display-draw (trel-video-mpv--player-display p) p window size)))
    (when (and size (eq (trel-video-mpv--player-display p) d))
      (unless (trel-video-mpv--display-showing d)
        ;; The picture is libmpv's: the windows show what is around it.
        (setf (trel-video-mpv--display-showing d) t
              (trel-video-mpv--display-placed d) nil))
      (unless (equal (trel-video-mpv--placement-key p) (trel-video-mpv--display-placed d))
        (let ((elsewhere (list (cons "The picture is in another window"
                                     'trel-video-mpv-screen-text))))
          (trel-video-mpv--place p (lambda (w primary)
                                     (if primary
                                         ""
                                       (trel-video-mpv--centred-text elsewhere w)))))))))

(cl-defmethod trel-video-mpv--display-hide ((d trel-video-mpv--gtk-display) p)
  "Take the widget of D off the screen: nobody sees player P's picture."
  (trel-video-mpv--gtk-take-away d p))

(cl-defmethod trel-video-mpv--display-clear ((d trel-video-mpv--gtk-display) p)
  "Take the widget of D off the screen: player P has no picture to show."
  (trel-video-mpv--gtk-take-away d p))

(cl-defmethod trel-video-mpv--display-release ((d trel-video-mpv--gtk-display) _p)
  "Forget D's widget, which went with its player."
  (cl-call-next-method)
  (dolist (timer (list (trel-video-mpv--gtk-display-retry d)
                       (trel-video-mpv--gtk-display-clock d)))
    (when (timerp timer)
      (cancel-timer timer)))
  (setf (trel-video-mpv--gtk-display-retry d) nil
        (trel-video-mpv--gtk-display-clock d) nil
        (trel-video-mpv--gtk-display-at d) nil
        (trel-video-mpv--gtk-display-widget d) nil))

(trel-video-mpv--register-display-path 'gtk #'trel-video-mpv--gtk-path-p
                                       #'trel-video-mpv--gtk-display-new 'ring)

(provide 'trel-video-mpv-gtk)
;;; trel-video-mpv-gtk.el ends here
