;;; trel-video-mpv-transcript.el --- A transcript that follows a video  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; In a player buffer of trel-video-mpv, M-x trel-video-mpv-transcript (t)
;; opens the cues of the selected text subtitle track in a buffer of
;; their own, one line per cue with its start time.  As the video plays,
;; the cue being spoken is highlighted and kept in view; RET or mouse-1
;; on a line plays the video from that cue.  The buffer is plain text,
;; so isearch, occur and the rest of Emacs work in it, and
;; `org-store-link' on a line stores a link to the video at that cue.
;;
;; The cues come from the track that mpv plays: a subtitle file beside
;; the video (SubRip .srt and WebVTT .vtt files are read directly) or a
;; track inside the video file (SubRip, ASS or WebVTT), which ffmpeg
;; reads out (see `trel-video-mpv-ffmpeg-program').  Reading a long
;; video's track takes a moment: it runs in the background.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)
(require 'trel-video-mpv-links)

(defgroup trel-video-mpv-transcript nil
  "The transcript of a video, that follows it as it plays."
  :group 'trel-video-mpv
  :prefix "trel-video-mpv-transcript-")

;;;; Options

(defcustom trel-video-mpv-ffmpeg-program "ffmpeg"
  "The ffmpeg program, which reads subtitle tracks out of video files."
  :type 'string
  :group 'trel-video-mpv-transcript)

(defcustom trel-video-mpv-transcript-follow-interval 0.2
  "Seconds between two looks at the video's position from a transcript."
  :type 'number
  :group 'trel-video-mpv-transcript)

(defcustom trel-video-mpv-transcript-hook nil
  "Functions run in a transcript buffer once its cues are in."
  :type 'hook
  :group 'trel-video-mpv-transcript)

(defface trel-video-mpv-transcript-current
  '((((class color) (background light)) :background "#d7e4f5" :extend t)
    (((class color) (background dark)) :background "#2f3f5a" :extend t)
    (t :inverse-video t))
  "Face of the cue being played in a transcript."
  :group 'trel-video-mpv-transcript)

(defface trel-video-mpv-transcript-time '((t :inherit shadow))
  "Face of the start times in a transcript."
  :group 'trel-video-mpv-transcript)

;;;; Reading cues

(defconst trel-video-mpv-transcript--time-regexp
  "\\(?:\\([0-9]+\\):\\)?\\([0-9]+\\):\\([0-9]+\\)\\(?:[,.]\\([0-9]+\\)\\)?"
  "A SubRip or WebVTT time stamp; WebVTT may leave out the hours.")

(defconst trel-video-mpv-transcript--timing-regexp
  (concat "^[ \t]*" trel-video-mpv-transcript--time-regexp
          "[ \t]*-->[ \t]*" trel-video-mpv-transcript--time-regexp)
  "The timing line of a cue: its start and its end.")

(defconst trel-video-mpv-transcript--picture-codecs
  '("hdmv_pgs_subtitle" "dvd_subtitle" "dvb_subtitle" "xsub" "pgssub" "dvdsub" "dvbsub")
  "Subtitle codecs whose cues are pictures, not text.")

(defconst trel-video-mpv-transcript--latest (* 1000 3600)
  "The latest time of a cue, in seconds: a cue said to start later is broken.")

(defun trel-video-mpv-transcript--seconds (first)
  "Return the seconds of the time stamp matched from group FIRST on.
Return nil for a time later than `trel-video-mpv-transcript--latest'."
  (let* ((h (match-string first))
         (frac (match-string (+ first 3)))
         ;; In integers, which have no limit: a stamp of 400 digits is then a number too
         ;; large, where floats would make it inf, or NaN once divided.
         (whole (+ (* 3600 (if h (string-to-number h) 0))
                   (* 60 (string-to-number (match-string (+ first 1))))
                   (string-to-number (match-string (+ first 2))))))
    (and (<= whole trel-video-mpv-transcript--latest)
         (+ whole (if frac (string-to-number (concat "0." frac)) 0.0)))))

(defun trel-video-mpv-transcript--clean (lines)
  "Return the text of a cue made of LINES, as one line without markup."
  (let ((text (mapconcat #'identity lines " ")))
    (dolist (r '(("<[^>\n]*>" . "")          ; WebVTT and SubRip tags: <i>, <v Bob>, <c.x>
                 ("{\\\\[^}]*}" . "")        ; ASS override blocks
                 ("\\\\[Nnh]" . " ")         ; ASS line breaks and hard spaces
                 ("&amp;" . "&") ("&lt;" . "<") ("&gt;" . ">") ("&nbsp;" . " ")
                 ("&lrm;\\|&rlm;" . "")
                 ("[ \t\n\u00a0]+" . " ")))
      (setq text (replace-regexp-in-string (car r) (cdr r) text t t)))
    (string-trim text)))

(defun trel-video-mpv-transcript-parse (text)
  "Return the cues of TEXT, a SubRip or WebVTT file, sorted by start.
Each cue is a list (START END TEXT): START and END in seconds, TEXT
its lines joined into one without markup.  Cues without text, and
cues whose times are of no video, are left out."
  (let ((cues nil))
    (with-temp-buffer
      (insert text)
      (goto-char (point-min))
      (while (re-search-forward "\r$" nil t)
        (replace-match ""))
      (goto-char (point-min))
      (while (re-search-forward trel-video-mpv-transcript--timing-regexp nil t)
        (let ((start (trel-video-mpv-transcript--seconds 1))
              (end (trel-video-mpv-transcript--seconds 5))
              (lines nil))
          (forward-line 1)
          (while (and (not (eobp)) (not (looking-at-p "[ \t]*$")))
            (push (buffer-substring (point) (line-end-position)) lines)
            (forward-line 1))
          (let ((clean (trel-video-mpv-transcript--clean (nreverse lines))))
            ;; mpv shows no cue that ends before it starts: neither does the transcript.
            (unless (or (string-empty-p clean) (not (and start end (<= start end))))
              (push (list start end clean) cues))))))
    (sort (nreverse cues) (lambda (a b) (< (car a) (car b))))))

(defun trel-video-mpv-transcript--read-file (file)
  "Return the cues of the SubRip or WebVTT FILE."
  (with-temp-buffer
    (let ((coding-system-for-read 'utf-8-auto-dos))
      (insert-file-contents file))
    (trel-video-mpv-transcript-parse (buffer-string))))

(defun trel-video-mpv-transcript--regular-p (file)
  "Return non-nil when FILE is a regular file, or a link to one.
Nothing else is opened: opening a FIFO blocks Emacs until something
writes to it, beyond the reach of \\[keyboard-quit], and a device may
never end."
  (file-regular-p (file-truename file)))

(defun trel-video-mpv-transcript--direct-p (file)
  "Return non-nil when FILE is a subtitle file read without ffmpeg."
  (member (downcase (or (file-name-extension file) "")) '("srt" "vtt")))

;;;; The tracks of a player

(defun trel-video-mpv-transcript--player-buffer ()
  "Return the current buffer when it plays a video, else signal an error."
  (unless (and (derived-mode-p 'trel-video-mpv-mode) trel-video-mpv--current)
    (user-error "Not a video buffer: play a video with M-x trel-video-mpv-play"))
  (current-buffer))

(defun trel-video-mpv-transcript--choose-track (tracks ask)
  "Return the track of TRACKS to read: the selected one, else the first.
With ASK non-nil, and more than one track, read which one."
  (if (and ask (cdr tracks))
      (let* ((names (mapcar (lambda (track)
                              (cons (trel-video-mpv--track-name track t) track))
                            tracks))
             (default (car (or (seq-find (lambda (n) (cdr (assoc "selected" (cdr n)))) names)
                               names))))
        (cdr (assoc (completing-read (format-prompt "Transcript of" default)
                                     names nil t nil nil default)
                    names)))
    (or (seq-find (lambda (track) (cdr (assoc "selected" track))) tracks)
        (car tracks))))

(defun trel-video-mpv-transcript--beside (source)
  "Return a SubRip or WebVTT file beside the video file SOURCE, or nil.
It is the first regular file whose name starts with the video's name
without extension: a FIFO or a device of such a name is passed over."
  (when (and source (not (trel-video-mpv--url-p source))
             (file-directory-p (or (file-name-directory source) default-directory)))
    (let ((base (file-name-sans-extension (file-name-nondirectory source))))
      (seq-find #'trel-video-mpv-transcript--regular-p
                (directory-files (or (file-name-directory source) default-directory) t
                                 (concat "\\`" (regexp-quote base) ".*\\.\\(?:srt\\|vtt\\)\\'"))))))

;;;; The transcript buffer

(cl-defstruct (trel-video-mpv-transcript--view
               (:constructor trel-video-mpv-transcript--view-make)
               (:copier nil))
  "A transcript buffer: the video it follows and its cues."
  player           ; the buffer of the video this transcript follows
  source           ; the file or URL of that video
  track            ; the track shown, as mpv's track-list has it, or its file
  cues             ; a vector of (START END TEXT) sorted by start
  current          ; the index of the highlighted cue, or nil
  overlay          ; the overlay that highlights the current cue
  timer            ; the timer that follows the video
  process          ; the ffmpeg process that reads the cues, while it runs
  seeking          ; (TARGET . DEADLINE) of a seek from the transcript not yet taken up
  status)          ; what the header line says about the cues: nil once they are in

(defvar-local trel-video-mpv-transcript--this nil
  "The transcript of this buffer, a `trel-video-mpv-transcript--view'.")

(defvar trel-video-mpv-transcript-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'trel-video-mpv-transcript-seek)
    (define-key map [mouse-1] #'trel-video-mpv-transcript-mouse-seek)
    (define-key map "n" #'next-line)
    (define-key map "p" #'previous-line)
    (define-key map "." #'trel-video-mpv-transcript-goto-current)
    (define-key map "v" #'trel-video-mpv-transcript-show-video)
    map)
  "Keys of `trel-video-mpv-transcript-mode'.")

(define-derived-mode trel-video-mpv-transcript-mode special-mode "Transcript"
  "Major mode of the transcript of a video, one line per cue.
\\<trel-video-mpv-transcript-mode-map>
\\[trel-video-mpv-transcript-seek] on a line, or a click on it, plays the video
from that cue; the cue being played is highlighted and kept in view.

\\{trel-video-mpv-transcript-mode-map}"
  :group 'trel-video-mpv-transcript
  (setq-local truncate-lines nil
              word-wrap t
              header-line-format '(:eval (trel-video-mpv-transcript--header-line)))
  (setq-local trel-video-mpv-transcript--this (trel-video-mpv-transcript--view-make))
  (setq-local trel-video-mpv-org-link-function #'trel-video-mpv-transcript--link-at-point)
  (add-hook 'kill-buffer-hook #'trel-video-mpv-transcript--stop nil t))

(defun trel-video-mpv-transcript--header-line ()
  "Return the header line of the current transcript."
  (let ((view trel-video-mpv-transcript--this))
    (concat " "
            (if (buffer-live-p (trel-video-mpv-transcript--view-player view))
                (buffer-name (trel-video-mpv-transcript--view-player view))
              "The video's buffer is gone")
            (if (stringp (trel-video-mpv-transcript--view-track view))
                (concat "  " (file-name-nondirectory (trel-video-mpv-transcript--view-track view)))
              (and (trel-video-mpv-transcript--view-track view)
                   (concat "  " (trel-video-mpv--track-name
                                 (trel-video-mpv-transcript--view-track view)))))
            (if (trel-video-mpv-transcript--view-status view)
                (concat "  " (trel-video-mpv-transcript--view-status view))
              (format "  %d cues" (length (trel-video-mpv-transcript--view-cues view)))))))

(defun trel-video-mpv-transcript--fill (cues)
  "Show CUES, a list of (START END TEXT), one line each."
  (let ((view trel-video-mpv-transcript--this))
    (let* ((inhibit-read-only t)
           (vector (vconcat cues))
           (width (apply #'max 4 (mapcar (lambda (c)
                                           (length (trel-video-mpv--time (car c))))
                                         cues))))
      (setf (trel-video-mpv-transcript--view-cues view) vector
            (trel-video-mpv-transcript--view-current view) nil
            (trel-video-mpv-transcript--view-status view) (and (null cues) "no cues on this track"))
      (erase-buffer)
      (dotimes (i (length vector))
        (let ((cue (aref vector i))
              (start (point)))
          (insert (propertize (string-pad (trel-video-mpv--time (car cue)) width)
                              'face 'trel-video-mpv-transcript-time)
                  "  " (nth 2 cue) "\n")
          (add-text-properties start (point)
                               (list 'trel-video-mpv-cue i
                                     'mouse-face 'highlight
                                     'help-echo "mouse-1: play the video from this cue"))))
      (goto-char (point-min))
      (set-buffer-modified-p nil)
      (unless (trel-video-mpv-transcript--view-overlay view)
        (setf (trel-video-mpv-transcript--view-overlay view) (make-overlay (point-min) (point-min)))
        (overlay-put (trel-video-mpv-transcript--view-overlay view)
                     'face 'trel-video-mpv-transcript-current)
        ;; Above `mouse-face', which covers every line.
        (overlay-put (trel-video-mpv-transcript--view-overlay view) 'priority 10))
      (move-overlay (trel-video-mpv-transcript--view-overlay view) (point-min) (point-min))
      (trel-video-mpv-transcript--follow (current-buffer))
      (run-hooks 'trel-video-mpv-transcript-hook))))

(defun trel-video-mpv-transcript--fail (message)
  "Show MESSAGE in place of the cues, and in the echo area."
  (let ((view trel-video-mpv-transcript--this))
    (let ((inhibit-read-only t))
      (erase-buffer)
      (insert message "\n")
      (setf (trel-video-mpv-transcript--view-status view) "no cues")
      (message "%s" message))))

(defun trel-video-mpv-transcript--ffmpeg ()
  "Return the ffmpeg program, or signal an error naming how to get it."
  (or (executable-find trel-video-mpv-ffmpeg-program)
      (user-error "Reading this subtitle track needs ffmpeg, which was not found (%s): \
install it (Debian and Ubuntu: sudo apt install ffmpeg) or set `trel-video-mpv-ffmpeg-program'"
                  trel-video-mpv-ffmpeg-program)))

(defun trel-video-mpv-transcript--extract (program input stream)
  "Read the cues of STREAM of INPUT with the ffmpeg PROGRAM, in the background.
STREAM is ffmpeg's stream specifier within INPUT, such as \"2\" or
\"s:0\".  The cues fill the current buffer when ffmpeg has finished."
  (let ((view trel-video-mpv-transcript--this))
    (let* ((buffer (current-buffer))
           (out (generate-new-buffer " *trel-video-mpv-transcript ffmpeg*"))
           (err (generate-new-buffer " *trel-video-mpv-transcript ffmpeg errors*")))
      (setf (trel-video-mpv-transcript--view-status view) "reading the cues...")
      (setf (trel-video-mpv-transcript--view-process view)
            (make-process
             :name "trel-video-mpv-transcript"
             :buffer out
             :stderr err
             :coding 'utf-8
             :connection-type 'pipe
             :noquery t
             :command (list program "-nostdin" "-hide_banner" "-loglevel" "error"
                            "-i" input "-map" (concat "0:" stream) "-f" "srt" "-")
             :sentinel
             (lambda (process _event)
               (unless (process-live-p process)
                 (let ((text (with-current-buffer out (buffer-string)))
                       (errors (string-trim (with-current-buffer err (buffer-string)))))
                   (kill-buffer out)
                   (kill-buffer err)
                   (when (buffer-live-p buffer)
                     (with-current-buffer buffer
                       (setf (trel-video-mpv-transcript--view-process view) nil)
                       (if (and (eq (process-status process) 'exit)
                                (eql (process-exit-status process) 0))
                           (trel-video-mpv-transcript--fill
                            (trel-video-mpv-transcript-parse text))
                         (trel-video-mpv-transcript--fail
                          (format "ffmpeg could not read the subtitle track: %s"
                                  (if (string-empty-p errors)
                                      (string-trim (format "%s %s" (process-status process)
                                                           (process-exit-status process)))
                                    errors)))))))))))
      (set-process-query-on-exit-flag (trel-video-mpv-transcript--view-process view) nil))))

(defun trel-video-mpv-transcript--stop ()
  "Stop following the video and reading cues."
  (let ((view trel-video-mpv-transcript--this))
    (when (trel-video-mpv-transcript--view-timer view)
      (cancel-timer (trel-video-mpv-transcript--view-timer view))
      (setf (trel-video-mpv-transcript--view-timer view) nil))
    (when (process-live-p (trel-video-mpv-transcript--view-process view))
      (delete-process (trel-video-mpv-transcript--view-process view)))))

(defun trel-video-mpv-transcript--load (track source)
  "Read the cues of TRACK of the video SOURCE into the current buffer.
TRACK is an entry of mpv's track-list, or a subtitle file's name."
  (let* ((file (if (stringp track) track (cdr (assoc "external-filename" track))))
         (codec (and (consp track) (cdr (assoc "codec" track)))))
    (when (member codec trel-video-mpv-transcript--picture-codecs)
      (user-error "The subtitles of %s are pictures, not text: they have no transcript"
                  (trel-video-mpv--track-name track t)))
    (cond ((and file (trel-video-mpv--url-p file))
           (trel-video-mpv-transcript--extract (trel-video-mpv-transcript--ffmpeg) file "s:0"))
          ((and file (not (trel-video-mpv-transcript--regular-p file)))
           (user-error "The subtitles of %s are not in a regular file: they have no transcript"
                       (trel-video-mpv--track-name track t)))
          ((and file (trel-video-mpv-transcript--direct-p file))
           (trel-video-mpv-transcript--fill (trel-video-mpv-transcript--read-file file)))
          (file
           (trel-video-mpv-transcript--extract (trel-video-mpv-transcript--ffmpeg) file "s:0"))
          (t
           (let ((index (cdr (assoc "ff-index" track))))
             (unless (integerp index)
               (user-error "The player does not say where %s is in the file"
                           (trel-video-mpv--track-name track t)))
             (trel-video-mpv-transcript--extract (trel-video-mpv-transcript--ffmpeg)
                                                 source (number-to-string index)))))))

(defun trel-video-mpv-transcript--same-track-p (a b)
  "Return non-nil when A and B are the same track or file.
Tracks are compared by their id: their other fields, such as
whether they are selected, change as the video plays."
  (if (and (consp a) (consp b))
      (equal (cdr (assoc "id" a)) (cdr (assoc "id" b)))
    (equal a b)))

;;;###autoload
(defun trel-video-mpv-transcript (&optional ask)
  "Show the cues of the video's subtitle track in a buffer; return that buffer.
Run it in a player buffer.  The track is the selected subtitle track,
else the first one; with ASK non-nil (interactively, a prefix
argument), read which track.  A SubRip or WebVTT file beside the
video serves when the video has no subtitle track.  See
`trel-video-mpv-transcript-mode' for the keys."
  (interactive "P")
  (let* ((player (trel-video-mpv-transcript--player-buffer))
         (source (trel-video-mpv-get "path" 'string))
         (tracks (trel-video-mpv--tracks (trel-video-mpv--this-player) "sub"))
         (track (if tracks
                    (trel-video-mpv-transcript--choose-track tracks ask)
                  (or (trel-video-mpv-transcript--beside source)
                      (user-error "This video has no subtitle track%s"
                                  (if (trel-video-mpv-get "duration" 'float)
                                      ""
                                    " yet: it is still loading")))))
         (buffer (seq-find (lambda (b)
                             (let ((view (buffer-local-value 'trel-video-mpv-transcript--this b)))
                               (and view (eq (trel-video-mpv-transcript--view-player view)
                                             player))))
                           (buffer-list))))
    (unless (and buffer (trel-video-mpv-transcript--same-track-p
                         (trel-video-mpv-transcript--view-track
                          (buffer-local-value 'trel-video-mpv-transcript--this buffer))
                         track))
      (let ((new (not buffer)))
        (unless buffer
          (setq buffer (generate-new-buffer
                        (format "*Transcript: %s*" (trel-video-mpv--buffer-title player)))))
        (with-current-buffer buffer
          (unless (derived-mode-p 'trel-video-mpv-transcript-mode)
            (trel-video-mpv-transcript-mode))
          (trel-video-mpv-transcript--stop)
          (setf (trel-video-mpv-transcript--view-player trel-video-mpv-transcript--this) player
                (trel-video-mpv-transcript--view-source trel-video-mpv-transcript--this) source
                (trel-video-mpv-transcript--view-track trel-video-mpv-transcript--this) track
                default-directory (buffer-local-value 'default-directory player))
          (let ((inhibit-read-only t))
            (erase-buffer))
          (condition-case err
              (trel-video-mpv-transcript--load track source)
            ((error quit)
             (when new (kill-buffer buffer))
             (signal (car err) (cdr err))))
          (setf (trel-video-mpv-transcript--view-timer trel-video-mpv-transcript--this)
                (run-at-time trel-video-mpv-transcript-follow-interval
                             trel-video-mpv-transcript-follow-interval
                             #'trel-video-mpv-transcript--follow buffer)))))
    ;; The player draws only while it is shown: the transcript goes beside it.
    (let ((window (display-buffer buffer '((display-buffer-reuse-window
                                            display-buffer-pop-up-window)
                                           (inhibit-same-window . t)))))
      (when window
        (select-window window)))
    buffer))

;;;; Following the video

(defun trel-video-mpv-transcript--index-at (seconds)
  "Return the index of the last cue to start at SECONDS or before, or nil."
  (let ((view trel-video-mpv-transcript--this))
    (let ((cues (trel-video-mpv-transcript--view-cues view))
          (lo 0)
          (hi (length (trel-video-mpv-transcript--view-cues view))))
      ;; The first cue that starts after SECONDS is at HI.
      (while (< lo hi)
        (let ((mid (/ (+ lo hi) 2)))
          (if (<= (car (aref cues mid)) seconds)
              (setq lo (1+ mid))
            (setq hi mid))))
      (and (> lo 0) (1- lo)))))

(defun trel-video-mpv-transcript--line-of (index)
  "Return the position of the line of cue INDEX."
  (save-excursion
    (goto-char (point-min))
    (forward-line index)
    (point)))

(defun trel-video-mpv-transcript--set-current (index)
  "Highlight cue INDEX (nil for none) and keep it in view."
  (let ((view trel-video-mpv-transcript--this))
    (let ((old (trel-video-mpv-transcript--view-current view)))
      (unless (eql index old)
        (setf (trel-video-mpv-transcript--view-current view) index)
        (let* ((old-pos (and old (trel-video-mpv-transcript--line-of old)))
               (pos (and index (trel-video-mpv-transcript--line-of index))))
          (if pos
              (move-overlay (trel-video-mpv-transcript--view-overlay view) pos
                            (save-excursion (goto-char pos) (line-beginning-position 2)))
            (move-overlay (trel-video-mpv-transcript--view-overlay view) (point-min) (point-min)))
          (when pos
            ;; A window whose point sits on the cue that was playing follows the video; one
            ;; whose point was moved elsewhere, to read or to search, is left where it is.
            (dolist (w (get-buffer-window-list (current-buffer) nil t))
              (let ((wp (window-point w)))
                (when (or (null old-pos)
                          (and (>= wp old-pos)
                               (< wp (save-excursion (goto-char old-pos)
                                                     (line-beginning-position 2)))))
                  (set-window-point w pos)
                  (when (eq w (selected-window))
                    (goto-char pos)))))))))))

(defun trel-video-mpv-transcript--follow (buffer)
  "Highlight the cue of BUFFER that its video is playing."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let* ((view trel-video-mpv-transcript--this)
             (player (trel-video-mpv-transcript--view-player view)))
        (if (not (and (buffer-live-p player)
                      (buffer-local-value 'trel-video-mpv--current player)))
            (progn
              (trel-video-mpv-transcript--stop)
              (force-mode-line-update))
          (unless (or (trel-video-mpv-transcript--view-process view)
                      (bound-and-true-p isearch-mode))
            (let ((pos (condition-case nil
                           (with-current-buffer player (trel-video-mpv-get "time-pos" 'float))
                         (error nil)))
                  (seeking (trel-video-mpv-transcript--view-seeking view)))
              ;; libmpv takes a seek up a moment after it is asked for: until then the old
              ;; position would take the highlight back from the cue just chosen.
              (when (and seeking pos (or (< (abs (- pos (car seeking))) 0.5)
                                         (> (float-time) (cdr seeking))))
                (setf (trel-video-mpv-transcript--view-seeking view) nil))
              (when (and pos (not (trel-video-mpv-transcript--view-seeking view)))
                (trel-video-mpv-transcript--set-current
                 (trel-video-mpv-transcript--index-at pos))))))))))

;;;; Commands

(defun trel-video-mpv-transcript--cue-at (&optional pos)
  "Return the cue at POS or point, (START END TEXT), or signal an error."
  (let ((view trel-video-mpv-transcript--this))
    (let ((i (get-text-property (or pos (point)) 'trel-video-mpv-cue)))
      (unless i
        (user-error "No cue here"))
      (aref (trel-video-mpv-transcript--view-cues view) i))))

(defun trel-video-mpv-transcript--live-player ()
  "Return the buffer of the video, or signal an error when it is gone."
  (let ((view trel-video-mpv-transcript--this))
    (let ((player (trel-video-mpv-transcript--view-player view)))
      (unless (and (buffer-live-p player) (buffer-local-value 'trel-video-mpv--current player))
        (user-error "The video of this transcript is no longer playing"))
      player)))

(defun trel-video-mpv-transcript-seek (&optional pos)
  "Play the video from the start of the cue at POS, or at point."
  (interactive)
  (let ((view trel-video-mpv-transcript--this))
    (let ((cue (trel-video-mpv-transcript--cue-at pos))
          (player (trel-video-mpv-transcript--live-player)))
      (with-current-buffer player
        (trel-video-mpv-command "seek" (number-to-string (car cue)) "absolute"))
      (setf (trel-video-mpv-transcript--view-seeking view) (cons (car cue) (+ (float-time) 2.0)))
      (trel-video-mpv-transcript--set-current
       (get-text-property (or pos (point)) 'trel-video-mpv-cue))
      (unless (get-buffer-window player 'visible)
        (display-buffer player '(nil (inhibit-same-window . t)))))))

(defun trel-video-mpv-transcript-mouse-seek (event)
  "Play the video from the start of the cue clicked on in EVENT."
  (interactive "e")
  (let ((posn (event-start event)))
    (with-selected-window (posn-window posn)
      (goto-char (posn-point posn))
      (trel-video-mpv-transcript-seek))))

(defun trel-video-mpv-transcript-goto-current ()
  "Move point to the cue being played, to follow the video again."
  (interactive)
  (let ((current (trel-video-mpv-transcript--view-current trel-video-mpv-transcript--this)))
    (if current
        (goto-char (trel-video-mpv-transcript--line-of current))
      (message "No cue is playing"))))

(defun trel-video-mpv-transcript-show-video ()
  "Show the video's buffer in another window."
  (interactive)
  (display-buffer (trel-video-mpv-transcript--live-player) '(nil (inhibit-same-window . t))))

;;;; Org links

(defun trel-video-mpv-transcript-link ()
  "Return the Org link to the video at the cue at point, and its description.
The link is \"trel-video-mpv:FILE::SECONDS\"; the value is a cons
\(LINK . DESCRIPTION)."
  (let ((view trel-video-mpv-transcript--this))
    (let ((cue (trel-video-mpv-transcript--cue-at)))
      ;; To the millisecond: a link to a cue plays from its first frame, not the one before.
      (cons (trel-video-mpv-org-link-string
             (trel-video-mpv-transcript--view-source view) (car cue) 3)
            (nth 2 cue)))))

(defun trel-video-mpv-transcript--link-at-point ()
  "Return the Org link to the cue at point as (LINK . DESCRIPTION), or nil."
  (and (get-text-property (point) 'trel-video-mpv-cue)
       (trel-video-mpv-transcript-link)))

(provide 'trel-video-mpv-transcript)
;;; trel-video-mpv-transcript.el ends here
