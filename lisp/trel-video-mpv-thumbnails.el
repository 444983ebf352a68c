;;; trel-video-mpv-thumbnails.el --- Pictures to seek a video by  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; M-x trel-video-mpv-thumbnails (c in a player buffer) shows a sheet of
;; small pictures spread evenly through a video; RET or mouse-1 on a
;; picture plays the video from there.  Run in a player buffer, it seeks
;; that player; in Dired it shows the sheet of the video file at point,
;; and RET starts playing it.
;;
;; The pictures come from a second player of the same file that nobody
;; sees: it stays paused, seeks from picture to picture and renders each
;; one small.  Its wake-ups drive it a step at a time, so Emacs is never kept
;; waiting and the pictures appear one by one, with the count in the
;; header line.  The player being watched is not touched.  The second
;; player is closed as soon as the last picture is in, or when the sheet's
;; buffer is killed.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-native)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)

(declare-function dired-get-file-for-visit "dired" ())
(declare-function image-flush "image.c" (image &optional frame))

(defgroup trel-video-mpv-thumbnails nil
  "Sheets of pictures to seek a video by."
  :group 'trel-video-mpv
  :prefix "trel-video-mpv-thumbnails-")

;;;; Options

(defcustom trel-video-mpv-thumbnails-count 24
  "How many pictures a sheet shows."
  :type 'integer
  :group 'trel-video-mpv-thumbnails)

(defcustom trel-video-mpv-thumbnails-width 192
  "Width of the pictures in pixels; their height follows the video's shape."
  :type 'integer
  :group 'trel-video-mpv-thumbnails)

(defcustom trel-video-mpv-thumbnails-options nil
  "Further libmpv options of the player that makes the pictures.
A list of (NAME . VALUE) pairs of strings, like `trel-video-mpv-options'."
  :type '(alist :key-type string :value-type string)
  :group 'trel-video-mpv-thumbnails)

(defcustom trel-video-mpv-thumbnails-timeout 20
  "Seconds to wait for one picture before giving it up."
  :type 'number
  :group 'trel-video-mpv-thumbnails)

(defface trel-video-mpv-thumbnails-pending '((t :background "grey50"))
  "Face of the place of a picture not made yet."
  :group 'trel-video-mpv-thumbnails)

(defface trel-video-mpv-thumbnails-time '((t :inherit shadow))
  "Face of the times under the pictures."
  :group 'trel-video-mpv-thumbnails)

;;;; The sheet

(cl-defstruct (trel-video-mpv-thumbnails--sheet
               (:constructor trel-video-mpv-thumbnails--make)
               (:copier nil))
  "A sheet of pictures of a video and the hidden player that makes them."
  source           ; file or URL of the video
  player           ; buffer of the player the pictures seek, or nil
  handle           ; the hidden player, nil once closed
  count            ; number of pictures wanted
  duration         ; length of the video in seconds
  size             ; (W . H) of a picture, once the video's shape is known
  times            ; vector: the time of each picture (the target, then the frame's own)
  targets          ; vector: the time each picture is wanted at
  images           ; vector: the image of each picture, nil until made, `failed' if not
  (next 0)         ; index of the picture being made
  queue            ; indices of the pictures left in this pass, the one being made first
  (pass 'keyframes) ; `keyframes' (quick, each picture at the keyframe before its time) or `exact'
  refine           ; indices of the keyframe pictures too far from their times, latest first
  state            ; `loading', `seeking', `restarted', `resting', `done' or `failed'
  started          ; when the seek of the picture being made was asked for
  seen-seek        ; the seek of the picture being made has begun
  frame            ; the last frame rendered since that seek began
  deadline         ; when to give up the picture being made
  timer
  wake             ; the pipe process through which the hidden player wakes Emacs, or nil
  message          ; what the header line says when the sheet stopped early
  columns)         ; pictures per row of the layout

(defvar-local trel-video-mpv-thumbnails--current nil
  "The sheet of this buffer.")

(defconst trel-video-mpv-thumbnails--gap 8
  "Pixels between two pictures.")

(defconst trel-video-mpv-thumbnails--wake-buffer " *trel-video-mpv thumbnails wake-up*"
  "The buffer of the pipes through which hidden players wake Emacs.")

(defconst trel-video-mpv-thumbnails--watch-interval 0.25
  "Seconds between two looks at a hidden player that wakes Emacs itself.
Its wake-ups drive the pictures; the look gives up on a picture that
takes too long.")

(defconst trel-video-mpv-thumbnails--poll-interval 0.01
  "Seconds between two looks at a hidden player that cannot wake Emacs.")

(defvar trel-video-mpv-thumbnails--rest 1.0
  "How long the exact pass rests after a picture while a video plays.
It is a share of the time that picture took: 1.0 leaves the player
being watched at least half the time of the core the pass decodes on.")

(defun trel-video-mpv-thumbnails--name (sheet)
  "Return the name of the video of SHEET: its URL, or its file name alone."
  (let ((source (trel-video-mpv-thumbnails--sheet-source sheet)))
    (trel-video-mpv--source-title source)))

(defun trel-video-mpv-thumbnails--close (sheet)
  "Close the hidden player of SHEET and stop its timer."
  (when (trel-video-mpv-thumbnails--sheet-timer sheet)
    (cancel-timer (trel-video-mpv-thumbnails--sheet-timer sheet))
    (setf (trel-video-mpv-thumbnails--sheet-timer sheet) nil))
  (let ((handle (trel-video-mpv-thumbnails--sheet-handle sheet)))
    (when handle
      (setf (trel-video-mpv-thumbnails--sheet-handle sheet) nil)
      (trel-video-mpv--mpv-destroy handle)))
  ;; Only once the player can no longer write to it.
  (let ((wake (trel-video-mpv-thumbnails--sheet-wake sheet)))
    (when wake
      (setf (trel-video-mpv-thumbnails--sheet-wake sheet) nil)
      (delete-process wake)
      (let ((buffer (get-buffer trel-video-mpv-thumbnails--wake-buffer)))
        (when (and buffer (null (get-buffer-process buffer)))
          (kill-buffer buffer))))))

(defun trel-video-mpv-thumbnails--kill-buffer ()
  "Close the hidden player of the sheet being killed and forget its pictures."
  (let ((sheet trel-video-mpv-thumbnails--current))
    (when sheet
      (trel-video-mpv-thumbnails--close sheet)
      (when (fboundp 'image-flush)
        (seq-doseq (image (trel-video-mpv-thumbnails--sheet-images sheet))
          (when (consp image)
            (image-flush image t)))))))

;;;; Making the pictures

;; The sheet is made in two passes.  The first takes each picture at the keyframe before its
;; time, which costs one decoded frame or two, so that the whole sheet is there about as soon
;; as a thumbnailer would have it; the second seeks exactly, decoding from that keyframe on,
;; the pictures whose keyframe was far from their time, and puts each in place of its
;; stand-in.  The hidden player wakes Emacs through a pipe when it has sought or has a
;; frame, so that each step is taken as soon as it can be rather than at a timer's tick.

(defun trel-video-mpv-thumbnails--start (sheet)
  "Open the hidden player of SHEET and start making its pictures."
  ;; One decoding thread leaves the other cores to the player being watched; on two cores
  ;; it also makes the pictures sooner than libmpv's default of one thread per core.
  (let ((handle (trel-video-mpv--mpv-create
                 (append '(("ao" . "null") ("aid" . "no") ("sid" . "no") ("autoload-files" . "no")
                           ("resume-playback" . "no")
                           ("pause" . "yes") ("hwdec" . "no") ("cache" . "no")
                           ("vd-lavc-threads" . "1"))
                         (trel-video-mpv--frame-options)
                         trel-video-mpv-thumbnails-options))))
    (unless handle
      (user-error "No player could be made for the pictures: libmpv refused"))
    (setf (trel-video-mpv-thumbnails--sheet-handle sheet) handle
          (trel-video-mpv-thumbnails--sheet-state sheet) 'loading
          (trel-video-mpv-thumbnails--sheet-deadline sheet)
          (+ (float-time) trel-video-mpv-thumbnails-timeout))
    (let ((r (trel-video-mpv--mpv-command
              handle (list "loadfile" (trel-video-mpv-thumbnails--sheet-source sheet)))))
      (when (consp r)
        (trel-video-mpv-thumbnails--close sheet)
        (user-error "Cannot open %s: %s" (trel-video-mpv-thumbnails--sheet-source sheet)
                    (cdr r))))
    (trel-video-mpv-thumbnails--wire sheet (current-buffer))))

(defun trel-video-mpv-thumbnails--wire (sheet buffer)
  "Drive the pictures of SHEET, in BUFFER, from its hidden player's wake-ups.
A player that cannot wake Emacs is looked at every
`trel-video-mpv-thumbnails--poll-interval' seconds instead."
  (let* ((proc (let ((process-adaptive-read-buffering nil))
                 ;; Adaptive buffering would hold each one-byte wake-up back by up to 50 ms.
                 (make-pipe-process :name "trel-video-mpv-thumbnails" :noquery t :coding 'binary
                                    :buffer trel-video-mpv-thumbnails--wake-buffer
                                    :filter (lambda (_proc _bytes)
                                              (trel-video-mpv-thumbnails--tick buffer)))))
         (kind (trel-video-mpv--mpv-notify (trel-video-mpv-thumbnails--sheet-handle sheet)
                                           proc nil)))
    (if (eq kind t)
        (setf (trel-video-mpv-thumbnails--sheet-wake sheet) proc)
      ;; Frames alone would wake it: the events that end a seek must be looked for.
      (setf (trel-video-mpv-thumbnails--sheet-wake sheet) (and kind proc))
      (unless kind
        (delete-process proc)))
    (let ((interval (if (eq kind t)
                        trel-video-mpv-thumbnails--watch-interval
                      trel-video-mpv-thumbnails--poll-interval)))
      (setf (trel-video-mpv-thumbnails--sheet-timer sheet)
            (run-at-time 0 interval #'trel-video-mpv-thumbnails--tick buffer)))))

(defun trel-video-mpv-thumbnails--tick (buffer)
  "Take the next step towards the pictures of the sheet in BUFFER."
  ;; Killing the buffer stops the timer: a dead buffer here is one already on its way out.
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let ((sheet trel-video-mpv-thumbnails--current))
        (when (and sheet (trel-video-mpv-thumbnails--sheet-handle sheet))
          (condition-case err
              (trel-video-mpv-thumbnails--step sheet)
            (error
             (trel-video-mpv-thumbnails--stop sheet (error-message-string err)))))))))

(defun trel-video-mpv-thumbnails--stop (sheet why)
  "Stop making the pictures of SHEET, saying WHY in its header line."
  (setf (trel-video-mpv-thumbnails--sheet-state sheet) 'failed
        (trel-video-mpv-thumbnails--sheet-message sheet) why)
  (trel-video-mpv-thumbnails--close sheet)
  (force-mode-line-update)
  (message "%s" why))

(defun trel-video-mpv-thumbnails--step (sheet)
  "Read the events of SHEET's hidden player and go on with its pictures."
  (let* ((handle (trel-video-mpv-thumbnails--sheet-handle sheet))
         (events (and handle (trel-video-mpv--mpv-events handle))))
    (when handle
      (dolist (event events)
        (pcase (plist-get event :event)
          ('file-loaded
           (when (equal (trel-video-mpv--mpv-get handle "vid" 'string) "no")
             (error "%s has no pictures: it has no video" (trel-video-mpv-thumbnails--name sheet))))
          ('end-file
           (when (eq (plist-get event :reason) 'error)
             ;; Sound is off in this player: with nothing to play, there was no video.
             (if (equal (plist-get event :error) "no audio or video data played")
                 (error "%s has no pictures: it has no video"
                        (trel-video-mpv-thumbnails--name sheet))
               (error "%s cannot be played: %s"
                      (trel-video-mpv-thumbnails--name sheet) (plist-get event :error)))))
          ('seek
           (setf (trel-video-mpv-thumbnails--sheet-seen-seek sheet) t))
          ('playback-restart
           (pcase (trel-video-mpv-thumbnails--sheet-state sheet)
             ('loading (trel-video-mpv-thumbnails--loaded sheet))
             ('seeking
              (when (trel-video-mpv-thumbnails--sheet-seen-seek sheet)
                (setf (trel-video-mpv-thumbnails--sheet-state sheet) 'restarted)))))))
      ;; libmpv holds the sought frame back until it has been rendered (or for a
      ;; fifth of a second): each frame is rendered as soon as it is there.
      (when (trel-video-mpv--mpv-frame-ready-p handle)
        (let ((frame (trel-video-mpv-thumbnails--render sheet)))
          (when (trel-video-mpv-thumbnails--sheet-seen-seek sheet)
            (setf (trel-video-mpv-thumbnails--sheet-frame sheet) frame))))
      (when (eq (trel-video-mpv-thumbnails--sheet-state sheet) 'restarted)
        (trel-video-mpv-thumbnails--take sheet))
      (when (and (memq (trel-video-mpv-thumbnails--sheet-state sheet) '(loading seeking))
                 (> (float-time) (trel-video-mpv-thumbnails--sheet-deadline sheet)))
        (pcase (trel-video-mpv-thumbnails--sheet-state sheet)
          ('loading
           (error "%s did not open in %s seconds"
                  (trel-video-mpv-thumbnails--name sheet)
                  trel-video-mpv-thumbnails-timeout))
          ;; An exact picture that does not come leaves its keyframe picture in place.
          (_ (unless (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact)
               (trel-video-mpv-thumbnails--put sheet 'failed))
             (trel-video-mpv-thumbnails--next sheet)))))))

(defun trel-video-mpv-thumbnails--render (sheet)
  "Render the hidden player's frame of SHEET at the pictures' size, or return nil."
  (let ((size (trel-video-mpv-thumbnails--sheet-size sheet))
        (handle (trel-video-mpv-thumbnails--sheet-handle sheet)))
    (cond ((null size)
           ;; Before the layout: the frame is only let go, at next to no cost.
           (trel-video-mpv--mpv-render handle 'pbm 16 16)
           nil)
          (t (trel-video-mpv--mpv-render handle (trel-video-mpv--image-type)
                                         (car size) (cdr size))))))

(defun trel-video-mpv-thumbnails--loaded (sheet)
  "Lay out SHEET once its video is open, and seek to the first picture."
  (let* ((handle (trel-video-mpv-thumbnails--sheet-handle sheet))
         (duration (trel-video-mpv--mpv-get handle "duration" 'float))
         (w (trel-video-mpv--mpv-get handle "dwidth" 'int))
         (h (trel-video-mpv--mpv-get handle "dheight" 'int))
         (n (trel-video-mpv-thumbnails--sheet-count sheet)))
    (unless (and w h (> w 0) (> h 0))
      (error "%s has no pictures: it has no video" (trel-video-mpv-thumbnails--name sheet)))
    (unless (and duration (> duration 0))
      (error "%s has no known length to spread pictures over"
             (trel-video-mpv-thumbnails--name sheet)))
    (setf (trel-video-mpv-thumbnails--sheet-duration sheet) duration)
    (let ((pw (max 16 (min 1024 trel-video-mpv-thumbnails-width))))
      (setf (trel-video-mpv-thumbnails--sheet-size sheet)
            (cons pw (max 1 (round (* pw (/ (float h) w)))))))
    ;; The middle of each of N equal parts: neither the black first frame nor the last.
    (let ((targets (apply #'vector (mapcar (lambda (i) (/ (* duration (+ i 0.5)) n))
                                           (number-sequence 0 (1- n))))))
      (setf (trel-video-mpv-thumbnails--sheet-targets sheet) targets
            (trel-video-mpv-thumbnails--sheet-times sheet) (copy-sequence targets)
            (trel-video-mpv-thumbnails--sheet-images sheet) (make-vector n nil)
            (trel-video-mpv-thumbnails--sheet-pass sheet) 'keyframes
            (trel-video-mpv-thumbnails--sheet-queue sheet) (number-sequence 0 (1- n))
            (trel-video-mpv-thumbnails--sheet-next sheet) 0))
    (trel-video-mpv-thumbnails--layout sheet)
    (trel-video-mpv-thumbnails--seek sheet)))

(defun trel-video-mpv-thumbnails--seek (sheet)
  "Seek the hidden player of SHEET to its next picture."
  (let* ((i (trel-video-mpv-thumbnails--sheet-next sheet))
         (r (trel-video-mpv--mpv-command
             (trel-video-mpv-thumbnails--sheet-handle sheet)
             (list "seek" (number-to-string
                           (aref (trel-video-mpv-thumbnails--sheet-targets sheet) i))
                   (if (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact)
                       "absolute+exact"
                     "absolute+keyframes")))))
    (when (consp r)
      (error "seek: %s" (cdr r)))
    (setf (trel-video-mpv-thumbnails--sheet-state sheet) 'seeking
          (trel-video-mpv-thumbnails--sheet-started sheet) (float-time)
          (trel-video-mpv-thumbnails--sheet-seen-seek sheet) nil
          (trel-video-mpv-thumbnails--sheet-frame sheet) nil
          (trel-video-mpv-thumbnails--sheet-deadline sheet)
          (+ (float-time) trel-video-mpv-thumbnails-timeout))))

(defun trel-video-mpv-thumbnails--take (sheet)
  "Keep the frame the hidden player of SHEET has sought to, and go on."
  (let* ((i (trel-video-mpv-thumbnails--sheet-next sheet))
         (target (aref (trel-video-mpv-thumbnails--sheet-targets sheet) i))
         (spacing (/ (trel-video-mpv-thumbnails--sheet-duration sheet)
                     (length (trel-video-mpv-thumbnails--sheet-targets sheet))))
         (pos (trel-video-mpv--mpv-get
               (trel-video-mpv-thumbnails--sheet-handle sheet) "time-pos" 'float))
         (frame (trel-video-mpv-thumbnails--sheet-frame sheet))
         (old (aref (trel-video-mpv-thumbnails--sheet-images sheet) i)))
    (cond
     ((null frame)
      ;; The sought frame had been rendered before the seek was seen to begin.
      (setf (trel-video-mpv-thumbnails--sheet-frame sheet)
            (trel-video-mpv-thumbnails--render sheet))
      (unless (trel-video-mpv-thumbnails--sheet-frame sheet)
        (unless (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact)
          (trel-video-mpv-thumbnails--put sheet 'failed))
        (trel-video-mpv-thumbnails--next sheet)))
     (t
      (when pos
        (aset (trel-video-mpv-thumbnails--sheet-times sheet) i pos))
      ;; A keyframe far from the time, as in a video with few keyframes, stands in for the
      ;; picture until the second pass has sought it exactly.
      (when (and (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'keyframes)
                 (or (null pos) (> (abs (- pos target)) (/ spacing 4))))
        (push i (trel-video-mpv-thumbnails--sheet-refine sheet)))
      (when (and (consp old) (fboundp 'image-flush))
        (image-flush old t))
      (trel-video-mpv-thumbnails--put
       sheet (list 'image :type (trel-video-mpv--image-type) :data frame
                   :scale 1 :margin 2 :trel-video-mpv-picture i))
      (trel-video-mpv-thumbnails--next sheet)))))

(defun trel-video-mpv-thumbnails--next (sheet)
  "Go on to the next picture of SHEET, or close its hidden player after the last."
  (let ((queue (cdr (trel-video-mpv-thumbnails--sheet-queue sheet)))
        (exact (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact)))
    (when (and (null queue) (not exact)
               (trel-video-mpv-thumbnails--sheet-refine sheet))
      (setq queue (reverse (trel-video-mpv-thumbnails--sheet-refine sheet)))
      (setf (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact
            (trel-video-mpv-thumbnails--sheet-refine sheet) nil))
    (setf (trel-video-mpv-thumbnails--sheet-queue sheet) queue)
    (cond
     ((null queue)
      (setf (trel-video-mpv-thumbnails--sheet-state sheet) 'done)
      (trel-video-mpv-thumbnails--close sheet))
     ;; An exact picture can take a core for most of a second, which a video being watched
     ;; on a machine of two cores would miss: while one plays, the pass rests as long again.
     ((and exact (> trel-video-mpv-thumbnails--rest 0)
           (seq-some #'trel-video-mpv--playing-p trel-video-mpv--players))
      (setf (trel-video-mpv-thumbnails--sheet-next sheet) (car queue)
            (trel-video-mpv-thumbnails--sheet-state sheet) 'resting)
      (let ((buffer (current-buffer)))
        (run-at-time (* trel-video-mpv-thumbnails--rest
                        (- (float-time) (trel-video-mpv-thumbnails--sheet-started sheet)))
                     nil
                     (lambda ()
                       (when (and (buffer-live-p buffer)
                                  (trel-video-mpv-thumbnails--sheet-handle sheet)
                                  (eq (trel-video-mpv-thumbnails--sheet-state sheet) 'resting))
                         (with-current-buffer buffer
                           (condition-case err
                               (trel-video-mpv-thumbnails--seek sheet)
                             (error (trel-video-mpv-thumbnails--stop
                                     sheet (error-message-string err))))))))))
     (t
      (setf (trel-video-mpv-thumbnails--sheet-next sheet) (car queue))
      (trel-video-mpv-thumbnails--seek sheet))))
  (force-mode-line-update))

;;;; Showing the pictures

(defun trel-video-mpv-thumbnails--display (sheet i)
  "Return what the place of picture I of SHEET displays."
  (let ((image (aref (trel-video-mpv-thumbnails--sheet-images sheet) i))
        (size (trel-video-mpv-thumbnails--sheet-size sheet)))
    (if (consp image)
        image
      `(space :width (,(+ 4 (car size))) :height (,(+ 4 (cdr size)))))))

(defun trel-video-mpv-thumbnails--columns (sheet)
  "Return how many pictures of SHEET fit side by side in its window."
  (let ((window (get-buffer-window (current-buffer) t))
        (w (+ 4 (car (trel-video-mpv-thumbnails--sheet-size sheet)))))
    (max 1 (if (and window (display-images-p (window-frame window)))
               (/ (+ (window-body-width window t) trel-video-mpv-thumbnails--gap)
                  (+ w trel-video-mpv-thumbnails--gap))
             4))))

(defun trel-video-mpv-thumbnails--layout (sheet)
  "Lay the places of SHEET's pictures out in rows that fit its window."
  (let* ((inhibit-read-only t)
         (n (length (trel-video-mpv-thumbnails--sheet-times sheet)))
         (columns (trel-video-mpv-thumbnails--columns sheet))
         (step (+ 4 (car (trel-video-mpv-thumbnails--sheet-size sheet))
                  trel-video-mpv-thumbnails--gap))
         (at (get-text-property (point) 'trel-video-mpv-picture)))
    (setf (trel-video-mpv-thumbnails--sheet-columns sheet) columns)
    (erase-buffer)
    (dotimes (row (ceiling n (float columns)))
      (let ((first (* row columns))
            (last (min n (* (1+ row) columns))))
        (cl-loop for i from first below last do
                 (unless (= i first)
                   (insert (propertize " " 'display
                                       `(space :width (,trel-video-mpv-thumbnails--gap)))))
                 (insert (propertize "*" 'display (trel-video-mpv-thumbnails--display sheet i)
                                     'face 'trel-video-mpv-thumbnails-pending
                                     'trel-video-mpv-picture i 'trel-video-mpv-picture-image t
                                     'mouse-face 'highlight 'pointer 'hand
                                     'help-echo "mouse-1: play the video from here")))
        (insert "\n")
        (cl-loop for i from first below last do
                 (insert (propertize " " 'display `(space :align-to (,(* (- i first) step)))
                                     'trel-video-mpv-picture i)
                         (propertize (trel-video-mpv-thumbnails--label sheet i)
                                     'face 'trel-video-mpv-thumbnails-time
                                     'trel-video-mpv-picture i 'trel-video-mpv-picture-label t)))
        (insert "\n\n")))
    (goto-char (or (and at (trel-video-mpv-thumbnails--place at)) (point-min)))
    (set-buffer-modified-p nil)))

(defun trel-video-mpv-thumbnails--label (sheet i)
  "Return the time label of picture I of SHEET.
It shows tenths of a second where a neighbour falls in the same second,
so that no two pictures of a short video seem to be of one time."
  (let* ((times (trel-video-mpv-thumbnails--sheet-times sheet))
         (time (aref times i))
         (same-second (lambda (j)
                        (and (>= j 0) (< j (length times)) (numberp (aref times j))
                             (= (floor (aref times j)) (floor time))))))
    (if (or (funcall same-second (1- i)) (funcall same-second (1+ i)))
        (format "%s.%d" (trel-video-mpv--time time) (% (floor (* time 10)) 10))
      (trel-video-mpv--time time))))

(defun trel-video-mpv-thumbnails--place (i &optional label)
  "Return the position of picture I, or of its time label when LABEL is non-nil."
  (let ((prop (if label 'trel-video-mpv-picture-label 'trel-video-mpv-picture-image))
        (pos (point-min))
        (found nil))
    (while (and (not found) (setq pos (text-property-any pos (point-max) prop t)))
      (if (eql (get-text-property pos 'trel-video-mpv-picture) i)
          (setq found pos)
        (setq pos (or (next-single-property-change pos prop) (point-max)))))
    found))

(defun trel-video-mpv-thumbnails--put (sheet image)
  "Put IMAGE in place of the next picture of SHEET.
IMAGE is `failed' when the picture could not be made."
  (let* ((i (trel-video-mpv-thumbnails--sheet-next sheet))
         (inhibit-read-only t)
         (modified (buffer-modified-p)))
    (aset (trel-video-mpv-thumbnails--sheet-images sheet) i image)
    (let ((pos (trel-video-mpv-thumbnails--place i)))
      (when pos
        (put-text-property pos (1+ pos) 'display (trel-video-mpv-thumbnails--display sheet i))))
    (let ((pos (trel-video-mpv-thumbnails--place i t)))
      (when pos
        (let ((end (next-single-property-change pos 'trel-video-mpv-picture-label nil
                                                (point-max))))
          (save-excursion
            (goto-char pos)
            (delete-region pos end)
            (insert (propertize (if (eq image 'failed)
                                    "no picture"
                                  (trel-video-mpv-thumbnails--label sheet i))
                                'face 'trel-video-mpv-thumbnails-time
                                'trel-video-mpv-picture i 'trel-video-mpv-picture-label t))))))
    (set-buffer-modified-p modified)))

(defun trel-video-mpv-thumbnails--refit (window)
  "Lay the sheet of WINDOW out again when fewer or more pictures fit in a row."
  (with-current-buffer (window-buffer window)
    (let ((sheet trel-video-mpv-thumbnails--current))
      (when (and sheet (trel-video-mpv-thumbnails--sheet-times sheet)
                 (not (eql (trel-video-mpv-thumbnails--columns sheet)
                           (trel-video-mpv-thumbnails--sheet-columns sheet))))
        (trel-video-mpv-thumbnails--layout sheet)))))

(defun trel-video-mpv-thumbnails--header-line ()
  "Return the header line of the current sheet."
  (let* ((sheet trel-video-mpv-thumbnails--current)
         (times (trel-video-mpv-thumbnails--sheet-times sheet))
         (made (seq-count #'identity (or (trel-video-mpv-thumbnails--sheet-images sheet) []))))
    (concat " "
            (pcase (trel-video-mpv-thumbnails--sheet-state sheet)
              ('loading (concat (trel-video-mpv-thumbnails--name sheet) "  opening the video..."))
              ('failed (trel-video-mpv-thumbnails--sheet-message sheet))
              ('done (format "%s  %d pictures; RET plays from the one at point"
                             (trel-video-mpv-thumbnails--name sheet) made))
              ((guard (eq (trel-video-mpv-thumbnails--sheet-pass sheet) 'exact))
               (format "%s  %d pictures; seeking the exact frames: %d to go"
                       (trel-video-mpv-thumbnails--name sheet) made
                       (length (trel-video-mpv-thumbnails--sheet-queue sheet))))
              (_ (format "%s  making pictures: %d of %d"
                         (trel-video-mpv-thumbnails--name sheet) made (length times)))))))

(defvar trel-video-mpv-thumbnails-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'trel-video-mpv-thumbnails-play)
    (define-key map [mouse-1] #'trel-video-mpv-thumbnails-mouse-play)
    (define-key map "n" #'trel-video-mpv-thumbnails-next)
    (define-key map "p" #'trel-video-mpv-thumbnails-previous)
    (define-key map (kbd "<right>") #'trel-video-mpv-thumbnails-next)
    (define-key map (kbd "<left>") #'trel-video-mpv-thumbnails-previous)
    (define-key map (kbd "TAB") #'trel-video-mpv-thumbnails-next)
    (define-key map (kbd "<backtab>") #'trel-video-mpv-thumbnails-previous)
    map)
  "Keys of `trel-video-mpv-thumbnails-mode'.")

(define-derived-mode trel-video-mpv-thumbnails-mode special-mode "Pictures"
  "Major mode of a sheet of pictures spread through a video.
\\<trel-video-mpv-thumbnails-mode-map>
\\[trel-video-mpv-thumbnails-play] on a picture, or a click on it, plays
the video from its time.

\\{trel-video-mpv-thumbnails-mode-map}"
  :group 'trel-video-mpv-thumbnails
  (setq-local truncate-lines t
              show-trailing-whitespace nil
              header-line-format '(:eval (trel-video-mpv-thumbnails--header-line)))
  (add-hook 'kill-buffer-hook #'trel-video-mpv-thumbnails--kill-buffer nil t)
  (add-hook 'window-size-change-functions #'trel-video-mpv-thumbnails--refit nil t))

;;;; Commands

(defun trel-video-mpv-thumbnails--read-source ()
  "Return the video to make a sheet of, and the buffer that plays it, as a cons."
  (cond ((and (derived-mode-p 'trel-video-mpv-mode) trel-video-mpv--current)
         (cons (or (trel-video-mpv-get "path" 'string)
                   (user-error "This player has no video yet"))
               (current-buffer)))
        ((derived-mode-p 'dired-mode) (list (dired-get-file-for-visit)))
        (t (list (read-file-name "Pictures of video: " nil nil t)))))

;;;###autoload
(defun trel-video-mpv-thumbnails (source &optional player count)
  "Show COUNT pictures spread through the video SOURCE; return their buffer.
PLAYER is the buffer of a player that plays SOURCE, or nil.  RET on a
picture seeks PLAYER to the picture's time, or plays SOURCE from
there in a new player buffer when PLAYER is nil or gone.
Interactively, in a player buffer show its video and seek it; in
Dired show the file at point; elsewhere read a file name.  A
numeric prefix argument is COUNT, else `trel-video-mpv-thumbnails-count'."
  (interactive (let ((it (trel-video-mpv-thumbnails--read-source)))
                 (list (car it) (cdr it)
                       (and current-prefix-arg (prefix-numeric-value current-prefix-arg)))))
  (unless (trel-video-mpv--url-p source)
    (setq source (expand-file-name source))
    (unless (file-exists-p source)
      (user-error "No such file: %s" source)))
  ;; A batch session makes the pictures all the same, for scripts and tests.
  (unless (or noninteractive (display-images-p))
    (user-error "This frame cannot show images: the pictures would not be seen"))
  (trel-video-mpv--require-native)
  (let* ((count (max 1 (min 400 (or count trel-video-mpv-thumbnails-count))))
         (buffer (generate-new-buffer
                  (format "*Pictures: %s*" (trel-video-mpv--source-title source))))
         (sheet (trel-video-mpv-thumbnails--make :source source :player player :count count)))
    (with-current-buffer buffer
      (trel-video-mpv-thumbnails-mode)
      (setq trel-video-mpv-thumbnails--current sheet)
      (unless (trel-video-mpv--url-p source)
        (setq default-directory (file-name-directory source)))
      (condition-case err
          (trel-video-mpv-thumbnails--start sheet)
        ((error quit)
         (kill-buffer buffer)
         (signal (car err) (cdr err)))))
    (if player
        ;; The player draws only while it is shown: the sheet goes below it.
        (let ((window (display-buffer buffer '((display-buffer-reuse-window
                                                display-buffer-below-selected)
                                               (inhibit-same-window . t)
                                               (window-height . 0.35)))))
          (when window
            (select-window window)))
      (pop-to-buffer buffer))
    buffer))

(defun trel-video-mpv-thumbnails--picture-at (&optional pos)
  "Return the index of the picture at POS or point, or signal an error."
  (or (get-text-property (or pos (point)) 'trel-video-mpv-picture)
      (user-error "No picture here")))

(defun trel-video-mpv-thumbnails-play (&optional pos)
  "Play the video from the time of the picture at POS or point; return its buffer."
  (interactive)
  (let* ((sheet trel-video-mpv-thumbnails--current)
         (i (trel-video-mpv-thumbnails--picture-at pos))
         (time (aref (trel-video-mpv-thumbnails--sheet-times sheet) i))
         (player (trel-video-mpv-thumbnails--sheet-player sheet)))
    (if (and (buffer-live-p player) (buffer-local-value 'trel-video-mpv--current player))
        (progn
          (with-current-buffer player
            (trel-video-mpv-command "seek" (number-to-string time) "absolute"))
          (unless (get-buffer-window player 'visible)
            (display-buffer player '(nil (inhibit-same-window . t)))))
      (setq player (trel-video-mpv-thumbnails--play-from
                    (trel-video-mpv-thumbnails--sheet-source sheet) time))
      (setf (trel-video-mpv-thumbnails--sheet-player sheet) player))
    player))

(defun trel-video-mpv-thumbnails--play-from (source time)
  "Play SOURCE from TIME seconds in a new player buffer beside this one.
Return the new buffer."
  (let* ((here (selected-window))
         (buffer (save-window-excursion (trel-video-mpv-play source time))))
    (display-buffer buffer '((display-buffer-reuse-window display-buffer-pop-up-window)
                             (inhibit-same-window . t)))
    (select-window here)
    buffer))

(defun trel-video-mpv-thumbnails-mouse-play (event)
  "Play the video from the time of the picture clicked on in EVENT."
  (interactive "e")
  (let ((posn (event-start event)))
    (with-selected-window (posn-window posn)
      (goto-char (posn-point posn))
      (trel-video-mpv-thumbnails-play))))

(defun trel-video-mpv-thumbnails-next (&optional n)
  "Move to the next picture, or N pictures on."
  (interactive "p")
  (let* ((sheet trel-video-mpv-thumbnails--current)
         (count (length (trel-video-mpv-thumbnails--sheet-times sheet)))
         (i (get-text-property (point) 'trel-video-mpv-picture))
         (to (if i (+ i (or n 1)) 0)))
    (when (> count 0)
      (goto-char (trel-video-mpv-thumbnails--place (max 0 (min (1- count) to)))))))

(defun trel-video-mpv-thumbnails-previous (&optional n)
  "Move to the previous picture, or N pictures back."
  (interactive "p")
  (trel-video-mpv-thumbnails-next (- (or n 1))))

(provide 'trel-video-mpv-thumbnails)
;;; trel-video-mpv-thumbnails.el ends here
