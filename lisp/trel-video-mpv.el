;;; trel-video-mpv.el --- Watch video in a buffer through libmpv  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia
;; URL: https://github.com/trel-video-mpv/trel-video-mpv
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Play a video or audio file, a directory, a playlist or a URL in an Emacs buffer:
;;
;;   M-x trel-video-mpv-play      a file, a directory or an M3U/PLS playlist
;;                                (in Dired: the marked files; with C-u: a URL;
;;                                a file already playing is shown where it plays,
;;                                with C-u C-u it plays in a second player too)
;;   M-x trel-video-mpv-play-url  a URL that libmpv can open
;;   M-x trel-video-mpv-demo      a generated test pattern, no file needed
;;
;; The player buffer shows the video at the size of its window and plays it
;; in real time.  The keys follow mpv's: SPC pause, <left>/<right> seek 5 s,
;; <up>/<down> seek 60 s, the wheel seeks 10 s, PgUp/PgDn chapters, > and <
;; the playlist, # audio, _ video, j/J subtitles, v show or hide them, l
;; A-B loop, L loop the file, [ and ] speed, 9 and 0 volume, m mute, s and S
;; save the frame with and without subtitles, f full screen, q quit; C-h m
;; lists them all.  A click on the picture pauses (in a window not selected,
;; it selects the window), a double click goes full screen, a click on the
;; header line's progress bar seeks.  Each file starts where it was left
;; (`trel-video-mpv-resume'); `bookmark-set' and, once Org is loaded,
;; `org-store-link' remember a file at a position, with links
;; "trel-video-mpv:FILE::SECONDS" (see `trel-video-mpv-org-link-string').

;; Decoding is done by libmpv, through the trel-video-mpv dynamic module.
;; Loading this package loads the module (see `trel-video-mpv-module-file');
;; when it has not been built yet, the package offers to build it with CMake
;; from the source tree it came with.  libmpv itself is found at run time
;; (see `trel-video-mpv-libmpv').
;;
;; How frames reach the screen.  In a frame of X or of Windows, libmpv draws
;; the picture itself, as the mpv player does, into a child frame laid over the
;; body of the buffer's window: Emacs handles no pixel of it, and watching
;; costs what mpv costs.  In a pure GTK frame (the Emacs of Wayland, where
;; libmpv cannot be given a window), libmpv draws likewise into a GTK widget
;; that the module lays over the window's body.  Elsewhere (a terminal), and
;; when `trel-video-mpv-frame-path' says so, the picture is an Emacs image.  Where Emacs can show TIFF images, a
;; background thread of the module keeps a ring of TIFF files current at the
;; window's pixel size and the buffer shows the newest file: the main thread
;; of Emacs only names a file, so no large string is made and nothing waits
;; for a render.  Elsewhere (Emacs on Windows shows TIFF only with extra
;; libraries) each new frame is rendered on demand as a PPM image string.
;; Frames are shown at scale 1 (Emacs would otherwise scale them on high
;; resolution screens, which is slow), the image cache is flushed as frames
;; are replaced, and nothing is drawn while the buffer is not shown.
;;
;; The package is in layers, each file using only those below it:
;; trel-video-mpv-util (helpers), -native (the module), -sources (files,
;; directories, playlists), -display (the interface of the ways a picture
;; reaches the screen), -player (players, their state and events),
;; -picture (what every way shares), -window, -gtk and -image (the ways),
;; -header (the header line), then this file (the mode, its keys and
;; commands), and on top the features loaded on first use: -playlist,
;; -links (bookmarks and Org), -transcript, -thumbnails and -notes (notes
;; on a video).
;;
;; Other packages can follow the player through
;; `trel-video-mpv-file-loaded-functions', `trel-video-mpv-end-file-functions'
;; and `trel-video-mpv-event-functions', and drive it with
;; `trel-video-mpv-command', `trel-video-mpv-get' and `trel-video-mpv-set'.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-native)
(require 'trel-video-mpv-sources)
(require 'trel-video-mpv-display)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv-picture)
(require 'trel-video-mpv-window)
(require 'trel-video-mpv-gtk)
(require 'trel-video-mpv-image)
(require 'trel-video-mpv-header)

(declare-function dired-get-marked-files "dired"
                  (&optional localp arg filter distinguish-one-marked error))

;;;; Options

(defcustom trel-video-mpv-frame-directory nil
  "Directory offered for saved frames, or nil for the buffer's directory."
  :group 'trel-video-mpv
  :type '(choice (const :tag "The buffer's directory" nil) directory))

(defcustom trel-video-mpv-frame-format "png"
  "File type of saved frames: \"png\", \"jpg\" or \"webp\"."
  :group 'trel-video-mpv
  :type '(choice (const "png") (const "jpg") (const "webp") string))

(defcustom trel-video-mpv-demo-source "av://lavfi:testsrc2=size=1280x720:rate=30"
  "What `trel-video-mpv-demo' plays: a generated test pattern by default."
  :group 'trel-video-mpv
  :type 'string)

;;;; The mode

;; The features on top of the player are loaded on first use.
(autoload 'trel-video-mpv-transcript "trel-video-mpv-transcript" nil t)
(autoload 'trel-video-mpv-thumbnails "trel-video-mpv-thumbnails" nil t)
(autoload 'trel-video-mpv-playlist "trel-video-mpv-playlist" nil t)
(autoload 'trel-video-mpv-insert-org-link "trel-video-mpv-links" nil t)
(autoload 'trel-video-mpv-notes-mode "trel-video-mpv-notes" nil t)
(autoload 'trel-video-mpv-notes-follow-mode "trel-video-mpv-notes" nil t)
(autoload 'trel-video-mpv-bookmark-make-record "trel-video-mpv-links")

(defvar trel-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'trel-video-mpv-toggle-pause)
    (define-key map "p" #'trel-video-mpv-toggle-pause)
    (define-key map (kbd "<right>") #'trel-video-mpv-seek-forward)
    (define-key map (kbd "<left>") #'trel-video-mpv-seek-backward)
    (define-key map (kbd "<up>") #'trel-video-mpv-seek-forward-long)
    (define-key map (kbd "<down>") #'trel-video-mpv-seek-backward-long)
    (define-key map (kbd "<prior>") #'trel-video-mpv-next-chapter)
    (define-key map (kbd "<next>") #'trel-video-mpv-previous-chapter)
    (define-key map "@" #'trel-video-mpv-next-chapter)
    (define-key map "!" #'trel-video-mpv-previous-chapter)
    (define-key map "c" #'trel-video-mpv-choose-chapter)
    (define-key map ">" #'trel-video-mpv-playlist-next)
    (define-key map "<" #'trel-video-mpv-playlist-previous)
    (define-key map (kbd "RET") #'trel-video-mpv-playlist-next)
    (define-key map "a" #'trel-video-mpv-append)
    ;; mpv's F8 and F9: Emacs keeps the function keys F5 to F9 for its users.
    (define-key map "P" #'trel-video-mpv-playlist)
    (define-key map "T" #'trel-video-mpv-show-tracks)
    (define-key map "]" #'trel-video-mpv-faster)
    (define-key map "[" #'trel-video-mpv-slower)
    (define-key map (kbd "DEL") #'trel-video-mpv-normal-speed)
    (define-key map "0" #'trel-video-mpv-volume-up)
    (define-key map "9" #'trel-video-mpv-volume-down)
    (define-key map "m" #'trel-video-mpv-toggle-mute)
    (define-key map "#" #'trel-video-mpv-next-audio)
    (define-key map "_" #'trel-video-mpv-next-video)
    (define-key map "j" #'trel-video-mpv-next-subtitle)
    (define-key map "J" #'trel-video-mpv-previous-subtitle)
    (define-key map "v" #'trel-video-mpv-toggle-subtitles)
    (define-key map "l" #'trel-video-mpv-ab-loop)
    (define-key map "L" #'trel-video-mpv-toggle-loop)
    (define-key map "." #'trel-video-mpv-frame-step)
    (define-key map "," #'trel-video-mpv-frame-back-step)
    (define-key map "s" #'trel-video-mpv-save-frame)
    (define-key map "S" #'trel-video-mpv-save-frame-without-subtitles)
    (define-key map "n" #'trel-video-mpv-insert-org-link)
    (define-key map "g" #'trel-video-mpv-reload)
    (define-key map "t" #'trel-video-mpv-transcript)
    (define-key map "C" #'trel-video-mpv-thumbnails)
    (define-key map "q" #'trel-video-mpv-quit)
    (define-key map "f" #'trel-video-mpv-toggle-full-screen)
    ;; The mouse, as in mpv: a click on the picture pauses, a double click goes full screen,
    ;; the wheel seeks; from the table that libmpv's window of the picture follows too.
    (dolist (entry trel-video-mpv--picture-mouse)
      (dolist (event (cddr entry))
        (define-key map (vector event) (nth 1 entry))
        (when (string-match-p "wheel\\|mouse-[4-7]" (symbol-name event))
          (define-key map (vector 'header-line event) (nth 1 entry)))))
    (dolist (event '(down-mouse-1 double-down-mouse-1 down-mouse-3))
      (define-key map (vector event) #'ignore))
    map)
  "Keys of `trel-video-mpv-mode'.")

(defvar bookmark-make-record-function)

(define-derived-mode trel-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video.
The keys follow mpv's.  The header line shows what the player does,
the title, the chapter, a progress bar (click it to seek), the
position and duration, the playlist entry (N/M), the A-B loop (A- or
A-B) and the file loop (loop), the speed and the volume.  With
`trel-video-mpv-resume', each file starts where it was left.
`bookmark-set' and `org-store-link' remember the file at the current
position.

\\{trel-video-mpv-mode-map}"
  :group 'trel-video-mpv
  (setq-local truncate-lines t
              cursor-type nil
              cursor-in-non-selected-windows nil
              show-trailing-whitespace nil
              header-line-format '(:eval (trel-video-mpv--header-line))
              bookmark-make-record-function #'trel-video-mpv-bookmark-make-record
              revert-buffer-function (lambda (&rest _) (trel-video-mpv-reload)))
  (when (< emacs-major-version 29)
    ;; After a command run by M-x that has no key, Emacs 28 looks for a shorter name to
    ;; suggest, trying each abbreviation of its words against every command: for names of
    ;; four words such as this package's, over a second in which Emacs serves no player, just
    ;; when a video starts.  Emacs 29 does it in a fraction of that.
    (setq-local extended-command-suggest-shorter nil))
  (face-remap-add-relative 'default 'trel-video-mpv-screen))

(defun trel-video-mpv-toggle-pause ()
  "Pause or resume playing; at the end, play again from the start."
  (interactive)
  (trel-video-mpv--with-player p
    (cond ((trel-video-mpv--get p "eof-reached" 'bool)
           (trel-video-mpv--run p "seek" "0" "absolute")
           (trel-video-mpv--run p "set" "pause" "no"))
          ((and (trel-video-mpv--get p "idle-active" 'bool)
                (> (or (trel-video-mpv--get p "playlist-count" 'int) 0) 0))
           (trel-video-mpv--run p "set" "pause" "no")
           (trel-video-mpv--run p "playlist-play-index" "0"))
          (t (trel-video-mpv--run p "cycle" "pause")))))

;;;; The mouse

(defmacro trel-video-mpv--define-mouse-command (name doc &rest body)
  "Define NAME, a command of a mouse EVENT, to run BODY in the event's buffer.
DOC is its documentation."
  (declare (indent 2) (doc-string 2))
  `(defun ,name (event)
     ,doc
     (interactive "e")
     (trel-video-mpv--with-event-buffer event ,@body)))

(defun trel-video-mpv--clicked-window (event)
  "Return the window that the mouse EVENT happened in, or nil."
  (let ((window (posn-window (event-start event))))
    (and (windowp window) window)))

(defvar trel-video-mpv--clicks nil
  "When the last clicks on a picture paused or played it, as `float-time's.")

(defun trel-video-mpv-mouse-toggle-pause (event)
  "Pause or resume the player of the window clicked in EVENT.
A click in a window that is not selected only selects it."
  (interactive "e")
  (let ((window (trel-video-mpv--clicked-window event)))
    (if (and window (not (eq window (selected-window))))
        (select-window window)
      (trel-video-mpv--with-event-buffer event
        (trel-video-mpv-toggle-pause))
      (push (float-time) trel-video-mpv--clicks))))

(defun trel-video-mpv-mouse-toggle-full-screen (event)
  "Toggle full screen for the player of the window double-clicked in EVENT.
The clicks of the double click paused or played it: that is undone."
  (interactive "e")
  (let ((window (trel-video-mpv--clicked-window event))
        ;; The second click is the double click: the first paused or played, unless it
        ;; selected the window.
        (toggles (let ((within (+ 0.2 (/ (if (numberp double-click-time) double-click-time 500)
                                          1000.0))))
                   (seq-count (lambda (time) (< (- (float-time) time) within))
                              trel-video-mpv--clicks))))
    (setq trel-video-mpv--clicks nil)
    (when window
      (select-window window))
    (when (cl-oddp toggles)
      (trel-video-mpv--with-player p
        (trel-video-mpv--run p "cycle" "pause")))
    (trel-video-mpv-toggle-full-screen)))

(defun trel-video-mpv-toggle-full-screen ()
  "Have the player's window fill its frame, and the frame the screen; or undo that.
Undoing it brings back the frame's windows and size as they were."
  (interactive)
  (let* ((frame (selected-frame))
         (saved (frame-parameter frame 'trel-video-mpv-full-screen)))
    (if saved
        (progn
          (set-frame-parameter frame 'trel-video-mpv-full-screen nil)
          (set-frame-parameter frame 'fullscreen (cdr saved))
          (when (window-configuration-p (car saved))
            (set-window-configuration (car saved))))
      (set-frame-parameter frame 'trel-video-mpv-full-screen
                           (cons (current-window-configuration frame)
                                 (frame-parameter frame 'fullscreen)))
      (delete-other-windows)
      (set-frame-parameter frame 'fullscreen 'fullboth))))

(trel-video-mpv--define-mouse-command trel-video-mpv-wheel-forward
    "Seek `trel-video-mpv-wheel-seek-step' seconds forward, in the window of EVENT."
  (trel-video-mpv-seek trel-video-mpv-wheel-seek-step))

(trel-video-mpv--define-mouse-command trel-video-mpv-wheel-backward
    "Seek `trel-video-mpv-wheel-seek-step' seconds backward, in the window of EVENT."
  (trel-video-mpv-seek (- trel-video-mpv-wheel-seek-step)))

(trel-video-mpv--define-mouse-command trel-video-mpv-wheel-volume-up
    "Raise the volume of the player in the window of EVENT."
  (trel-video-mpv-volume-up))

(trel-video-mpv--define-mouse-command trel-video-mpv-wheel-volume-down
    "Lower the volume of the player in the window of EVENT."
  (trel-video-mpv-volume-down))

(trel-video-mpv--define-mouse-command trel-video-mpv-mouse-playlist-next
    "Play the next playlist entry of the player in the window of EVENT."
  (trel-video-mpv-playlist-next))

(trel-video-mpv--define-mouse-command trel-video-mpv-mouse-playlist-previous
    "Play the previous playlist entry of the player in the window of EVENT."
  (trel-video-mpv-playlist-previous))

;;;; Seeking, speed and volume

(defun trel-video-mpv-seek (seconds)
  "Seek SECONDS forward, or backward when SECONDS is negative."
  (interactive "nSeek by seconds: ")
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "seek" (number-to-string seconds) "relative")))

(defun trel-video-mpv-seek-forward (&optional n)
  "Seek `trel-video-mpv-seek-step' seconds forward, or N seconds."
  (interactive "P")
  (trel-video-mpv-seek (if n (prefix-numeric-value n) trel-video-mpv-seek-step)))

(defun trel-video-mpv-seek-backward (&optional n)
  "Seek `trel-video-mpv-seek-step' seconds backward, or N seconds."
  (interactive "P")
  (trel-video-mpv-seek (- (if n (prefix-numeric-value n) trel-video-mpv-seek-step))))

(defun trel-video-mpv-seek-forward-long ()
  "Seek `trel-video-mpv-long-seek-step' seconds forward."
  (interactive)
  (trel-video-mpv-seek trel-video-mpv-long-seek-step))

(defun trel-video-mpv-seek-backward-long ()
  "Seek `trel-video-mpv-long-seek-step' seconds backward."
  (interactive)
  (trel-video-mpv-seek (- trel-video-mpv-long-seek-step)))

(defun trel-video-mpv--set-speed (p speed)
  "Set the playback speed of player P to SPEED, within libmpv's limits."
  (let ((r (trel-video-mpv--mpv-set (trel-video-mpv--player-handle p) "speed"
                                    (float (min 100.0 (max 0.01 speed))))))
    (when (trel-video-mpv--check r #'message "speed")
      (message "Speed %.2fx" (or (trel-video-mpv--get p "speed" 'float) speed)))))

(defun trel-video-mpv-faster ()
  "Play faster, by the factor `trel-video-mpv-speed-step'."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p (* (or (trel-video-mpv--get p "speed" 'float) 1.0)
                                    trel-video-mpv-speed-step))))

(defun trel-video-mpv-slower ()
  "Play slower, by the factor `trel-video-mpv-speed-step'."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p (/ (or (trel-video-mpv--get p "speed" 'float) 1.0)
                                    trel-video-mpv-speed-step))))

(defun trel-video-mpv-normal-speed ()
  "Play at normal speed."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p 1.0)))

(defun trel-video-mpv-volume-up ()
  "Raise the volume by `trel-video-mpv-volume-step' percent."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "add" "volume" (number-to-string trel-video-mpv-volume-step))))

(defun trel-video-mpv-volume-down ()
  "Lower the volume by `trel-video-mpv-volume-step' percent."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "add" "volume" (number-to-string (- trel-video-mpv-volume-step)))))

(defun trel-video-mpv-toggle-mute ()
  "Mute or unmute the sound."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "cycle" "mute")))

(defun trel-video-mpv--tracks (p type)
  "Return the tracks of TYPE (\"audio\", \"video\" or \"sub\") of player P."
  (seq-filter (lambda (track) (equal (cdr (assoc "type" track)) type))
              (trel-video-mpv--get p "track-list")))

(defun trel-video-mpv--track-name (track &optional detail)
  "Return a short description of TRACK: its number, title and language.
With DETAIL non-nil, the file of an external track and the codec follow."
  (let ((title (cdr (assoc "title" track)))
        (lang (cdr (assoc "lang" track)))
        (file (cdr (assoc "external-filename" track)))
        (codec (cdr (assoc "codec" track))))
    (concat (format "%s" (cdr (assoc "id" track)))
            (if (and (stringp title) (not (string-empty-p title))) (format " \"%s\"" title) "")
            (if (and (stringp lang) (not (string-empty-p lang))) (format " (%s)" lang) "")
            (if (cdr (assoc "albumart" track)) " (cover art)" "")
            (cond ((and detail (stringp file)) (concat ", " (file-name-nondirectory file)))
                  ((cdr (assoc "external" track)) " (external)")
                  (t ""))
            (if (and detail (stringp codec)) (concat ", " codec) ""))))

(defun trel-video-mpv--track-message (p type)
  "Say which track of TYPE player P now plays, with its title and language."
  (let* ((tracks (trel-video-mpv--tracks p type))
         (kind (pcase type ("audio" "Audio") ("video" "Video") (_ "Subtitles")))
         ;; The track property changes at once; the track list follows a moment later.
         (id (trel-video-mpv--get p (pcase type ("audio" "aid") ("video" "vid") (_ "sid"))
                                  'string))
         (selected (seq-find (lambda (track) (equal (format "%s" (cdr (assoc "id" track))) id))
                             tracks)))
    (cond ((null tracks) (message "%s: none in this file" kind))
          ((null selected) (message "%s off" kind))
          (t (message "%s track %s, %d of %d" kind (trel-video-mpv--track-name selected)
                      (1+ (seq-position tracks selected)) (length tracks))))))

(defun trel-video-mpv--cycle-track (p property type &rest direction)
  "Switch PROPERTY of player P to its next TYPE track, or the one DIRECTION names."
  (when (apply #'trel-video-mpv--run p "cycle" property direction)
    (trel-video-mpv--track-message p type)))

(defun trel-video-mpv-next-subtitle ()
  "Show the next subtitle track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "sub" "sub")))

(defun trel-video-mpv-previous-subtitle ()
  "Show the previous subtitle track."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "sub" "sub" "down")))

(defun trel-video-mpv-next-audio ()
  "Play the next audio track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "audio" "audio")))

(defun trel-video-mpv-next-video ()
  "Show the next video track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "video" "video")
    (trel-video-mpv--check-video p)))

(defun trel-video-mpv-toggle-subtitles ()
  "Show or hide the subtitles."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "cycle" "sub-visibility")
      (message (if (trel-video-mpv--get p "sub-visibility" 'bool)
                   "Subtitles shown"
                 "Subtitles hidden")))))

(defun trel-video-mpv-show-tracks ()
  "Show the tracks of the file, the ones playing marked with *."
  (interactive)
  (trel-video-mpv--with-player p
    (let ((tracks (trel-video-mpv--get p "track-list")))
      (message "%s"
               (if (null tracks)
                   "No tracks"
                 (mapconcat (lambda (track)
                              (format "%s %-9s %s"
                                      (if (cdr (assoc "selected" track)) "*" " ")
                                      (cdr (assoc "type" track))
                                      (trel-video-mpv--track-name track)))
                            tracks "\n"))))))

;;;; Chapters

(defun trel-video-mpv--chapter-message (p index)
  "Tell the title of chapter INDEX of player P, which it is going to."
  (let ((count (length (trel-video-mpv--state-chapters (trel-video-mpv--st p)))))
    (if (and (>= index 0) (< index count))
        (message "Chapter %d of %d: %s" (1+ index) count (trel-video-mpv--chapter-title p index))
      (message "No more chapters"))))

(defun trel-video-mpv--add-chapter (p n)
  "Move player P by N chapters."
  (if (null (trel-video-mpv--state-chapters (trel-video-mpv--st p)))
      (message "This file has no chapters")
    (let ((current (or (trel-video-mpv--get p "chapter" 'int) -1)))
      (when (trel-video-mpv--run p "add" "chapter" (number-to-string n))
        (trel-video-mpv--chapter-message p (+ current n))))))

(defun trel-video-mpv-next-chapter ()
  "Go to the next chapter."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--add-chapter p 1)))

(defun trel-video-mpv-previous-chapter ()
  "Go to the start of the previous chapter."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--add-chapter p -1)))

(defun trel-video-mpv-choose-chapter (title)
  "Go to the chapter named TITLE, read with completion.
The candidates are the titles, each annotated with its number and time."
  (interactive
   (let* ((p (trel-video-mpv--this-player))
          (chapters (or (trel-video-mpv--state-chapters (trel-video-mpv--st p))
                        (user-error "This file has no chapters")))
          (choices (trel-video-mpv--chapter-choices p chapters)))
     (list (completing-read
            "Chapter: "
            (lambda (string predicate action)
              (if (eq action 'metadata)
                  `(metadata (display-sort-function . identity)
                             (annotation-function
                              . ,(lambda (choice)
                                   (let ((i (seq-position choices choice)))
                                     (and i (format "  %d. %s" (1+ i)
                                                    (trel-video-mpv--time
                                                     (cdr (assoc "time" (nth i chapters))))))))))
                (complete-with-action action choices string predicate)))
            nil t nil nil
            (nth (or (trel-video-mpv--state-chapter (trel-video-mpv--st p)) 0) choices)))))
  (trel-video-mpv--with-player p
    (let ((index (seq-position (trel-video-mpv--chapter-choices
                                p (trel-video-mpv--state-chapters (trel-video-mpv--st p)))
                               title)))
      (unless index
        (user-error "No chapter %s" title))
      (when (trel-video-mpv--run p "set" "chapter" (number-to-string index))
        (trel-video-mpv--chapter-message p index)))))

(defun trel-video-mpv--chapter-choices (p chapters)
  "Return the completion candidates of CHAPTERS of player P, in order.
They are the titles, so that typing a title finds it; a title that two
chapters share has its number after it."
  (let* ((titles (mapcar (lambda (i) (trel-video-mpv--chapter-title p i))
                         (number-sequence 0 (1- (length chapters)))))
         (i 0))
    (mapcar (lambda (title)
              (setq i (1+ i))
              (if (> (seq-count (lambda (other) (equal other title)) titles) 1)
                  (format "%s <%d>" title i)
                title))
            titles)))

;;;; Loops

(defun trel-video-mpv-ab-loop ()
  "Set point A of the A-B loop, then point B, then clear the loop."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "ab-loop")
      (let ((a (trel-video-mpv--time-property p "ab-loop-a"))
            (b (trel-video-mpv--time-property p "ab-loop-b")))
        (cond ((and a b) (message "A-B loop from %s to %s"
                                  (trel-video-mpv--time a) (trel-video-mpv--time b)))
              (a (message "A-B loop: A at %s; l again sets B" (trel-video-mpv--time a)))
              (t (message "A-B loop cleared")))))))

(defun trel-video-mpv-toggle-loop ()
  "Play the file again and again, or stop doing so."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "cycle-values" "loop-file" "inf" "no")
      (message (if (equal (trel-video-mpv--get p "loop-file" 'string) "no")
                   "Not looping this file"
                 "Looping this file")))))

(defun trel-video-mpv-frame-step ()
  "Show the next frame and pause."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "frame-step")))

(defun trel-video-mpv-frame-back-step ()
  "Show the previous frame and pause."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "frame-back-step")))

(defun trel-video-mpv--frame-file-name (p)
  "Return a new file name for the current frame of player P.
It is made of the title and the position, in `trel-video-mpv-frame-directory'."
  (let* ((title (string-trim (replace-regexp-in-string
                              "[^[:alnum:]_.-]+" "-"
                              (file-name-sans-extension
                               (trel-video-mpv--state-title (trel-video-mpv--st p))))
                             "[-.]+" "[-.]+"))
         (pos (max 0.0 (or (trel-video-mpv--get p "time-pos" 'float) 0.0)))
         (h (floor pos 3600))
         (m (% (floor pos 60) 60))
         (sec (- pos (* 60 (floor pos 60))))
         (base (expand-file-name
                (format "%s-at-%s" (truncate-string-to-width title 60)
                        (if (> h 0)
                            (format "%dh%02dm%06.3fs" h m sec)
                          (format "%dm%06.3fs" m sec)))
                (or trel-video-mpv-frame-directory default-directory)))
         (file (concat base "." trel-video-mpv-frame-format))
         (n 1))
    (while (file-exists-p file)
      (setq file (format "%s-%d.%s" base n trel-video-mpv-frame-format)
            n (1+ n)))
    file))

(defun trel-video-mpv-save-frame (&optional file ask)
  "Save the current frame with the subtitles shown, as an image; return its file.
The image has the video's own size.  The file is FILE, or one named
after the title and the position in `trel-video-mpv-frame-directory'.
With ASK non-nil (interactively, a prefix argument), read the file
name, pausing while asking.  The extension of the file name chooses
the image type: png, jpg or webp."
  (interactive (list nil current-prefix-arg))
  (trel-video-mpv--save-frame file ask "subtitles"))

(defun trel-video-mpv-save-frame-without-subtitles (&optional file ask)
  "Save the current frame without subtitles, as an image; return its file.
FILE and ASK are as for `trel-video-mpv-save-frame'."
  (interactive (list nil current-prefix-arg))
  (trel-video-mpv--save-frame file ask "video"))

(defun trel-video-mpv--save-frame (file ask mode)
  "Save the current frame to FILE, asking for it when ASK, in screenshot MODE."
  (trel-video-mpv--with-player p
    (let ((resume nil))
      (unwind-protect
          (progn
            (when ask
              ;; The frame to save is the one on the screen now, not the one after the question.
              (unless (trel-video-mpv--get p "pause" 'bool)
                (setq resume (trel-video-mpv--run p "set" "pause" "yes")))
              (let ((default (trel-video-mpv--frame-file-name p)))
                (setq file (read-file-name "Save frame to: " (file-name-directory default) nil
                                           nil (file-name-nondirectory default))))
              (when (and (file-exists-p file)
                         (not (y-or-n-p (format "%s exists; replace it? " file))))
                (user-error "Frame not saved")))
            (setq file (expand-file-name (or file (trel-video-mpv--frame-file-name p))))
            (trel-video-mpv--check (trel-video-mpv--mpv-command
                                    (trel-video-mpv--player-handle p)
                                    (list "screenshot-to-file" file mode))
                                   #'user-error "The frame could not be saved")
            (message "Saved the frame at %s to %s"
                     (trel-video-mpv--time (trel-video-mpv--get p "time-pos" 'float)) file)
            file)
        (when resume
          (trel-video-mpv--run p "set" "pause" "no"))))))

(defun trel-video-mpv-quit ()
  "Stop playing and kill the buffer.
With `trel-video-mpv-resume', the position is remembered."
  (interactive)
  (quit-window t))

(defun trel-video-mpv-reload ()
  "Load the file again at the same position, as when it has changed meanwhile."
  (interactive)
  (trel-video-mpv--with-player p
    (let ((pos (trel-video-mpv--get p "time-pos" 'float)))
      (if (not (trel-video-mpv--current-path p))
          (message "Nothing to reload")
        (trel-video-mpv--start-at p pos t)
        (when (trel-video-mpv--run p "playlist-play-index" "current")
          (message "Reloading %s" (trel-video-mpv--state-title (trel-video-mpv--st p))))))))

;;;; Playlists

(defun trel-video-mpv-append (sources &optional buffer)
  "Add SOURCES at the end of the playlist of the player in BUFFER.
SOURCES is as for `trel-video-mpv-play'.  BUFFER defaults to the current
buffer if it plays, else to the player seen most recently."
  (interactive (list (trel-video-mpv--read-source "Append to the playlist: ")))
  (with-current-buffer (or buffer (trel-video-mpv--some-player-buffer))
    (trel-video-mpv--with-player p
      (let ((entries (trel-video-mpv--expand-sources sources))
            (cache (make-hash-table :test 'equal)))
        (dolist (e entries)
          (apply #'trel-video-mpv--run p
                 (trel-video-mpv--loadfile-command e "append-play" cache)))
        (trel-video-mpv--run-hook 'trel-video-mpv-playlist-changed-functions (current-buffer))
        (message "Added %d to the playlist, which has %d entries" (length entries)
                 (or (trel-video-mpv--get p "playlist-count" 'int) 0))))))

(defun trel-video-mpv--move-in-playlist (command)
  "Run the playlist COMMAND on the current player, remembering where it was."
  (trel-video-mpv--with-player p
    (trel-video-mpv--save-position p)
    (unless (trel-video-mpv--run p command)
      (message "No %s entry in the playlist"
               (if (equal command "playlist-next") "next" "previous")))))

(defun trel-video-mpv-playlist-next ()
  "Play the next entry of the playlist."
  (interactive)
  (trel-video-mpv--move-in-playlist "playlist-next"))

(defun trel-video-mpv-playlist-previous ()
  "Play the previous entry of the playlist."
  (interactive)
  (trel-video-mpv--move-in-playlist "playlist-prev"))

;;;; Entry points

(defun trel-video-mpv--read-source (&optional prompt)
  "Read what `trel-video-mpv-play' plays, with PROMPT.
In Dired it is the marked files, or the file at point; with a prefix
argument other than \[universal-argument] twice it is a URL."
  (cond ((and current-prefix-arg (not (equal current-prefix-arg '(16))))
         (trel-video-mpv--read-url))
        ((derived-mode-p 'dired-mode)
         (let ((files (dired-get-marked-files)))
           (cond ((null files) (user-error "No file on this line"))
                 ((cdr files) files)
                 (t (car files)))))
        (t (read-file-name (or prompt "Play video: ") nil nil t))))

(defun trel-video-mpv--read-url ()
  "Read a URL, offering the one at point."
  (let ((at-point (thing-at-point 'url t)))
    (read-string (format-prompt "Play URL" at-point) nil nil at-point)))

;;;###autoload
(defun trel-video-mpv-play (source &optional start new)
  "Play SOURCE in a player buffer; return the buffer.
SOURCE is a video or audio file, a directory (its video and audio
files, in the order of their names), an M3U or PLS playlist, a URL,
or a list of these.  START, when non-nil, is the position in seconds
to start at; otherwise a file starts where it was left, see
`trel-video-mpv-resume'.  A file or URL that a player buffer already
plays is not played twice: that buffer is shown, and plays on from
where it is (or from START); with NEW non-nil a new player plays it
all the same.
Interactively, in Dired play the marked files or the file at point,
else read a file name; with \[universal-argument] read a URL; with it
twice, play in a new player even what another plays already.  See
`trel-video-mpv-mode' for the keys."
  (interactive (list (trel-video-mpv--read-source) nil (equal current-prefix-arg '(16))))
  (let ((buffer (or (and (not new) (trel-video-mpv--resume-player source start))
                    (trel-video-mpv--open source start))))
    (when buffer
      (pop-to-buffer-same-window buffer))
    buffer))

(defun trel-video-mpv--buffer-playing (source)
  "Return a live player buffer whose current file or URL is SOURCE, or nil."
  (let ((source (if (trel-video-mpv--url-p source) source (expand-file-name source))))
    (seq-find (lambda (b)
                (let ((p (buffer-local-value 'trel-video-mpv--current b)))
                  (and p (trel-video-mpv--player-handle p)
                       (equal (with-current-buffer b (trel-video-mpv--current-path p))
                              source))))
              (trel-video-mpv--player-buffers))))

(defun trel-video-mpv--resume-player (source start)
  "Return the buffer that plays SOURCE, playing on from START or where it is.
Return nil when SOURCE is not a single file or URL that a player plays.
A pattern libmpv generates is no file: each play of it is a new player."
  (let ((buffer (and (stringp source) (not (trel-video-mpv--generated-p source))
                     (not (and (not (trel-video-mpv--url-p source)) (file-directory-p source)))
                     (trel-video-mpv--buffer-playing source))))
    (when buffer
      (with-current-buffer buffer
        (trel-video-mpv--with-player p
          (when start
            (trel-video-mpv--run p "seek" (trel-video-mpv--seconds-string start) "absolute"))
          (when (trel-video-mpv--get p "pause" 'bool)
            (trel-video-mpv--run p "set" "pause" "no"))))
      buffer)))

(defun trel-video-mpv--open (source &optional start)
  "Make a player buffer for SOURCE, starting at START; return it, not shown.
SOURCE is as for `trel-video-mpv-play'.  Return nil when the module is
being built: SOURCE is then played once it is loaded."
  (let ((sources (trel-video-mpv--expand-sources source)))
    (when (trel-video-mpv--ensure-module (lambda () (trel-video-mpv-play source start)))
      (trel-video-mpv--ensure-libmpv)
      (trel-video-mpv--start sources start))))

(defun trel-video-mpv--start (sources &optional start)
  "Make a player for SOURCES in a new `trel-video-mpv-mode' buffer; return it.
SOURCES is a list of sources, played one after the other.  START, when
non-nil, is the position in seconds to start the first at."
  (let ((display (trel-video-mpv--make-display))
        (buffer nil)
        (done nil))
    (unwind-protect
        (progn
          (setq buffer (generate-new-buffer
                        (format "*Video: %s*" (trel-video-mpv--source-title (car sources)))))
          (with-current-buffer buffer
            (trel-video-mpv-mode)
            (unless (trel-video-mpv--url-p (car sources))
              (setq default-directory (file-name-directory (car sources)))))
          (trel-video-mpv--launch buffer display sources start)
          (setq done t)
          buffer)
      (unless done
        ;; Killing the buffer destroys the player, if it was made.
        (if (buffer-live-p buffer)
            (kill-buffer buffer)
          (trel-video-mpv--display-release display nil))))))

(defun trel-video-mpv--visit (source seconds)
  "Return a player buffer that plays SOURCE from SECONDS, not shown.
A buffer that already plays SOURCE seeks there; else a new one starts there."
  (let ((playing (trel-video-mpv--buffer-playing source)))
    (if (not playing)
        (trel-video-mpv--open (if (trel-video-mpv--url-p source) source (expand-file-name source))
                              seconds)
      (with-current-buffer playing
        (trel-video-mpv--with-player p
          (when seconds
            (trel-video-mpv--run p "seek" (trel-video-mpv--seconds-string seconds) "absolute"))))
      playing)))

(defun trel-video-mpv--name-buffer (buffer)
  "Name the player BUFFER after the file it has loaded, as it was named at first."
  (with-current-buffer buffer
    (let* ((p trel-video-mpv--current)
           (path (and p (trel-video-mpv--current-path p)))
           (title (and path (trel-video-mpv--source-title path))))
      (when (and title (not (equal title (trel-video-mpv--buffer-title buffer))))
        (rename-buffer (format "*Video: %s*" title) t)))))

;; A playlist's later entries name the buffer too.
(add-hook 'trel-video-mpv-file-loaded-functions #'trel-video-mpv--name-buffer)

;;;###autoload
(defun trel-video-mpv-play-url (url &optional new)
  "Play URL in a player buffer; return the buffer.
Any URL that libmpv opens will do, streaming sites included when
yt-dlp is installed.  A URL that a player buffer plays already is
shown there, unless NEW is non-nil (interactively, with a prefix
argument): then a new player plays it too."
  (interactive (list (trel-video-mpv--read-url) current-prefix-arg))
  (trel-video-mpv-play url nil new))

;;;###autoload
(defun trel-video-mpv-demo ()
  "Play `trel-video-mpv-demo-source', a generated test pattern."
  (interactive)
  (trel-video-mpv-play trel-video-mpv-demo-source))

;;;; Org links and loading

(declare-function org-link-set-parameters "ol" (type &rest parameters))
(declare-function trel-video-mpv-org-follow "trel-video-mpv-links" (path &optional arg))
(declare-function trel-video-mpv-org-store-link "trel-video-mpv-links" ())

;;;###autoload
(with-eval-after-load 'org
  (org-link-set-parameters "trel-video-mpv"
                           :follow #'trel-video-mpv-org-follow
                           :store #'trel-video-mpv-org-store-link))

(defun trel-video-mpv--load-time ()
  "Load the module when the package is loaded, or offer to build it."
  (unless (or (trel-video-mpv--module-loaded-p) (bound-and-true-p byte-compile-current-file))
    (condition-case err
        (cond ((trel-video-mpv--find-module)
               (trel-video-mpv--load-module (trel-video-mpv--find-module)))
              ((or (not noninteractive) trel-video-mpv-build-without-asking)
               (trel-video-mpv--ensure-module)))
      ((error quit)
       (display-warning 'trel-video-mpv (error-message-string err))))))

(trel-video-mpv--load-time)

(provide 'trel-video-mpv)
;;; trel-video-mpv.el ends here
