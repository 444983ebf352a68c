;;; trel-video-mpv-image.el --- A video's picture as Emacs images  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Two display paths that show the frames as Emacs images, for the frames
;; libmpv cannot draw into (a terminal, a pure GTK Emacs) and for a batch
;; session.  The ring: a background thread of the module keeps a ring of
;; image files current at the window's size, and the buffer shows the
;; newest one: Emacs's main thread only names a file, and nothing waits for
;; a render.  PPM: each new frame is rendered on demand as a PPM image
;; string; the ring falls back to it when its thread cannot start.  Frames
;; are shown at scale 1 (Emacs would otherwise scale them on high
;; resolution screens, which is slow) and the image cache is flushed as
;; frames are replaced.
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

(defcustom trel-video-mpv-max-frame-rate nil
  "Most frames per second the background ring renders, or nil for no limit.
A number from 1 to 120 spaces the frames at least that far apart;
lowering it saves work on slow machines."
  :group 'trel-video-mpv
  :type '(choice (const :tag "No limit" nil) (integer :tag "Frames per second")))

(defcustom trel-video-mpv-stale-frames 1
  "How many replaced frames may stay in the image cache before it is flushed.
Each flush makes Emacs redraw the frame that shows the video; a larger
number flushes less often and holds more images in memory."
  :group 'trel-video-mpv
  :type 'integer)

(defcustom trel-video-mpv-ring-directory nil
  "Directory for the ring files of the players, or nil for a default.
Each player makes a private directory inside it.  The default is
XDG_RUNTIME_DIR when it is set (usually in memory), else /dev/shm on
GNU/Linux, else the variable `temporary-file-directory'.  Where a
directory cannot take the files (it cannot be written, or has too
little room for them) the next of these is used, and the frames are
rendered in memory when none can; each is said once."
  :group 'trel-video-mpv
  :type '(choice (const :tag "Default" nil) directory))

(cl-defstruct (trel-video-mpv--image-display
               (:include trel-video-mpv--display) (:constructor nil) (:copier nil))
  "A display path whose picture is an Emacs image of each frame."
  shown                ; (IMAGE . SIZE) on the screen, before it was placed
  size)                ; (W . H) the frames are made at, nil while none is drawn

(cl-defstruct (trel-video-mpv--ring-display
               (:include trel-video-mpv--image-display)
               (:constructor trel-video-mpv--ring-display-make) (:copier nil))
  "Frames from the module's ring of image files."
  dir                  ; private directory of the ring files
  running              ; non-nil once the ring's thread runs
  type                 ; image type of the ring files: `tiff' or `pbm'
  held)                ; non-nil while the ring renders nothing: nobody sees the picture

(cl-defstruct (trel-video-mpv--ppm-display
               (:include trel-video-mpv--image-display)
               (:constructor trel-video-mpv--ppm-display-make) (:copier nil))
  "Frames rendered on demand as PPM image strings.")

;;;; Putting a frame on the screen

(defun trel-video-mpv--frame-display (image size n box)
  "Return the display of frame N, IMAGE of SIZE, centred in BOX, a (W . H) area.
A frame larger than BOX is shown smaller, by Emacs."
  (let* ((fits (and (<= (car size) (car box)) (<= (cdr size) (cdr box))))
         (shown (if fits size (trel-video-mpv--fit size box)))
         (mx (max 0 (/ (- (car box) (car shown)) 2)))
         (my (max 0 (/ (- (cdr box) (cdr shown)) 2))))
    ;; At scale 1 Emacs shows the pixels as they come; scaling them itself is slow, so it is
    ;; left to the windows other than the one the frames are made for.  The frame number
    ;; keeps two frames from one ring file apart in the image cache.
    (append image (list :scale 1 :margin (cons mx my))
            (unless fits (list :max-width (car shown) :max-height (cdr shown)))
            (list :trel-video-mpv-frame n))))

(defun trel-video-mpv--show (p image size &optional again)
  "Put IMAGE, a frame of SIZE, on the screen of player P, centred.
AGAIN non-nil means IMAGE is the frame on the screen, placed anew."
  (let* ((d (trel-video-mpv--player-display p))
         (n (if again
                (trel-video-mpv--display-frames d)
              (cl-incf (trel-video-mpv--display-frames d)))))
    (setf (trel-video-mpv--image-display-shown d) (cons image size))
    (trel-video-mpv--place
     p (lambda (window primary)
         (cond
          (primary
           (setf (trel-video-mpv--display-showing d)
                 (trel-video-mpv--frame-display image size n
                                                (or (trel-video-mpv--display-box d) size))))
          ((display-images-p (window-frame window))
           (trel-video-mpv--frame-display image size n (cons (window-body-width window t)
                                                             (window-body-height window t)))))))
    (when (>= (length (trel-video-mpv--display-stale d)) (max 1 trel-video-mpv-stale-frames))
      (trel-video-mpv--flush d nil))))

(cl-defmethod trel-video-mpv--display-replace ((d trel-video-mpv--image-display) p _size)
  "Place the frame on D's screen anew for player P's windows."
  (let ((shown (trel-video-mpv--image-display-shown d)))
    (when shown
      (trel-video-mpv--show p (car shown) (cdr shown) t)
      t)))

(cl-defmethod trel-video-mpv--display-forget ((d trel-video-mpv--image-display) _p)
  "Take the frame of D off its screen."
  (cl-call-next-method)
  (setf (trel-video-mpv--image-display-shown d) nil))

(cl-defmethod trel-video-mpv--display-clock-p ((d trel-video-mpv--image-display) _p)
  "Return non-nil until D has a frame on the screen: none wakes its player before."
  (not (trel-video-mpv--display-showing d)))

;;;; The ring

;; Each ring has a directory of its own, named after the Emacs that made it (its process
;; number and start time), so that the directories a crash, a kill -9 or a hang at exit left
;; behind are known for what they are and removed when a later Emacs starts a ring.

(defconst trel-video-mpv--ring-name-regexp
  "\\`trel-video-mpv-\\([0-9]+\\)-\\([0-9]+\\)-[^/]+\\'"
  "How a ring directory is named: the process number and start time of its Emacs.")

(defconst trel-video-mpv--ring-frame-room 4096
  "Bytes a ring file takes beyond its pixels, and more, for its header.")

(defvar trel-video-mpv--ring-owner nil
  "\"PID-START\" of this Emacs, as the names of its ring directories show it.")

(defvar trel-video-mpv--ring-bases-swept nil
  "The bases whose ring directories left behind have been removed in this session.")

(defvar trel-video-mpv--ring-bases-told nil
  "The bases this session has said it could not use, which it does not say again.")

(defvar trel-video-mpv--ring-memory-told nil
  "Non-nil once this session has said that frames are rendered in memory instead.")

(defun trel-video-mpv--process-start (pid)
  "Return when the process PID started, in whole seconds, or nil when not known."
  (let ((start (alist-get 'start (process-attributes pid))))
    (and start (floor (float-time start)))))

(defun trel-video-mpv--ring-owner ()
  "Return \"PID-START\" of this Emacs for the names of its ring directories."
  (or trel-video-mpv--ring-owner
      (setq trel-video-mpv--ring-owner
            (format "%d-%d" (emacs-pid) (or (trel-video-mpv--process-start (emacs-pid)) 0)))))

(defun trel-video-mpv--ring-file-names ()
  "Return the names of the files of a ring in its directory."
  (cl-loop for n below 12
           nconc (list (format "frame-%d.tif" n) (format "frame-%d.ppm" n))))

(defun trel-video-mpv--remove-ring-directory (dir)
  "Delete the ring files in DIR, then DIR when nothing else is left in it.
A link at a ring file's name is deleted itself, never what it points to."
  (dolist (name (trel-video-mpv--ring-file-names))
    (ignore-errors (delete-file (expand-file-name name dir))))
  (ignore-errors (delete-directory dir)))

(defun trel-video-mpv--ring-owner-gone-p (pid start)
  "Return non-nil when the Emacs of process PID that started at START has ended.
A process of that number started at another time is another one: the
number was given again."
  (let ((now (trel-video-mpv--process-start pid)))
    ;; The start time is computed from the time since boot, which moves by a tick or so.
    (or (null now) (> (abs (- now start)) 2))))

(defun trel-video-mpv--sweep-rings (base)
  "Remove the ring directories in BASE left by Emacs sessions that have ended.
Only directories of this user named after their Emacs, and in them only
the ring's files: a link is never followed, and a directory holding
anything else stays.  Nothing is removed where the start time of a
process cannot be known, as a process number alone may have been reused."
  (unless (member base trel-video-mpv--ring-bases-swept)
    (push base trel-video-mpv--ring-bases-swept)
    (when (trel-video-mpv--process-start (emacs-pid))
      (dolist (name (ignore-errors
                      (directory-files base nil trel-video-mpv--ring-name-regexp t)))
        (let ((dir (expand-file-name name base))
              (pid (string-to-number (progn (string-match trel-video-mpv--ring-name-regexp name)
                                            (match-string 1 name))))
              (start (string-to-number (match-string 2 name))))
          (when (and (> start 0)
                     (not (eql pid (emacs-pid)))
                     ;; Not a link: `file-attributes' does not follow one.
                     (let ((attributes (file-attributes dir 'integer)))
                       (and (eq t (file-attribute-type attributes))
                            (eql (file-attribute-user-id attributes) (user-uid))))
                     (trel-video-mpv--ring-owner-gone-p pid start))
            (trel-video-mpv--remove-ring-directory dir)))))))

(defun trel-video-mpv--ring-bases ()
  "Return the directories to make a ring directory in, the one to try first first."
  (let ((bases (delq nil (list trel-video-mpv-ring-directory
                               ;; In memory where there is such a place: a frame file on a disk
                               ;; costs the kernel as much as the frame's conversion.
                               (getenv "XDG_RUNTIME_DIR")
                               (and (eq system-type 'gnu/linux) "/dev/shm")
                               temporary-file-directory))))
    (delete-dups
     (mapcar #'file-name-as-directory
             (mapcar #'expand-file-name
                     (cons (car bases) (seq-filter #'file-directory-p (cdr bases))))))))

(defun trel-video-mpv--ring-bytes (size)
  "Return the bytes a ring of frames of SIZE, a (W . H) cons, takes at most."
  (* 12 (+ trel-video-mpv--ring-frame-room (* 3 (car size) (cdr size)))))

(defun trel-video-mpv--ring-room-problem (base bytes)
  "Return why BASE has no room for BYTES more, or nil when it has or cannot tell."
  (let ((free (nth 2 (ignore-errors (file-system-info base)))))
    (when (and free (< free bytes))
      (format "%s has %d MB free, the frames take %d MB" (abbreviate-file-name base)
              (/ free 1000000) (ceiling bytes 1000000.0)))))

(defun trel-video-mpv--ring-tell (base why)
  "Say once that the ring files cannot go to BASE, because of WHY."
  (unless (member base trel-video-mpv--ring-bases-told)
    (push base trel-video-mpv--ring-bases-told)
    (message "trel-video-mpv: the frames cannot go to %s: %s"
             (abbreviate-file-name base) why)))

(defun trel-video-mpv--ring-make-directory (bytes)
  "Make a ring directory with room for BYTES; return its name, or nil.
Nil means no directory could be made.  The bases of
`trel-video-mpv--ring-bases' are tried in turn; one that fails is said
once."
  (cl-loop
   for base in (trel-video-mpv--ring-bases)
   thereis
   (let ((problem (trel-video-mpv--ring-room-problem base bytes)))
     (if problem
         (progn (trel-video-mpv--ring-tell base problem) nil)
       (condition-case err
           (progn
             (trel-video-mpv--sweep-rings base)
             (make-temp-file (expand-file-name (format "trel-video-mpv-%s-"
                                                       (trel-video-mpv--ring-owner))
                                               base)
                             t))
         (file-error (trel-video-mpv--ring-tell base (error-message-string err))
                     nil))))))

(defun trel-video-mpv--ring-start-for (d p size)
  "Start the ring of the display D of player P at SIZE; return nil if it fails."
  (let ((dir (trel-video-mpv--ring-make-directory (trel-video-mpv--ring-bytes size)))
        (type (trel-video-mpv--image-type)))
    (setf (trel-video-mpv--ring-display-dir d) dir
          (trel-video-mpv--ring-display-type d) type)
    (when (and dir
               (trel-video-mpv--ring-start (trel-video-mpv--player-handle p)
                                           (expand-file-name "frame" dir) type size
                                           trel-video-mpv-max-frame-rate))
      (setf (trel-video-mpv--ring-display-running d) t
            (trel-video-mpv--image-display-size d) size))))

(defun trel-video-mpv--fall-back-to-ppm (d p)
  "Have player P show its frames as PPM strings instead of through D, its ring."
  (let ((ppm (trel-video-mpv--ppm-display-make :path 'ppm)))
    ;; What is on the screen, and where, stays as it is.
    (setf (trel-video-mpv--display-overlay ppm) (trel-video-mpv--display-overlay d)
          (trel-video-mpv--display-window-overlays ppm) (trel-video-mpv--display-window-overlays d)
          (trel-video-mpv--display-box ppm) (trel-video-mpv--display-box d)
          (trel-video-mpv--display-placed ppm) (trel-video-mpv--display-placed d)
          (trel-video-mpv--display-showing ppm) (trel-video-mpv--display-showing d)
          (trel-video-mpv--display-stale ppm) (trel-video-mpv--display-stale d)
          (trel-video-mpv--display-frames ppm) (trel-video-mpv--display-frames d)
          (trel-video-mpv--image-display-shown ppm) (trel-video-mpv--image-display-shown d))
    (setf (trel-video-mpv--player-display p) ppm)
    (let ((dir (trel-video-mpv--ring-display-dir d)))
      (if (and dir (file-directory-p dir))
          (trel-video-mpv--remove-ring-directory dir)
        (unless trel-video-mpv--ring-memory-told
          (setq trel-video-mpv--ring-memory-told t)
          (message "trel-video-mpv: no directory can take the frames: \
they are rendered in memory instead, which costs more"))))))

(cl-defmethod trel-video-mpv--display-draw ((d trel-video-mpv--ring-display) p _window size)
  "Show the newest ring file of player P through D, wanted at SIZE (nil: none)."
  (let ((handle (trel-video-mpv--player-handle p)))
    (cond
     ((null size) (trel-video-mpv--display-hide d p))
     ((not (trel-video-mpv--ring-display-running d))
      (unless (trel-video-mpv--ring-start-for d p size)
        (trel-video-mpv--fall-back-to-ppm d p)))
     (t
      (when (trel-video-mpv--ring-display-held d)
        (trel-video-mpv--ring-hold handle nil)
        (setf (trel-video-mpv--ring-display-held d) nil))
      (unless (equal size (trel-video-mpv--image-display-size d))
        (trel-video-mpv--ring-resize handle size)
        (setf (trel-video-mpv--image-display-size d) size))
      (let ((file (trel-video-mpv--ring-take handle)))
        (when file
          (trel-video-mpv--show p (list 'image :type (trel-video-mpv--ring-display-type d)
                                        :file file)
                                size)))))))

(cl-defmethod trel-video-mpv--display-hide ((d trel-video-mpv--ring-display) p)
  "Have the ring of D, player P's display, render nothing: nobody sees it."
  (when (and (trel-video-mpv--ring-display-running d) (not (trel-video-mpv--ring-display-held d)))
    (trel-video-mpv--ring-hold (trel-video-mpv--player-handle p) t)
    (setf (trel-video-mpv--ring-display-held d) t)))

(cl-defmethod trel-video-mpv--display-clock-p ((d trel-video-mpv--ring-display) _p)
  "Return non-nil while the ring of D is held or has no frame on the screen."
  (or (trel-video-mpv--ring-display-held d) (cl-call-next-method)))

(cl-defmethod trel-video-mpv--display-release ((d trel-video-mpv--ring-display) _p)
  "Remove the directory of D's ring, once its player has stopped writing to it."
  (cl-call-next-method)
  (let ((dir (trel-video-mpv--ring-display-dir d)))
    (when (and dir (file-directory-p dir))
      (trel-video-mpv--remove-ring-directory dir))))

;;;; PPM strings

(cl-defmethod trel-video-mpv--display-draw ((d trel-video-mpv--ppm-display) p _window size)
  "Render and show a PPM frame of player P through D at SIZE when one is due."
  (let ((handle (trel-video-mpv--player-handle p)))
    (if (null size)
        (setf (trel-video-mpv--image-display-size d) nil)
      (when (or (trel-video-mpv--mpv-frame-ready-p handle)
                (not (equal size (trel-video-mpv--image-display-size d))))
        (let ((data (trel-video-mpv--mpv-render handle 'pbm (car size) (cdr size))))
          (when data
            (setf (trel-video-mpv--image-display-size d) size)
            (trel-video-mpv--show p (list 'image :type 'pbm :data data) size)))))))

(cl-defmethod trel-video-mpv--display-hide ((d trel-video-mpv--ppm-display) _p)
  "Nobody sees the picture: D renders nothing."
  (setf (trel-video-mpv--image-display-size d) nil))

(trel-video-mpv--register-display-path
 'ring (lambda () (image-type-available-p (trel-video-mpv--image-type)))
 (lambda () (trel-video-mpv--ring-display-make :path 'ring)))
(trel-video-mpv--register-display-path
 'ppm (lambda () (image-type-available-p 'pbm))
 (lambda () (trel-video-mpv--ppm-display-make :path 'ppm)))

(provide 'trel-video-mpv-image)
;;; trel-video-mpv-image.el ends here
