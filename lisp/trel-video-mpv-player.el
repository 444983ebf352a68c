;;; trel-video-mpv-player.el --- A video player: its libmpv player, state and events  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A player is the libmpv player of a buffer, with the state of the file
;; it plays and the display that puts its picture on the screen.  This
;; file makes and closes players, has them wake Emacs through a pipe when
;; something happens to them (a timer looks at those that cannot, and
;; reads the position of those that play without showing frames), runs
;; their events, reads their state, remembers where each file was left,
;; and runs the hooks other packages follow a player by.  The public API
;; is `trel-video-mpv-command', `trel-video-mpv-get', `trel-video-mpv-set'
;; and `trel-video-mpv-frames-shown'.
;;
;; It uses trel-video-mpv-util, trel-video-mpv-native, trel-video-mpv-sources
;; and the display interface, trel-video-mpv-display.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-native)
(require 'trel-video-mpv-sources)
(require 'trel-video-mpv-display)

;;;; Options

(defcustom trel-video-mpv-options nil
  "Further libmpv options of new players, as (NAME . VALUE) pairs of strings.
For example ((\"ao\" . \"null\")) plays without sound, and
\((\"keep-open\" . \"no\")) unloads a file when it ends instead of
keeping it open at its last frame."
  :group 'trel-video-mpv
  :type '(alist :key-type string :value-type string))

(defcustom trel-video-mpv-max-video-size 4096
  "Largest width and height, in pixels, of the video that players show.
A video larger than this either way is scaled down, keeping its
shape, as soon as libmpv has decoded each frame: frames far larger
than any screen would otherwise hold Emacs up for seconds and take
gigabytes of memory on their way to the screen.  Smaller videos are
not touched.  nil means no limit.  A \"vf\" of your own in
`trel-video-mpv-options' replaces the filter that scales them."
  :group 'trel-video-mpv
  :type '(choice (const :tag "No limit" nil) (integer :tag "Pixels")))

(defcustom trel-video-mpv-poll-interval 0.01
  "Seconds between two looks at a player that cannot wake Emacs itself.
Players normally wake Emacs when they have events or a new frame, and
are not polled; this applies where the module cannot do that."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-refresh-interval 0.5
  "Seconds between two readings of the state of a player that shows no frames.
A playing player whose picture is hidden, or that plays sound only, has
its position and state read this often; one that shows frames has them
read with its frames, and a paused or ended one only when something
happens to it."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-resume t
  "Non-nil means remember where each file was left and start there next time.
The position is saved when the player's buffer is killed, also when
Emacs exits, and when the player moves to another playlist entry by
a command; a file watched to its end starts from its beginning.
The positions are libmpv's watch-later files, kept in
`trel-video-mpv-resume-directory'."
  :group 'trel-video-mpv
  :type 'boolean)

(defcustom trel-video-mpv-resume-directory nil
  "Directory of the remembered positions; nil for one in `user-emacs-directory'."
  :group 'trel-video-mpv
  :type '(choice (const :tag "trel-video-mpv/watch-later in user-emacs-directory" nil)
                 directory))

(defcustom trel-video-mpv-resume-options "aid,vid,sid,sub-visibility"
  "What libmpv remembers with the position: a comma-separated list of properties.
The tracks chosen by default; pause, speed and volume are left out, so
that a file played again plays at once, as loud as the others."
  :group 'trel-video-mpv
  :type 'string)

(defcustom trel-video-mpv-early-end-margin 1.5
  "Seconds before its duration at which a file that ends is said to end early.
Such a file is usually cut short or damaged: the header line and a
message say so."
  :group 'trel-video-mpv
  :type 'number)

;;;; Options of the commands

(defcustom trel-video-mpv-seek-step 5
  "Seconds that <left> and <right> seek."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-long-seek-step 60
  "Seconds that <up> and <down> seek."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-wheel-seek-step 10
  "Seconds that the mouse wheel seeks, up forward and down backward."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-speed-step 1.1
  "Factor by which ] raises and [ lowers the playback speed."
  :group 'trel-video-mpv
  :type 'number)

(defcustom trel-video-mpv-volume-step 2
  "Percent by which 0 raises and 9 lowers the volume."
  :group 'trel-video-mpv
  :type 'number)

;;;; Hooks

(defcustom trel-video-mpv-file-loaded-functions nil
  "Functions called when a player has loaded its file.
Each is called with the player buffer, which is current."
  :group 'trel-video-mpv
  :type 'hook)

(defcustom trel-video-mpv-end-file-functions nil
  "Functions called when a player's file has ended.
Each is called with the player buffer, which is current, a REASON and
an ERROR.  REASON is one of the symbols `eof' (the end was reached,
also when the file stays open at its last frame), `stop', `quit',
`error', `redirect' and `other'.  ERROR is libmpv's message when
REASON is `error', else nil."
  :group 'trel-video-mpv
  :type 'hook)

(defcustom trel-video-mpv-event-functions nil
  "Functions called with the player buffer and each playback event.
The event is a property list such as (:event file-loaded) or
\(:event end-file :reason eof :error nil); the buffer is current."
  :group 'trel-video-mpv
  :type 'hook)

(defvar trel-video-mpv-playlist-changed-functions nil
  "Functions called with a player buffer whose playlist may have changed.
An entry was added or removed, or another entry plays.")

;;;; The records

(cl-defstruct (trel-video-mpv--state
               (:constructor trel-video-mpv--state-make)
               (:copier trel-video-mpv--state-copy))
  "What a player's file is and does, as the header line and the commands show it.
A new record replaces it when a file starts; the header line is drawn
again when the record, the position to the second, has changed."
  title position duration paused (speed 1.0) volume muted
  eof idle
  eof-reported         ; the end of the file has been told to the end hooks
  no-video             ; the file has no picture to show
  artist               ; the file's artist, for the text that stands for a missing picture
  failed               ; libmpv's message when the file could not be played
  ended-early          ; the file ended well before its duration
  live                 ; the duration is not known: it grows as the file plays
  first-duration       ; the first duration read of the file, to see it grow
  chapter chapters     ; the current chapter's index and the file's chapter list
  (chapter-width 0)    ; columns of the longest chapter title
  playlist-pos playlist-count
  ab-a ab-b loop-file  ; the A-B loop's points (nil when unset) and the loop-file value
  video-size)          ; (W . H) of the video, nil until known

(cl-defstruct (trel-video-mpv--player
               (:constructor trel-video-mpv--player-make)
               (:copier nil))
  "A playing video: its libmpv player, its buffer and the state of its file."
  handle buffer source
  display              ; how its picture reaches the screen, a `trel-video-mpv--display'
  state                ; a `trel-video-mpv--state'
  header-key           ; the state the header line was drawn from last
  (refreshed 0.0)      ; when the state was last read
  pending-start        ; (SECONDS . RELOAD) while a file starts at a position asked for
  wake                 ; pipe process through which the player wakes Emacs, or nil
  wake-kind)           ; what wakes it: t (events and frames), `frames', or nil (polled)

(defvar trel-video-mpv--players nil
  "The live players.")

(defvar trel-video-mpv--timer nil
  "Timer that looks at the players for events and frames.")

(defvar trel-video-mpv--timer-interval nil
  "Seconds between two runs of `trel-video-mpv--timer'.")

(defconst trel-video-mpv--observed
  '("pause" "eof-reached" "idle-active" "speed" "volume" "mute" "duration" "media-title"
    "dwidth" "dheight" "chapter" "playlist-pos" "playlist-count" "ab-loop-a" "ab-loop-b"
    "loop-file")
  "Properties whose changes wake a player's buffer.
The state these properties hold is read again after each change;
other packages may add the names of what they show.")

(defvar-local trel-video-mpv--current nil
  "The player of this buffer.")
(put 'trel-video-mpv--current 'permanent-local t)

(defun trel-video-mpv--st (p)
  "Return the state of player P's file, a `trel-video-mpv--state'."
  (trel-video-mpv--player-state p))

(defun trel-video-mpv--this-player ()
  "Return the current buffer's live player or signal an error."
  (let ((p trel-video-mpv--current))
    (unless (and p (trel-video-mpv--player-handle p))
      (user-error "This buffer has no video player"))
    p))

(defun trel-video-mpv--get (p name &optional type)
  "Return property NAME of player P read as TYPE, or nil."
  (trel-video-mpv--mpv-get (trel-video-mpv--player-handle p) name type))

(defun trel-video-mpv--run (p &rest args)
  "Run the mpv command ARGS on player P; return t, or nil after a message."
  (trel-video-mpv--check (trel-video-mpv--mpv-command (trel-video-mpv--player-handle p) args)
                         #'message (car args)))

(defun trel-video-mpv--player-buffers ()
  "Return the buffers of the live players, the one seen most recently first."
  (let ((buffers (seq-filter #'buffer-live-p
                             (mapcar #'trel-video-mpv--player-buffer trel-video-mpv--players))))
    (append (seq-filter (lambda (b) (memq b buffers)) (buffer-list))
            (seq-remove (lambda (b) (memq b (buffer-list))) buffers))))

(defun trel-video-mpv--some-player-buffer ()
  "Return the current buffer if it plays, else the player seen most recently."
  (if (and trel-video-mpv--current (trel-video-mpv--player-handle trel-video-mpv--current))
      (current-buffer)
    (or (seq-find (lambda (b) (get-buffer-window b 'visible)) (trel-video-mpv--player-buffers))
        (car (trel-video-mpv--player-buffers))
        (user-error "No video is playing"))))

(defun trel-video-mpv--buffer-title (buffer)
  "Return what the player buffer BUFFER is named after, without \"*Video: *\"."
  (replace-regexp-in-string "\\`\\*Video: \\(.*\\)\\*\\(?:<[0-9]+>\\)?\\'" "\\1"
                            (buffer-name buffer)))

(defun trel-video-mpv--current-path (p)
  "Return the file or URL that player P plays, or nil."
  (let ((path (trel-video-mpv--get p "path" 'string)))
    (cond ((null path) nil)
          ((or (trel-video-mpv--url-p path) (trel-video-mpv--generated-p path)) path)
          (t (expand-file-name path)))))

(defmacro trel-video-mpv--with-player (p &rest body)
  "Run BODY with P bound to the current buffer's player, then refresh it."
  (declare (indent 1) (debug (symbolp body)))
  `(let ((,p (trel-video-mpv--this-player)))
     (prog1 (progn ,@body)
       (when (trel-video-mpv--player-handle ,p)
         (trel-video-mpv--refresh ,p)))))

;;;; Remembering positions

(defun trel-video-mpv--resume-directory ()
  "Return the directory of the remembered positions."
  (file-name-as-directory
   (expand-file-name (or trel-video-mpv-resume-directory
                         (locate-user-emacs-file "trel-video-mpv/watch-later/")))))

(defun trel-video-mpv--resume-options ()
  "Return the libmpv options that remember and restore positions."
  (list (cons "resume-playback" (if trel-video-mpv-resume "yes" "no"))
        (cons "watch-later-directory" (trel-video-mpv--resume-directory))
        (cons "watch-later-options" trel-video-mpv-resume-options)))

(defun trel-video-mpv--remember-position (p)
  "Save where player P is in its file, for `trel-video-mpv-resume'.
A file at its end is forgotten instead, so that it starts afresh."
  (let* ((handle (trel-video-mpv--player-handle p))
         (path (and handle trel-video-mpv-resume (trel-video-mpv--get p "path" 'string))))
    (when (and path (not (trel-video-mpv--generated-p path)))
      (if (or (trel-video-mpv--get p "eof-reached" 'bool)
              (null (trel-video-mpv--get p "time-pos" 'float)))
          (trel-video-mpv--mpv-command handle (list "delete-watch-later-config"))
        (make-directory (trel-video-mpv--resume-directory) t)
        (trel-video-mpv--mpv-command handle (list "write-watch-later-config"))))))

(defun trel-video-mpv--resume-file (source)
  "Return the file of libmpv's note of where SOURCE was left.
It is named after the MD5 sum of SOURCE's UTF-8 bytes, in capitals, as
libmpv names it."
  (expand-file-name (upcase (secure-hash 'md5 (encode-coding-string source 'utf-8)))
                    (trel-video-mpv--resume-directory)))

(defun trel-video-mpv--loadfile-command (source flag cache)
  "Return the mpv command to load SOURCE with FLAG: \"replace\", \"append\"...
libmpv opens files by itself when it loads one: where it keeps its
position, and subtitles or cover art beside it.  One of those that is
not a regular file would keep its core, and Emacs with it, waiting for
ever: SOURCE is then loaded without it.  CACHE is as for
`trel-video-mpv--unsafe-beside-p'."
  (let ((options
         (delq nil
               (list (and trel-video-mpv-resume
                          (memq (trel-video-mpv--file-kind (trel-video-mpv--resume-file source))
                                '(other directory))
                          "resume-playback=no")
                     (and (not (trel-video-mpv--url-p source))
                          (file-name-absolute-p source)
                          (trel-video-mpv--unsafe-beside-p source cache)
                          "autoload-files=no")))))
    (append (list "loadfile" source flag)
            (and options (list (mapconcat #'identity options ","))))))

(defun trel-video-mpv--save-position (p)
  "Save where player P is, as `trel-video-mpv--remember-position'; never fail."
  (with-demoted-errors "trel-video-mpv: the position was not saved: %S"
    (trel-video-mpv--remember-position p)))

(defun trel-video-mpv--start-at (p seconds &optional reload)
  "Start the next file of player P at SECONDS, not where it was left.
RELOAD non-nil means the file playing is loaded again."
  (when seconds
    (let ((handle (trel-video-mpv--player-handle p)))
      (setf (trel-video-mpv--player-pending-start p) (cons seconds reload))
      (trel-video-mpv--mpv-set handle "start" (trel-video-mpv--seconds-string seconds))
      (trel-video-mpv--mpv-set handle "resume-playback" "no"))))

(defun trel-video-mpv--take-up-start (p)
  "Go to the position asked for by `trel-video-mpv--start-at' once P's file is in."
  (let ((start (trel-video-mpv--player-pending-start p))
        (handle (trel-video-mpv--player-handle p)))
    (when start
      ;; The position asked for is for this file only; the next ones start where they were
      ;; left.
      (setf (trel-video-mpv--player-pending-start p) nil)
      (trel-video-mpv--mpv-set handle "start" "none")
      (trel-video-mpv--mpv-set handle "resume-playback" (if trel-video-mpv-resume "yes" "no"))
      ;; libmpv puts back the start option of the file before when it loads another, so the
      ;; entry reloaded in a playlist is taken to the position here.
      (let ((pos (trel-video-mpv--get p "time-pos" 'float)))
        (when (and (cdr start) (not (and pos (< (abs (- pos (car start))) 0.5))))
          (trel-video-mpv--mpv-command
           handle (list "seek" (trel-video-mpv--seconds-string (car start)) "absolute")))))))

;;;; Making and closing players

(defun trel-video-mpv--frame-options ()
  "Return the libmpv options that keep large frames from holding Emacs up.
Reading a property or running a command waits for libmpv's core, which
otherwise decodes each frame itself in between: a frame that takes a
second to decode would keep Emacs waiting for as long.  A video larger
than `trel-video-mpv-max-video-size' is scaled down before anything
else is done with its frames."
  (append
   ;; Two frames, and only one when it is large, keep the memory of the queue small.
   '(("vd-queue-enable" . "yes") ("vd-queue-max-samples" . "2")
     ("vd-queue-max-bytes" . "64MiB"))
   (let ((n trel-video-mpv-max-video-size))
     (when (and (integerp n) (> n 0))
       (list (cons "vf" (trel-video-mpv--fit-filter n)))))))

(defun trel-video-mpv--fit-filter (n)
  "Return the video filter that scales video larger than N pixels down to N."
  ;; libavfilter's scale filter passes the frames of a video within the limit on untouched,
  ;; so that they look exactly as they did.  The sides of a scaled frame are even: libmpv's
  ;; software renderer (zimg) crashed now and then on the filter's 4:2:0 frames of an odd
  ;; height, never on even ones.  The filter runs on libmpv's core thread, where the fast
  ;; bilinear scaler costs less than half of what the others cost; the picture is scaled
  ;; again, to its window, anyway.
  (let ((side (lambda (s)
                (format "if(gt(max(iw,ih),%d),max(2,2*trunc(%s*%d/max(iw,ih)/2)),%s)"
                        n s n s))))
    (format "@trel-video-mpv-fit:lavfi-scale=w=\"%s\":h=\"%s\":flags=fast_bilinear"
            (funcall side "iw") (funcall side "ih"))))

(defun trel-video-mpv--launch (buffer display sources &optional start)
  "Play SOURCES in BUFFER, its picture shown by DISPLAY; return the player.
SOURCES is a list of sources played one after the other; START, when
non-nil, is the position in seconds to start the first at.  BUFFER
must be killed if this fails."
  (let* ((handle (or (trel-video-mpv--mpv-create
                      (append (trel-video-mpv--resume-options)
                              (trel-video-mpv--frame-options)
                              (trel-video-mpv--display-options display)
                              trel-video-mpv-options))
                     (progn (trel-video-mpv--display-release display nil)
                            (error "No player could be made: libmpv refused"))))
         (p (trel-video-mpv--player-make
             :handle handle :buffer buffer :source (car sources) :display display
             :state (trel-video-mpv--state-make
                     :title (trel-video-mpv--source-title (car sources))))))
    (push p trel-video-mpv--players)
    (with-current-buffer buffer
      (setq trel-video-mpv--current p)
      ;; From here on killing the buffer destroys the player.
      (add-hook 'kill-buffer-hook #'trel-video-mpv--kill-buffer nil t)
      (trel-video-mpv--display-start display p))
    (trel-video-mpv--wire p)
    (trel-video-mpv--start-at p start)
    (let ((flag "replace")
          (cache (make-hash-table :test 'equal)))
      (dolist (s sources)
        (trel-video-mpv--check
         (trel-video-mpv--mpv-command handle (trel-video-mpv--loadfile-command s flag cache))
         #'error (format "Cannot play %s" s))
        (setq flag "append")))
    (trel-video-mpv--ensure-timer)
    p))

(defun trel-video-mpv--release (p)
  "Stop player P for good: destroy it and undo what its display did."
  (setq trel-video-mpv--players (delq p trel-video-mpv--players))
  (let ((handle (trel-video-mpv--player-handle p)))
    (when handle
      (trel-video-mpv--save-position p)
      (setf (trel-video-mpv--player-handle p) nil)
      ;; Destroying the player stops its ring thread and deletes the ring files.
      (trel-video-mpv--mpv-destroy handle)))
  ;; Only once libmpv has let go of what the display gave it.
  (trel-video-mpv--display-release (trel-video-mpv--player-display p) p)
  ;; Only once the player can no longer write to it.
  (let* ((wake (trel-video-mpv--player-wake p))
         (wake-buffer (and wake (process-buffer wake))))
    (when wake
      (delete-process wake)
      (setf (trel-video-mpv--player-wake p) nil))
    ;; The players share it: the last one takes it away.
    (when (and (buffer-live-p wake-buffer) (null (get-buffer-process wake-buffer)))
      (kill-buffer wake-buffer)))
  (trel-video-mpv--ensure-timer))

(defun trel-video-mpv--kill-buffer ()
  "Destroy the player of the buffer being killed."
  (when trel-video-mpv--current
    (trel-video-mpv--release trel-video-mpv--current)))
(put 'trel-video-mpv--kill-buffer 'permanent-local-hook t)

(defun trel-video-mpv--kill-emacs ()
  "Stop every player, saving its position: finalizers do not run at exit.
When Emacs exits from a signal handler, the module has dropped the
rings and nothing more is done: saving a position and closing a player
wait for libmpv, and taking a picture away calls Xlib, either of which
the code the signal stopped may be inside with its locks held."
  (unless (trel-video-mpv--exit-from-signal-p)
    (mapc #'trel-video-mpv--release (copy-sequence trel-video-mpv--players))))

(add-hook 'kill-emacs-hook #'trel-video-mpv--kill-emacs)

;;;; Waking Emacs

(defun trel-video-mpv--wire (p)
  "Have player P wake Emacs through a pipe when something happens, where it can.
A player that cannot is polled every `trel-video-mpv-poll-interval' seconds."
  (let* ((proc (let ((process-adaptive-read-buffering nil))
                 ;; Adaptive buffering would hold back each one-byte wake-up, by up to 50 ms:
                 ;; frames would wait for it and be dropped.  Without a buffer named, a pipe
                 ;; process makes one of its own name, which the user would come across among
                 ;; theirs.
                 (make-pipe-process :name "trel-video-mpv" :noquery t :coding 'binary
                                    :buffer " *trel-video-mpv wake-up*"
                                    :sentinel (lambda (proc _event)
                                                (trel-video-mpv--wake-lost p proc))
                                    :filter (lambda (_proc bytes)
                                              (trel-video-mpv--wake p bytes)))))
         (kind (trel-video-mpv--mpv-notify (trel-video-mpv--player-handle p) proc
                                           trel-video-mpv--observed)))
    (if kind
        (setf (trel-video-mpv--player-wake p) proc
              (trel-video-mpv--player-wake-kind p) kind)
      (delete-process proc))))

(defun trel-video-mpv--wake-lost (p proc)
  "Poll player P from now on if PROC, its wake-up pipe, has gone while P lives.
Killing the pipe's buffer, or deleting it among the processes, leaves
the player nothing to wake Emacs through; the module wires a player
once only, for a descriptor it may still write to cannot be swapped
safely, so the timer looks at it instead."
  (when (and (not (process-live-p proc))
             (eq proc (trel-video-mpv--player-wake p))
             (memq p trel-video-mpv--players))
    (setf (trel-video-mpv--player-wake p) nil
          (trel-video-mpv--player-wake-kind p) nil)
    (message "trel-video-mpv: the wake-up pipe of %s was closed: its player is polled from now on"
             (buffer-name (trel-video-mpv--player-buffer p)))
    (trel-video-mpv--ensure-timer)))

(defun trel-video-mpv--wake (p bytes)
  "Serve player P, which has told of events or a new frame.
BYTES holds \"e\" for events, such as a change of an observed
property, and \"f\" for a new frame."
  (when (memq p trel-video-mpv--players)
    (condition-case err
        (trel-video-mpv--serve p (if (string-search "e" bytes) 'events 'frame))
      (error (message "trel-video-mpv: %s" (error-message-string err))))
    (trel-video-mpv--ensure-timer)))

(defun trel-video-mpv--playing-p (p)
  "Return non-nil when player P is playing, its position advancing."
  (let ((s (trel-video-mpv--st p)))
    (and (trel-video-mpv--player-handle p)
         (not (or (trel-video-mpv--state-paused s) (trel-video-mpv--state-eof s)
                  (trel-video-mpv--state-idle s))))))

(defun trel-video-mpv--timer-wanted ()
  "Return how many seconds apart the players need the timer, or nil for no timer."
  (let ((interval nil))
    (dolist (p trel-video-mpv--players)
      (let ((want (cond ((not (eq (trel-video-mpv--player-wake-kind p) t))
                         trel-video-mpv-poll-interval)
                        ;; Frames wake a player whose picture is shown; one without a picture
                        ;; to show still has a position to read.
                        ((and (trel-video-mpv--playing-p p)
                              (or (trel-video-mpv--state-no-video (trel-video-mpv--st p))
                                  (trel-video-mpv--display-clock-p
                                   (trel-video-mpv--player-display p) p)))
                         trel-video-mpv-refresh-interval))))
        (when (and want (or (null interval) (< want interval)))
          (setq interval want))))
    interval))

(defun trel-video-mpv--ensure-timer ()
  "Run the timer that serves the players as often as they need it, or not at all."
  (let ((want (trel-video-mpv--timer-wanted)))
    (unless (and trel-video-mpv--timer (eql want trel-video-mpv--timer-interval))
      (when trel-video-mpv--timer
        (cancel-timer trel-video-mpv--timer))
      (setq trel-video-mpv--timer (and want (run-at-time want want #'trel-video-mpv--tick))
            trel-video-mpv--timer-interval want))))

(defun trel-video-mpv--tick ()
  "Serve every player: run its events, refresh its state, show its newest frame."
  (dolist (p (copy-sequence trel-video-mpv--players))
    (condition-case err
        (trel-video-mpv--serve p)
      (error (message "trel-video-mpv: %s" (error-message-string err)))))
  (trel-video-mpv--ensure-timer))

(defun trel-video-mpv--serve (p &optional woken)
  "Run the events of player P, refresh its state and show its newest frame.
WOKEN is `events' or `frame' when P has told of one, nil when it is polled."
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (if (not (buffer-live-p buffer))
        (trel-video-mpv--release p)
      (with-current-buffer buffer
        (let ((events (trel-video-mpv--mpv-events (trel-video-mpv--player-handle p))))
          (dolist (event events)
            (when (trel-video-mpv--player-handle p)
              (trel-video-mpv--event p event)))
          (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer))
            (trel-video-mpv--display-update (trel-video-mpv--player-display p) p)
            ;; Reading a property waits for libmpv's core, which can be busy: the state is
            ;; read at once after events, of which a change of an observed property is one;
            ;; otherwise at most ten times a second, and only the position when the player
            ;; tells of the rest.
            (cond ((or events (eq woken 'events))
                   (trel-video-mpv--refresh p))
                  ((> (- (float-time) (trel-video-mpv--player-refreshed p)) 0.1)
                   (trel-video-mpv--refresh p (eq (trel-video-mpv--player-wake-kind p) t))))))))))

;;;; Events

(defun trel-video-mpv--event (p event)
  "Act on the playback EVENT of player P, in its buffer."
  (pcase (plist-get event :event)
    ('start-file (trel-video-mpv--on-start-file p))
    ('file-loaded (trel-video-mpv--on-file-loaded p))
    ('video-reconfig
     (trel-video-mpv--check-video p)
     (trel-video-mpv--video-size p))
    ('end-file (trel-video-mpv--on-end-file p (plist-get event :reason)
                                            (plist-get event :error)))
    ('shutdown (trel-video-mpv--release p)))
  (trel-video-mpv--run-hook 'trel-video-mpv-event-functions (current-buffer) event))

(defun trel-video-mpv--state-for-next-file (old)
  "Return the state of the next file to start after the one of the state OLD.
What belongs to the player rather than to the file stays, and so does
the title until the new file tells its own."
  (trel-video-mpv--state-make
   :title (trel-video-mpv--state-title old) :artist (trel-video-mpv--state-artist old)
   :paused (trel-video-mpv--state-paused old) :speed (trel-video-mpv--state-speed old)
   :volume (trel-video-mpv--state-volume old) :muted (trel-video-mpv--state-muted old)
   :eof (trel-video-mpv--state-eof old) :idle (trel-video-mpv--state-idle old)
   :chapter (trel-video-mpv--state-chapter old)
   :playlist-pos (trel-video-mpv--state-playlist-pos old)
   :playlist-count (trel-video-mpv--state-playlist-count old)
   :ab-a (trel-video-mpv--state-ab-a old) :ab-b (trel-video-mpv--state-ab-b old)
   :loop-file (trel-video-mpv--state-loop-file old)))

(defun trel-video-mpv--on-start-file (p)
  "Begin a new file of player P: its state and picture are those of no file yet."
  (let ((display (trel-video-mpv--player-display p)))
    (setf (trel-video-mpv--player-state p)
          (trel-video-mpv--state-for-next-file (trel-video-mpv--st p)))
    (trel-video-mpv--display-forget display p)
    (trel-video-mpv--display-show-state display p)))

(defun trel-video-mpv--on-file-loaded (p)
  "Player P has loaded its file: read what it is, and tell the hooks."
  (let ((s (trel-video-mpv--st p)))
    (setf (trel-video-mpv--state-title s)
          (or (trel-video-mpv--get p "media-title" 'string) (trel-video-mpv--state-title s))
          (trel-video-mpv--state-artist s) (trel-video-mpv--get p "metadata/by-key/artist" 'string)
          ;; A generated source grows as it plays: its duration says nothing.
          (trel-video-mpv--state-live s)
          (equal (trel-video-mpv--get p "file-format" 'string) "lavfi")))
  (trel-video-mpv--note-chapters p)
  (trel-video-mpv--take-up-start p)
  ;; A text drawn before the file was loaded names the file before it.
  (trel-video-mpv--check-video p t)
  (trel-video-mpv--video-size p)
  (trel-video-mpv--run-hook 'trel-video-mpv-playlist-changed-functions (current-buffer))
  (trel-video-mpv--run-hook 'trel-video-mpv-file-loaded-functions (current-buffer)))

(defun trel-video-mpv--on-end-file (p reason error)
  "Player P's file has ended for REASON, with libmpv's ERROR when it failed."
  (let ((s (trel-video-mpv--st p)))
    (unless (and (eq reason 'eof) (trel-video-mpv--state-eof-reported s))
      (setf (trel-video-mpv--state-eof-reported s) (eq reason 'eof))
      (pcase reason
        ('error
         (let ((err (or error "unknown error")))
           (setf (trel-video-mpv--state-failed s) err)
           (message "Cannot play %s: %s" (trel-video-mpv--state-title s) err)
           (trel-video-mpv--display-show-state (trel-video-mpv--player-display p) p)))
        ('eof (trel-video-mpv--check-early-end p)))
      (trel-video-mpv--run-hook 'trel-video-mpv-end-file-functions (current-buffer)
                                reason error))))

(defun trel-video-mpv--check-video (p &optional redraw)
  "Note whether player P has a picture to show, and show a text if not.
Cover art embedded in a file, or next to it, counts as a picture.  With
REDRAW non-nil the text that stands for the picture is drawn again even
when nothing changed here: the title or the artist it shows may have."
  (let ((none (equal (trel-video-mpv--get p "vid" 'string) "no"))
        (s (trel-video-mpv--st p))
        (display (trel-video-mpv--player-display p)))
    (unless (eq none (trel-video-mpv--state-no-video s))
      (setf (trel-video-mpv--state-no-video s) none)
      (when none
        (trel-video-mpv--display-forget display p))
      (setq redraw t))
    (when redraw
      (trel-video-mpv--display-show-state display p))))

(defun trel-video-mpv--check-early-end (p)
  "Say so when player P's file has ended well before its duration."
  ;; The position read last can be from before a seek that took the file to its end.
  (let ((pos (or (trel-video-mpv--get p "time-pos" 'float)
                 (trel-video-mpv--state-position (trel-video-mpv--st p))))
        (duration (trel-video-mpv--known-duration p)))
    (when (and pos duration (< pos (- duration trel-video-mpv-early-end-margin)))
      (setf (trel-video-mpv--state-ended-early (trel-video-mpv--st p)) t)
      (message "%s ended early, at %s of %s: the file is cut short or damaged"
               (trel-video-mpv--state-title (trel-video-mpv--st p)) (trel-video-mpv--time pos)
               (trel-video-mpv--time duration)))))

(defun trel-video-mpv--video-size (p)
  "Note the display size of player P's video."
  (let ((w (trel-video-mpv--get p "dwidth" 'int))
        (h (trel-video-mpv--get p "dheight" 'int)))
    (when (and w h (> w 0) (> h 0))
      (setf (trel-video-mpv--state-video-size (trel-video-mpv--st p)) (cons w h)))))

;;;; State

(defun trel-video-mpv--refresh (p &optional position-only)
  "Read the playback state of player P and update its header line.
With POSITION-ONLY non-nil, read the position alone: the player wakes
Emacs when any of `trel-video-mpv--observed' changes."
  (setf (trel-video-mpv--player-refreshed p) (float-time))
  (if position-only
      (setf (trel-video-mpv--state-position (trel-video-mpv--st p))
            (trel-video-mpv--get p "time-pos" 'float))
    (trel-video-mpv--read-state p))
  ;; Playing, pausing and ending change how often the players need a look.
  (trel-video-mpv--ensure-timer)
  (trel-video-mpv--update-header p))

(defun trel-video-mpv--read-state (p)
  "Read the whole playback state of player P; run the end hooks at its end."
  (let ((s (trel-video-mpv--st p)))
    (setf (trel-video-mpv--state-position s) (trel-video-mpv--get p "time-pos" 'float)
          (trel-video-mpv--state-duration s) (trel-video-mpv--get p "duration" 'float)
          (trel-video-mpv--state-paused s) (trel-video-mpv--get p "pause" 'bool)
          (trel-video-mpv--state-speed s) (or (trel-video-mpv--get p "speed" 'float) 1.0)
          (trel-video-mpv--state-volume s) (trel-video-mpv--get p "volume" 'float)
          (trel-video-mpv--state-muted s) (trel-video-mpv--get p "mute" 'bool)
          (trel-video-mpv--state-idle s) (trel-video-mpv--get p "idle-active" 'bool))
    (trel-video-mpv--refresh-more p)
    ;; A file kept open at its end sends no end-file event: its end shows as eof-reached.
    (let ((eof (trel-video-mpv--get p "eof-reached" 'bool)))
      (setf (trel-video-mpv--state-eof s) eof)
      (cond ((and eof (not (trel-video-mpv--state-eof-reported s)))
             (setf (trel-video-mpv--state-eof-reported s) t)
             (trel-video-mpv--check-early-end p)
             (trel-video-mpv--run-hook 'trel-video-mpv-end-file-functions (current-buffer)
                                       'eof nil))
            ((and (not eof) (not (trel-video-mpv--state-idle s)))
             (setf (trel-video-mpv--state-eof-reported s) nil))))))

(defun trel-video-mpv--time-property (p name)
  "Return the time option NAME of player P in seconds, or nil when it is unset."
  (let ((v (trel-video-mpv--get p name 'string)))
    (and v (string-match-p "\\`-?[0-9.]+\\'" v) (string-to-number v))))

(defun trel-video-mpv--refresh-more (p)
  "Read the chapter, playlist and loop state of player P."
  (let ((s (trel-video-mpv--st p)))
    (setf (trel-video-mpv--state-chapter s) (and (trel-video-mpv--state-chapters s)
                                                 (trel-video-mpv--get p "chapter" 'int))
          (trel-video-mpv--state-playlist-pos s) (trel-video-mpv--get p "playlist-pos" 'int)
          (trel-video-mpv--state-playlist-count s) (trel-video-mpv--get p "playlist-count" 'int)
          (trel-video-mpv--state-ab-a s) (trel-video-mpv--time-property p "ab-loop-a")
          (trel-video-mpv--state-ab-b s) (trel-video-mpv--time-property p "ab-loop-b")
          (trel-video-mpv--state-loop-file s) (trel-video-mpv--get p "loop-file" 'string))
    ;; A stream whose duration grows as it plays (a live stream, a file still being written)
    ;; has no end to show progress towards.
    (let ((duration (trel-video-mpv--state-duration s))
          (first (trel-video-mpv--state-first-duration s)))
      (cond ((null duration))
            ((null first) (setf (trel-video-mpv--state-first-duration s) duration))
            ((> (abs (- duration first)) 0.5) (setf (trel-video-mpv--state-live s) t))))))

(defun trel-video-mpv--update-header (p)
  "Redraw the header line of player P when the state it draws has changed."
  (let ((key (trel-video-mpv--state-copy (trel-video-mpv--st p))))
    ;; To the second, as the header line shows them.
    (cl-callf (lambda (v) (and v (floor v))) (trel-video-mpv--state-position key))
    (cl-callf (lambda (v) (and v (floor v))) (trel-video-mpv--state-duration key))
    (unless (equal key (trel-video-mpv--player-header-key p))
      (setf (trel-video-mpv--player-header-key p) key)
      (force-mode-line-update))))

(defun trel-video-mpv--chapter-width (p)
  "Return the columns that the chapter titles of player P take in the header line."
  (let ((chapters (trel-video-mpv--state-chapters (trel-video-mpv--st p))))
    (if (null chapters)
        0
      (min 24 (apply #'max (mapcar (lambda (i) (string-width (trel-video-mpv--chapter-title p i)))
                                   (number-sequence 0 (1- (length chapters)))))))))

(defun trel-video-mpv--note-chapters (p)
  "Read the chapters of player P's file."
  (let ((s (trel-video-mpv--st p)))
    (setf (trel-video-mpv--state-chapters s) (trel-video-mpv--get p "chapter-list"))
    (setf (trel-video-mpv--state-chapter-width s) (trel-video-mpv--chapter-width p))))

;;;; What the state says

(defun trel-video-mpv--known-duration (p)
  "Return the duration of player P's file, or nil when it is not known."
  (let* ((s (trel-video-mpv--st p))
         (d (trel-video-mpv--state-duration s)))
    (and d (> d 0) (not (trel-video-mpv--state-live s)) d)))

(defun trel-video-mpv--chapter-title (p &optional index)
  "Return the title of chapter INDEX of player P, or of its current one, or nil."
  (let* ((s (trel-video-mpv--st p))
         (chapters (trel-video-mpv--state-chapters s))
         (i (or index (trel-video-mpv--state-chapter s))))
    (when (and chapters i (>= i 0) (< i (length chapters)))
      (let ((title (cdr (assoc "title" (nth i chapters)))))
        (if (and (stringp title) (not (string-empty-p title)))
            title
          (format "Chapter %d" (1+ i)))))))

(defun trel-video-mpv--playlist-position (p)
  "Return (N . M) when player P plays entry N of M > 1 in a playlist, else nil."
  (let* ((s (trel-video-mpv--st p))
         (pos (trel-video-mpv--state-playlist-pos s))
         (count (trel-video-mpv--state-playlist-count s)))
    (and pos count (> count 1) (>= pos 0) (cons (1+ pos) count))))

(defun trel-video-mpv--ab-loop-state (p)
  "Return the A-B loop of player P: nil, (A) or (A . B), in seconds."
  (let* ((s (trel-video-mpv--st p))
         (a (trel-video-mpv--state-ab-a s)))
    (and a (cons a (trel-video-mpv--state-ab-b s)))))

(defun trel-video-mpv--looping-p (p)
  "Return non-nil when player P plays its file again and again."
  (not (member (trel-video-mpv--state-loop-file (trel-video-mpv--st p)) '(nil "no"))))

;;;; The public API

(defun trel-video-mpv-frames-shown (&optional buffer)
  "Return how many frames the player of BUFFER has put on its screen."
  (with-current-buffer (or buffer (current-buffer))
    (trel-video-mpv--display-frames
     (trel-video-mpv--player-display (trel-video-mpv--this-player)))))

(defun trel-video-mpv-command (&rest args)
  "Run the mpv command ARGS, a list of strings, on the current buffer's player.
Signal an error when libmpv refuses it."
  (trel-video-mpv--check (trel-video-mpv--mpv-command
                          (trel-video-mpv--player-handle (trel-video-mpv--this-player)) args)
                         #'error (car args)))

(defun trel-video-mpv-get (name &optional type)
  "Return the property NAME of the current buffer's player, or nil.
TYPE is `string', `bool', `int', `float' or nil for any Lisp value."
  (trel-video-mpv--get (trel-video-mpv--this-player) name (or type 'node)))

(defun trel-video-mpv-set (name value)
  "Set the property NAME of the current buffer's player to VALUE.
Signal an error when libmpv refuses it."
  (trel-video-mpv--check (trel-video-mpv--mpv-set
                          (trel-video-mpv--player-handle (trel-video-mpv--this-player))
                          name value)
                         #'error name)
  value)

(provide 'trel-video-mpv-player)
;;; trel-video-mpv-player.el ends here
