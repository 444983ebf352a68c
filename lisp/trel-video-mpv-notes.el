;;; trel-video-mpv-notes.el --- Notes on a video: moments, frames, cues, clips and text  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `trel-video-mpv-notes-mode' makes a buffer of notes (Org first;
;; Markdown and plain text get links of their own kind) the notes of a
;; player buffer: the one shown beside it, or one it asks for.  Its keys,
;; under C-c _, insert at point, each on a line of its own:
;;
;;   C-c _ n   a link to the current moment (`n' in the player does the same)
;;   C-c _ f   the current frame, saved beside the notes and shown inline
;;   C-c _ c   the subtitle cue being spoken, with its link
;;   C-c _ v   the A-B loop, or the cue's span, cut as a clip beside the notes
;;   C-c _ t   the text on the frame, read by tesseract (C-u: in a rectangle
;;             dragged on the picture)
;;   C-c _ j   play the video from the moment of the note at point
;;   C-c _ SPC pause or play the video
;;   C-c _ F   `trel-video-mpv-notes-follow-mode': the note of the moment
;;             being played is highlighted and kept in view
;;
;; Everything goes on while the video plays, and Emacs never waits for it:
;; libmpv writes frames in the background (its screenshot command, run
;; asynchronously), and ffmpeg and tesseract run as processes, whose
;; progress the mode line shows.
;;
;; It uses trel-video-mpv-util, trel-video-mpv-player, the mode
;; trel-video-mpv, trel-video-mpv-links for the links and the buffer of
;; notes of a player, and trel-video-mpv-transcript for the ffmpeg program.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)
(require 'trel-video-mpv-links)
(require 'trel-video-mpv-transcript)

(declare-function org-display-inline-images "org" (&optional include-linked refresh beg end))
(declare-function org-link-unescape "ol" (link))
(declare-function org-link-make-string "ol" (link &optional description))
(defvar org-image-actual-width)
(defvar org-link-bracket-re)
(defvar markdown-follow-link-functions)
(defvar trel-video-mpv-notes-mode)
(defvar trel-video-mpv-notes-follow-mode)

(defgroup trel-video-mpv-notes nil
  "Notes on a video: links to moments, frames, cues, clips and text."
  :group 'trel-video-mpv
  :prefix "trel-video-mpv-notes-")

;;;; Options

(defcustom trel-video-mpv-notes-media-directory "%s-media"
  "Directory of the frames and clips of a file of notes, beside it.
A relative name is taken from the directory of the notes; %s in it
stands for the notes file's name without its extension, so that
notes.org keeps its pictures in notes-media/.  Notes that visit no
file use their buffer's `default-directory'."
  :type 'string
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-frame-format "png"
  "File type of the frames put in notes: \"png\" or \"jpg\"."
  :type '(choice (const "png") (const "jpg"))
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-frame-subtitles t
  "Non-nil means frames put in notes show the subtitles on the screen.
A prefix argument to `trel-video-mpv-notes-insert-frame' does the other."
  :type 'boolean
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-image-width 480
  "Width in pixels at which Org shows the frames put in notes, or nil.
A number writes an #+attr_org line before the image, which Org follows
unless `org-image-actual-width' is t, in which case the frames are
shown at this width when they are inserted and at their own when Org
shows them again."
  :type '(choice (const :tag "Org's own choice" nil) integer)
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-clip-format 'webm
  "What clips are made as: `webm' (VP9 video and Opus sound) or `gif'."
  :type '(choice (const :tag "WebM, with sound" webm) (const :tag "Animated GIF" gif))
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-clip-width 640
  "Widest a clip is made, in pixels, or nil for the video's own width.
A wider video is made smaller."
  :type '(choice (const :tag "The video's own" nil) integer)
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-gif-rate 12
  "Frames per second of GIF clips."
  :type 'integer
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-tesseract-program "tesseract"
  "The tesseract program, which reads the text on a frame."
  :type 'string
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-ocr-languages "eng"
  "The languages tesseract reads, as its -l option takes them, such as \"eng+fra\"."
  :type 'string
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-frame-timeout 20
  "Seconds to wait for libmpv to write a frame before giving it up."
  :type 'number
  :group 'trel-video-mpv-notes)

(defcustom trel-video-mpv-notes-follow-interval 0.25
  "Seconds between two looks at the video's position from notes that follow it."
  :type 'number
  :group 'trel-video-mpv-notes)

(defface trel-video-mpv-notes-current
  '((((class color) (background light)) :background "#e4efd9" :extend t)
    (((class color) (background dark)) :background "#33482e" :extend t)
    (t :inverse-video t))
  "Face of the note of the moment being played."
  :group 'trel-video-mpv-notes)

;;;; The player of the notes

(defun trel-video-mpv-notes--choose-player (ask)
  "Return the player buffer to take notes on: the one shown beside, else one read.
With ASK non-nil, always read it."
  (let* ((players (trel-video-mpv--player-buffers))
         (shown (seq-filter (lambda (b) (get-buffer-window b)) players)))
    (cond ((null players)
           (user-error "No video is playing: play one with M-x trel-video-mpv-play"))
          ((and (not ask) (= (length shown) 1)) (car shown))
          ((and (not ask) (null shown) (null (cdr players))) (car players))
          (t (get-buffer
              (read-buffer "Notes on the video of buffer: " (car (or shown players)) t
                           (lambda (b)
                             (memq (get-buffer (if (consp b) (car b) b)) players))))))))

(defun trel-video-mpv-notes--player (&optional ask)
  "Return the player buffer of the current notes, tying one to them if need be.
With ASK non-nil, read the player buffer even when one is tied."
  (if (and (not ask) (trel-video-mpv--player-buffer-p trel-video-mpv--notes-player))
      trel-video-mpv--notes-player
    (setq trel-video-mpv--notes-player (trel-video-mpv-notes--choose-player ask))))

(defun trel-video-mpv-notes-tie (player)
  "Take the notes of this buffer on the video of the buffer PLAYER.
Interactively, read it."
  (interactive (list (trel-video-mpv-notes--choose-player t)))
  (unless (trel-video-mpv--player-buffer-p player)
    (user-error "%s plays no video" player))
  (trel-video-mpv--tie-notes (current-buffer) player)
  (message "Notes on %s" (buffer-name player)))

(defun trel-video-mpv-notes--context ()
  "Return the buffer of notes and the player buffer of a command, as a cons.
Run in a player buffer, the notes are those tied to it (asked for if
there are none); run in notes, the player is theirs."
  (if (trel-video-mpv--player-buffer-p (current-buffer))
      (cons (trel-video-mpv--notes-target (current-buffer)) (current-buffer))
    (cons (current-buffer) (trel-video-mpv-notes--player))))

(defun trel-video-mpv-notes-toggle-pause ()
  "Pause or play the video of the notes."
  (interactive)
  (with-current-buffer (cdr (trel-video-mpv-notes--context))
    (trel-video-mpv-toggle-pause)))

;;;; Work in the background

(defvar-local trel-video-mpv-notes--jobs nil
  "What is being made for these notes: a list of (ID . STATUS), STATUS a string.")

(defvar trel-video-mpv-notes--job-count 0
  "The number of the last job started.")

(defvar-local trel-video-mpv-notes--processes nil
  "The processes that work for these notes, stopped when the notes are killed.")

(defun trel-video-mpv-notes--job-start (notes status)
  "Add a job to the buffer NOTES, with STATUS for its mode line; return its id."
  (let ((id (cl-incf trel-video-mpv-notes--job-count)))
    (with-current-buffer notes
      (setq trel-video-mpv-notes--jobs
            (append trel-video-mpv-notes--jobs (list (cons id status)))))
    (force-mode-line-update t)
    id))

(defun trel-video-mpv-notes--job-status (notes id status)
  "Show STATUS for the job ID of the buffer NOTES; nil ends the job."
  (when (buffer-live-p notes)
    (with-current-buffer notes
      (setq trel-video-mpv-notes--jobs
            (if status
                (mapcar (lambda (job) (if (eql (car job) id) (cons id status) job))
                        trel-video-mpv-notes--jobs)
              (assq-delete-all id trel-video-mpv-notes--jobs))))
    (force-mode-line-update t)))

(defun trel-video-mpv-notes--lighter ()
  "Return the mode line's word for the notes, with what is being made."
  (if trel-video-mpv-notes--jobs
      (format " Notes[%s]" (mapconcat #'cdr trel-video-mpv-notes--jobs ", "))
    " Notes"))

(defun trel-video-mpv-notes--program (program what package option)
  "Return the file of PROGRAM, or signal an error that WHAT needs it.
PACKAGE is what Debian calls what to install, OPTION the variable
that names the program."
  (or (executable-find program)
      (user-error "%s needs %s, which was not found: install it (Debian and Ubuntu: \
sudo apt install %s) or set `%s'" what program package option)))

(defun trel-video-mpv-notes--process (name command notes id on-output on-success
                                           &optional on-failure)
  "Run COMMAND, a program and arguments, as process NAME for job ID of NOTES.
ON-OUTPUT is called with each piece of its standard output; ON-SUCCESS
with no argument once it exits with status 0.  When it fails, its
error output is shown, ON-FAILURE is called if non-nil and the job
ends."
  (let* ((errors (generate-new-buffer (format " *%s errors*" name)))
         (process
          (make-process
           :name name :command command :connection-type 'pipe :noquery t :coding 'utf-8
           :buffer nil :stderr errors
           :filter (lambda (_proc output) (when on-output (funcall on-output output)))
           :sentinel
           (lambda (proc _event)
             (unless (process-live-p proc)
               ;; The error output's own process must have delivered everything first.
               (let ((stderr (get-buffer-process errors)))
                 (when stderr
                   (while (accept-process-output stderr 0.05))))
               (let ((text (string-trim (with-current-buffer errors (buffer-string)))))
                 (kill-buffer errors)
                 (when (buffer-live-p notes)
                   (with-current-buffer notes
                     (setq trel-video-mpv-notes--processes
                           (delq proc trel-video-mpv-notes--processes))))
                 (if (and (eq (process-status proc) 'exit) (eql (process-exit-status proc) 0))
                     (condition-case err
                         (funcall on-success)
                       (error
                        (trel-video-mpv-notes--job-status notes id nil)
                        (message "%s: %s" name (error-message-string err))))
                   (when on-failure (funcall on-failure))
                   (trel-video-mpv-notes--job-status notes id nil)
                   (message "%s failed (%s %s): %s" (car command) (process-status proc)
                            (process-exit-status proc)
                            (if (string-empty-p text) "no message" text)))))))))
    (with-current-buffer notes
      (push process trel-video-mpv-notes--processes))
    process))

;;;; Inserting

(defun trel-video-mpv-notes--marker ()
  "Return a marker at point that stays before what is typed after it."
  (let ((m (point-marker)))
    (set-marker-insertion-type m nil)
    m))

(defun trel-video-mpv-notes--notes-marker (notes)
  "Return a marker where the point of NOTES is, in the window showing them."
  (with-current-buffer notes
    (save-excursion
      (let ((w (get-buffer-window notes)))
        (when w (goto-char (window-point w))))
      (trel-video-mpv-notes--marker))))

(defun trel-video-mpv-notes--insert-at (marker fn)
  "Call FN to insert at MARKER in its buffer of notes; return what it inserted.
The user's point stays where it is, unless it was at MARKER: it then
follows what was inserted, as if that had been typed."
  (let ((buffer (marker-buffer marker)))
    (when (buffer-live-p buffer)
      (with-current-buffer buffer
        (let* ((windows (seq-filter (lambda (w) (= (window-point w) marker))
                                    (get-buffer-window-list buffer nil t)))
               (at-point (= (point) marker))
               (start (copy-marker marker))
               end)
          (save-excursion
            (goto-char marker)
            (funcall fn)
            (setq end (point)))
          (when at-point (goto-char end))
          (dolist (w windows) (set-window-point w end))
          (prog1 (buffer-substring-no-properties start end)
            (set-marker start nil)))))))

(defun trel-video-mpv-notes--moment-text (moment)
  "Return the link of MOMENT, a (LINK . DESCRIPTION) cons, as the notes write it."
  (trel-video-mpv--link-in-notes (car moment) (cdr moment)))

(defun trel-video-mpv-notes--safe-lines (text)
  "Return the lines of TEXT, from elsewhere, so that the notes take none as markup.
In Org a line must not start a heading or a keyword line; in Markdown,
a heading."
  (mapcar (lambda (line)
            (cond ((and (derived-mode-p 'org-mode) (string-match-p "\\`\\(?:\\*+ \\|#\\+\\)" line))
                   (concat " " line))
                  ((and (trel-video-mpv--markdown-p) (string-prefix-p "#" line))
                   (concat "\\" line))
                  (t line)))
          (split-string text "\n")))

(defun trel-video-mpv-notes--file-link (file)
  "Return the link to FILE, a picture or a clip, as the current notes write it."
  (let ((name (file-relative-name file)))
    (cond ((derived-mode-p 'org-mode)
           (require 'ol)
           (org-link-make-string (concat "file:" name)))
          ((trel-video-mpv--markdown-p)
           (format "%s(%s)"
                   (if (member (file-name-extension file) '("png" "jpg" "gif")) "![]" "[clip]")
                   (trel-video-mpv--plain-link name)))
          (t name))))

(defun trel-video-mpv-notes--show-images (beg end)
  "Display inline the images linked between BEG and END, in Org on a display."
  (when (and (derived-mode-p 'org-mode) (display-images-p)
             (fboundp 'org-display-inline-images))
    (let ((org-image-actual-width (if (and trel-video-mpv-notes-image-width
                                           (eq org-image-actual-width t))
                                      (list trel-video-mpv-notes-image-width)
                                    org-image-actual-width)))
      (org-display-inline-images nil t beg end))))

;;;; Files beside the notes

(defun trel-video-mpv-notes--media-directory ()
  "Return the directory of the current notes' frames and clips, made if need be."
  (let* ((base (if buffer-file-name
                   (file-name-sans-extension (file-name-nondirectory buffer-file-name))
                 (replace-regexp-in-string "[^[:alnum:]_.-]+" "-" (buffer-name))))
         (dir (file-name-as-directory
               (expand-file-name (format trel-video-mpv-notes-media-directory base)
                                 (if buffer-file-name
                                     (file-name-directory buffer-file-name)
                                   default-directory)))))
    (make-directory dir t)
    dir))

(defun trel-video-mpv-notes--file-name (player dir seconds suffix ext)
  "Return a new file name in DIR for the picture of PLAYER at SECONDS.
It is made of the video's title, the time and SUFFIX, with extension EXT."
  (let* ((title (with-current-buffer player
                  (trel-video-mpv--state-title (trel-video-mpv--st (trel-video-mpv--this-player)))))
         (title (string-trim (replace-regexp-in-string
                              "[^[:alnum:]_.-]+" "-" (file-name-sans-extension (or title "video")))
                             "[-.]+" "[-.]+"))
         (s (max 0.0 seconds))
         (time (format "%dh%02dm%06.3fs" (floor s 3600) (% (floor s 60) 60)
                       (- s (* 60 (floor s 60)))))
         (base (expand-file-name (concat (truncate-string-to-width title 60) "-" time suffix) dir))
         (file (concat base "." ext))
         (n 1))
    (while (file-exists-p file)
      (setq file (format "%s-%d.%s" base n ext)
            n (1+ n)))
    file))

;;;; Frames from libmpv

(defun trel-video-mpv-notes--complete-p (file)
  "Return non-nil when FILE is a whole PNG or JPEG image.
libmpv writes it in the background: until its last bytes are there,
the file is not finished."
  (let ((size (file-attribute-size (file-attributes file))))
    (and size (> size 12)
         (with-temp-buffer
           (set-buffer-multibyte nil)
           (insert-file-contents-literally file nil (- size 12) size)
           (let ((tail (buffer-string)))
             (or (string-suffix-p "IEND\256B`\202" tail)
                 (string-suffix-p "\377\331" tail)))))))

(defun trel-video-mpv-notes--write-frame (player file subtitles callback)
  "Have PLAYER's libmpv write its current frame to FILE, then call CALLBACK.
PLAYER is a player buffer.  The frame shows the subtitles on the
screen when SUBTITLES is non-nil.  libmpv writes it in the background,
to a hidden name beside FILE that becomes FILE once whole; CALLBACK is
then called with FILE, or with nil and the reason if none came."
  (with-current-buffer player
    (let ((p (trel-video-mpv--this-player)))
      (unless (trel-video-mpv--get p "dwidth" 'int)
        (user-error "This video has no picture to save"))))
  (let* ((ext (file-name-extension file))
         (base (make-temp-name (expand-file-name ".trel-video-mpv-frame-"
                                                 (file-name-directory file))))
         (deadline (+ (float-time) trel-video-mpv-notes-frame-timeout))
         (attempts nil)
         (timer nil)
         (ask (lambda ()
                ;; Encoding a large picture takes libmpv a good part of a second: "async"
                ;; has it done on a thread of its own while the video plays on.  Each
                ;; attempt writes a file of its own.
                (let ((tmp (format "%s-%d.%s" base (length attempts) ext)))
                  (push (cons tmp (float-time)) attempts)
                  (with-current-buffer player
                    (trel-video-mpv-command "async" "screenshot-to-file" tmp
                                            (if subtitles "subtitles" "video"))))))
         (clean (lambda ()
                  (dolist (a attempts)
                    (when (file-exists-p (car a)) (delete-file (car a)))))))
    (funcall ask)
    (setq timer
          (run-at-time
           0.05 0.05
           (lambda ()
             (let ((done (seq-find (lambda (a) (trel-video-mpv-notes--complete-p (car a)))
                                   attempts)))
               (cond (done
                      (cancel-timer timer)
                      (rename-file (car done) file t)
                      ;; An attempt that failed wrote nothing; one still writing is late.
                      (run-at-time 5 nil clean)
                      (funcall callback file))
                     ((> (float-time) deadline)
                      (cancel-timer timer)
                      (funcall clean)
                      (funcall callback nil
                               (format "libmpv wrote no frame in %s seconds"
                                       trel-video-mpv-notes-frame-timeout)))
                     ;; libmpv opens the file as soon as it has the frame, and has none
                     ;; to give just after a seek: an attempt that opened nothing is
                     ;; made again.
                     ((and (< (length attempts) 5)
                           (not (file-exists-p (car (car attempts))))
                           (> (- (float-time) (cdr (car attempts))) 1.0))
                      (funcall ask)))))))))

;;;; Commands: links, frames and cues

;;;###autoload
(defun trel-video-mpv-notes-insert-link ()
  "Insert a link to the current moment of the video, on a line of its own.
In a player buffer the link goes to its notes; see
`trel-video-mpv-insert-org-link'."
  (interactive)
  (pcase-let ((`(,notes . ,player) (trel-video-mpv-notes--context)))
    (let ((moment (trel-video-mpv--moment player)))
      (trel-video-mpv--insert-in-notes
       notes (lambda ()
               (trel-video-mpv--insert-separated
                (list (trel-video-mpv-notes--moment-text moment))))))))

;;;###autoload
(defun trel-video-mpv-notes-insert-frame (&optional other-subtitles)
  "Insert the current frame of the video, as an image file beside the notes.
The link to the moment goes first, then the image, which Org shows
inline.  The frame shows the subtitles on the screen when
`trel-video-mpv-notes-frame-subtitles' is non-nil; with
OTHER-SUBTITLES (a prefix argument), the other way round.  The file
is in `trel-video-mpv-notes-media-directory'; libmpv writes it while
the video plays on."
  (interactive "P")
  (pcase-let ((`(,notes . ,player) (trel-video-mpv-notes--context)))
    (let* ((moment (trel-video-mpv--moment player))
           (seconds (with-current-buffer player (or (trel-video-mpv-get "time-pos" 'float) 0)))
           (file (with-current-buffer notes
                   (trel-video-mpv-notes--file-name
                    player (trel-video-mpv-notes--media-directory) seconds ""
                    trel-video-mpv-notes-frame-format)))
           (marker (trel-video-mpv-notes--notes-marker notes))
           (id (trel-video-mpv-notes--job-start notes "frame")))
      (unless (get-buffer-window notes 'visible)
        (display-buffer notes '(nil (inhibit-same-window . t))))
      (condition-case err
          (trel-video-mpv-notes--write-frame
           player file (if other-subtitles
                           (not trel-video-mpv-notes-frame-subtitles)
                         trel-video-mpv-notes-frame-subtitles)
           (lambda (written &optional why)
             (trel-video-mpv-notes--job-status notes id nil)
             (if (not written)
                 (message "The frame could not be saved: %s" why)
               (trel-video-mpv-notes--insert-frame-link marker moment written)
               (message "Frame saved to %s" written))))
        ((error quit)
         (trel-video-mpv-notes--job-status notes id nil)
         (signal (car err) (cdr err))))
      file)))

(defun trel-video-mpv-notes--insert-frame-link (marker moment file)
  "Insert at MARKER the link to MOMENT and the image FILE below it."
  (let (beg end)
    (trel-video-mpv-notes--insert-at
     marker
     (lambda ()
       (setq beg (point))
       (trel-video-mpv--insert-separated
        (append (list (trel-video-mpv-notes--moment-text moment))
                (and (derived-mode-p 'org-mode) trel-video-mpv-notes-image-width
                     (list (format "#+attr_org: :width %d" trel-video-mpv-notes-image-width)))
                (list (trel-video-mpv-notes--file-link file))))
       (setq end (point))))
    (when (buffer-live-p (marker-buffer marker))
      (with-current-buffer (marker-buffer marker)
        (trel-video-mpv-notes--show-images beg end)))))

(defun trel-video-mpv-notes--cue (player)
  "Return the cue PLAYER speaks as (START END TEXT), or signal why there is none."
  (with-current-buffer player
    (let ((text (trel-video-mpv-get "sub-text" 'string))
          (start (trel-video-mpv-get "sub-start" 'float))
          (end (trel-video-mpv-get "sub-end" 'float)))
      (cond ((and text (not (string-empty-p (string-trim text))) start)
             (list start end (string-join (split-string text "[ \t\n]+" t) " ")))
            ((equal (trel-video-mpv-get "sid" 'string) "no")
             (user-error (if (trel-video-mpv--tracks (trel-video-mpv--this-player) "sub")
                             "No subtitle track is chosen: j in the player chooses one"
                           "This video has no subtitles")))
            (t (user-error "No cue is spoken at %s"
                           (trel-video-mpv--time (trel-video-mpv-get "time-pos" 'float))))))))

;;;###autoload
(defun trel-video-mpv-notes-insert-cue ()
  "Insert the subtitle cue being spoken, after the link to its start."
  (interactive)
  (pcase-let* ((`(,notes . ,player) (trel-video-mpv-notes--context))
               (`(,start ,_end ,text) (trel-video-mpv-notes--cue player)))
    ;; To the millisecond: the link plays the cue from its first frame.
    (let ((moment (trel-video-mpv--moment player start 3)))
      (trel-video-mpv--insert-in-notes
       notes (lambda ()
               (trel-video-mpv--insert-separated
                (list (concat (trel-video-mpv-notes--moment-text moment) " "
                              (string-join (trel-video-mpv-notes--safe-lines text) " ")))))))))

;;;; Clips

(defun trel-video-mpv-notes--clip-span (player)
  "Return the span of the clip PLAYER would make, as (START . END) in seconds.
It is the A-B loop when both its points are set, else the cue being spoken."
  (with-current-buffer player
    (let ((a (trel-video-mpv-get "ab-loop-a" 'float))
          (b (trel-video-mpv-get "ab-loop-b" 'float)))
      (if (and a b)
          (cons (min a b) (max a b))
        (condition-case nil
            (let ((cue (trel-video-mpv-notes--cue player)))
              (cons (nth 0 cue) (nth 1 cue)))
          (user-error
           (user-error "Nothing to cut: set an A-B loop (l twice in the player), \
or play a moment with subtitles")))))))

(defun trel-video-mpv-notes--clip-command (program source start end file)
  "Return the ffmpeg command that cuts SOURCE from START to END into FILE.
PROGRAM is ffmpeg; the kind of clip is `trel-video-mpv-notes-clip-format'."
  (let ((scale (and trel-video-mpv-notes-clip-width
                    (format "scale='min(%d,iw)':-2" trel-video-mpv-notes-clip-width))))
    (append
     (list program "-nostdin" "-hide_banner" "-loglevel" "error" "-nostats"
           "-progress" "pipe:1" "-y"
           "-ss" (format "%.3f" start) "-i" source "-t" (format "%.3f" (- end start)))
     (pcase trel-video-mpv-notes-clip-format
       ('gif
        (list "-map" "0:v:0" "-an" "-vf"
              (format "fps=%d,%s%ssplit[a][b];[a]palettegen[p];[b][p]paletteuse"
                      trel-video-mpv-notes-gif-rate (or scale "") (if scale "," ""))
              "-loop" "0" "-f" "gif"))
       (_
        (append (list "-map" "0:v:0" "-map" "0:a:0?")
                (and scale (list "-vf" scale))
                (list "-c:v" "libvpx-vp9" "-deadline" "realtime" "-cpu-used" "8"
                      "-row-mt" "1" "-b:v" "0" "-crf" "35"
                      "-c:a" "libopus" "-b:a" "96k" "-f" "webm"))))
     (list file))))

;;;###autoload
(defun trel-video-mpv-notes-insert-clip ()
  "Cut the A-B loop, or else the cue being spoken, into a clip beside the notes.
ffmpeg cuts it from the video file in the background, while the mode
line counts; the link to its start and the link to the clip are then
inserted where point was.  The clip is a WebM or a GIF file, see
`trel-video-mpv-notes-clip-format', in
`trel-video-mpv-notes-media-directory'."
  (interactive)
  (pcase-let* ((`(,notes . ,player) (trel-video-mpv-notes--context))
               (`(,start . ,end) (trel-video-mpv-notes--clip-span player))
               (source (with-current-buffer player
                         (trel-video-mpv--current-path (trel-video-mpv--this-player)))))
    (when (or (null source) (trel-video-mpv--generated-p source))
      (user-error "Only a file or a URL can be cut into a clip"))
    (when (< (- end start) 0.05)
      (user-error "The span to cut is empty"))
    (let* ((program (trel-video-mpv-notes--program trel-video-mpv-ffmpeg-program
                                                   "Cutting a clip" "ffmpeg"
                                                   "trel-video-mpv-ffmpeg-program"))
           (ext (if (eq trel-video-mpv-notes-clip-format 'gif) "gif" "webm"))
           (file (with-current-buffer notes
                   (trel-video-mpv-notes--file-name
                    player (trel-video-mpv-notes--media-directory) start
                    (format "-%.1fs" (- end start)) ext)))
           (tmp (concat (make-temp-name (expand-file-name ".trel-video-mpv-clip-"
                                                          (file-name-directory file)))
                        "." ext))
           (moment (trel-video-mpv--moment player start 3))
           (marker (trel-video-mpv-notes--notes-marker notes))
           (id (trel-video-mpv-notes--job-start notes "clip 0%"))
           (duration (- end start))
           (pending ""))
      (message "Cutting %s to %s into %s..." (trel-video-mpv--time start)
               (trel-video-mpv--time end) (file-name-nondirectory file))
      (trel-video-mpv-notes--process
       "trel-video-mpv-clip"
       (trel-video-mpv-notes--clip-command program source start end tmp)
       notes id
       (lambda (output)
         ;; -progress writes key=value lines: out_time_us is how far the clip has come.
         (setq pending (concat pending output))
         (while (string-match "\\`\\([^\n]*\\)\n" pending)
           (let ((line (match-string 1 pending)))
             (setq pending (substring pending (match-end 0)))
             (when (string-match "\\`out_time_us=\\([0-9]+\\)" line)
               (trel-video-mpv-notes--job-status
                notes id (format "clip %d%%"
                                 (min 99 (floor (/ (string-to-number (match-string 1 line))
                                                   (* 1e4 duration))))))))))
       (lambda ()
         (rename-file tmp file t)
         (trel-video-mpv-notes--job-status notes id nil)
         (trel-video-mpv-notes--insert-at
          marker (lambda ()
                   (let ((beg (point)))
                     (trel-video-mpv--insert-separated
                      (list (trel-video-mpv-notes--moment-text moment)
                            (trel-video-mpv-notes--file-link file)))
                     (trel-video-mpv-notes--show-images beg (point)))))
         (message "Clip saved to %s" file))
       (lambda () (when (file-exists-p tmp) (delete-file tmp))))
      file)))

;;;; Text from the frame

(defun trel-video-mpv-notes--ocr-command (program image rectangle)
  "Return the tesseract command to read IMAGE, within RECTANGLE if non-nil.
PROGRAM is tesseract.  RECTANGLE is (X Y W H) in the image's pixels:
tesseract reads only that zone when a zone file of the image's name
is beside it, in a mode that does not look for columns of its own."
  (append (list program image "stdout" "-l" trel-video-mpv-notes-ocr-languages)
          (and rectangle (list "--psm" "6"))))

(defun trel-video-mpv-notes--clean-ocr (text)
  "Return the TEXT tesseract read, without its form feed and outer blank lines."
  (string-trim (replace-regexp-in-string "\n\n\n+" "\n\n" (string-replace "\f" "" text))))

(defun trel-video-mpv-notes--read-text (program image rectangle notes id marker moment
                                                cleanup)
  "Have tesseract read IMAGE; insert its text at MARKER after the link to MOMENT.
PROGRAM is tesseract; RECTANGLE, (X Y W H) in the image's pixels or
nil for all of it, limits what is read; NOTES are the buffer of the
job ID.  CLEANUP is called once tesseract is done, whatever came of it."
  (let ((output ""))
    (when rectangle
      (pcase-let ((`(,x ,y ,w ,h) (mapcar #'round rectangle)))
        ;; tesseract reads only the zones of the zone file named after the image.
        (with-temp-file (concat (file-name-sans-extension image) ".uzn")
          (insert (format "%d %d %d %d Text\n" x y w h)))))
    (trel-video-mpv-notes--process
     "trel-video-mpv-ocr" (trel-video-mpv-notes--ocr-command program image rectangle)
     notes id
     (lambda (out) (setq output (concat output out)))
     (lambda ()
       (funcall cleanup)
       (trel-video-mpv-notes--job-status notes id nil)
       (let ((text (trel-video-mpv-notes--clean-ocr output)))
         (if (string-empty-p text)
             (message "No text was found on the frame")
           (trel-video-mpv-notes--insert-at
            marker (lambda ()
                     (trel-video-mpv--insert-separated
                      (cons (trel-video-mpv-notes--moment-text moment)
                            (trel-video-mpv-notes--safe-lines text)))))
           (message "Text of the frame inserted"))))
     cleanup)))

(defun trel-video-mpv-notes--tesseract ()
  "Return the tesseract program, or signal an error that names how to get it."
  (trel-video-mpv-notes--program trel-video-mpv-tesseract-program
                                 "Reading the text on a frame"
                                 "tesseract-ocr tesseract-ocr-eng"
                                 "trel-video-mpv-tesseract-program"))

(defun trel-video-mpv-notes--check-rectangle (rectangle)
  "Signal an error unless RECTANGLE, (X Y W H) or nil, has something inside."
  (when (and rectangle (or (< (round (nth 2 rectangle)) 1) (< (round (nth 3 rectangle)) 1)))
    (user-error "The rectangle is empty")))

;;;###autoload
(defun trel-video-mpv-notes-text-in-rectangle (rectangle &optional player notes)
  "Insert the text in RECTANGLE of the current frame of PLAYER into NOTES.
RECTANGLE is (X Y W H) in the video's pixels (those of its shown
size, `dwidth' by `dheight'), or nil for the whole frame.  PLAYER and
NOTES default to those of the current buffer, see
`trel-video-mpv-notes-mode'.  libmpv writes the frame, without
subtitles, and tesseract reads it, both in the background; the link
to the moment and the text are then inserted where point was in NOTES."
  (unless (and player notes)
    (pcase-let ((`(,n . ,p) (trel-video-mpv-notes--context)))
      (setq player (or player p) notes (or notes n))))
  (trel-video-mpv-notes--check-rectangle rectangle)
  (let* ((program (trel-video-mpv-notes--tesseract))
         (moment (trel-video-mpv--moment player))
         (dir (make-temp-file "trel-video-mpv-ocr-" t))
         (marker (trel-video-mpv-notes--notes-marker notes))
         (id (trel-video-mpv-notes--job-start notes "text"))
         (cleanup (lambda () (delete-directory dir t))))
    (condition-case err
        (trel-video-mpv-notes--write-frame
         player (expand-file-name "frame.png" dir) nil
         (lambda (written &optional why)
           (if written
               (trel-video-mpv-notes--read-text program written rectangle notes id marker
                                                moment cleanup)
             (funcall cleanup)
             (trel-video-mpv-notes--job-status notes id nil)
             (message "The frame could not be read: %s" why))))
      ((error quit)
       (funcall cleanup)
       (trel-video-mpv-notes--job-status notes id nil)
       (signal (car err) (cdr err))))))

(defun trel-video-mpv-notes--to-video (xy origin shown video)
  "Return the point of the video under XY, a mouse position in pixels.
ORIGIN is where the picture's top left corner is, SHOWN its size on
the screen and VIDEO the video's size, all (X . Y) conses in pixels.
A point outside the picture is taken to its nearest edge."
  (cl-flet ((along (p o s v) (max 0 (min v (round (* (- p o) (/ (float v) (max 1 s))))))))
    (cons (along (car xy) (car origin) (car shown) (car video))
          (along (cdr xy) (cdr origin) (cdr shown) (cdr video)))))

(defun trel-video-mpv-notes--rectangle (a b)
  "Return the rectangle of opposite corners A and B, (X . Y) conses, as (X Y W H)."
  (list (min (car a) (car b)) (min (cdr a) (cdr b))
        (abs (- (car a) (car b))) (abs (- (cdr a) (cdr b)))))

(defun trel-video-mpv-notes--picture-geometry (posn)
  "Return where the picture under POSN is, and its size: (ORIGIN . SHOWN).
POSN is the position of a mouse event on an image, such as a player's
picture or a still of a frame.  ORIGIN is the top left corner of the
picture in the text area of its window and SHOWN its size on the
screen, (X . Y) conses in pixels, the image's margins left out."
  (let* ((image (posn-image posn))
         (object (posn-object-x-y posn))
         (margin (plist-get (cdr-safe image) :margin))
         (mx (cond ((consp margin) (car margin)) ((numberp margin) margin) (t 0)))
         (my (cond ((consp margin) (cdr margin)) ((numberp margin) margin) (t 0))))
    (unless (and (eq (car-safe image) 'image) object)
      (user-error "Start the rectangle on the picture"))
    ;; The event's place within the image counts its margins; its size does not.
    (cons (cons (+ (- (car (posn-x-y posn)) (car object)) mx)
                (+ (- (cdr (posn-x-y posn)) (cdr object)) my))
          (posn-object-width-height posn))))

(defun trel-video-mpv-notes--drag-rectangle (event video)
  "Return the rectangle of the drag EVENT on a picture of a video of size VIDEO.
The rectangle is (X Y W H) in the video's pixels."
  (let* ((start (event-start event))
         (end (event-end event))
         (window (posn-window start))
         (geometry (trel-video-mpv-notes--picture-geometry start)))
    (trel-video-mpv-notes--rectangle
     (trel-video-mpv-notes--to-video (posn-x-y start) (car geometry) (cdr geometry) video)
     (trel-video-mpv-notes--to-video
      (if (eq (posn-window end) window)
          (posn-x-y end)
        ;; Released outside the window: the corner is as far as the window goes.
        (cons (if (< (car (posn-x-y end)) 0) 0 most-positive-fixnum)
              (if (< (cdr (posn-x-y end)) 0) 0 most-positive-fixnum)))
      (car geometry) (cdr geometry) video))))

(defun trel-video-mpv-notes--video-size (player)
  "Return the shown size of PLAYER's video as (W . H), or signal an error."
  (with-current-buffer player
    (let ((w (trel-video-mpv-get "dwidth" 'int))
          (h (trel-video-mpv-get "dheight" 'int)))
      (unless (and w h)
        (user-error "This video has no picture"))
      (cons w h))))

;;;###autoload
(defun trel-video-mpv-notes-mouse-text (event)
  "Insert the text in the rectangle dragged on a player's picture, in EVENT.
This works where the picture is an Emacs image (the `ring' and `ppm'
frame paths); bind it to a drag of the mouse in `trel-video-mpv-mode-map'."
  (interactive "e")
  (let* ((window (posn-window (event-start event)))
         (player (window-buffer window)))
    (unless (trel-video-mpv--player-buffer-p player)
      (user-error "Drag on the picture of a video"))
    (trel-video-mpv-notes-text-in-rectangle
     (trel-video-mpv-notes--drag-rectangle event (trel-video-mpv-notes--video-size player))
     player (with-current-buffer player (trel-video-mpv--notes-target player)))))

(defun trel-video-mpv-notes--read-drag (window)
  "Read mouse events until a drag in WINDOW; return the drag's event.
A click or a key other than the mouse's quits."
  (let (event)
    (while (progn
             (setq event (read-event))
             (not (and (memq (event-basic-type event) '(mouse-1))
                       (memq 'drag (event-modifiers event))
                       (eq (posn-window (event-start event)) window))))
      ;; A key gives up; other events, such as the focus coming back, do not.
      (when (or (integerp event) (and (symbolp event) (not (mouse-event-p event))))
        (user-error "No rectangle was dragged"))
      (when (and (memq 'click (event-modifiers event))
                 (eq (event-basic-type event) 'mouse-1))
        (user-error "Drag to make a rectangle, from one corner to the other")))
    event))

(defun trel-video-mpv-notes--pick-rectangle (file video)
  "Show the still FILE of a frame of size VIDEO; return a rectangle dragged on it.
The still is shown in the selected window, fitted to it, until the
drag ends; the rectangle is (X Y W H) in the video's pixels."
  (let ((buffer (get-buffer-create " *trel-video-mpv still*"))
        (window (selected-window)))
    (unwind-protect
        (save-window-excursion
          (with-current-buffer buffer
            (let ((inhibit-read-only t))
              (erase-buffer)
              (insert (propertize " " 'display
                                  (create-image file nil nil
                                                :max-width (window-body-width window t)
                                                :max-height (- (window-body-height window t)
                                                               (frame-char-height))
                                                :scale 1)))
              (insert "\nDrag over the text to read, from one corner to the other; \
any key gives up.")
              (setq-local cursor-type nil
                          mode-line-format nil)))
          (set-window-buffer window buffer)
          (set-window-start window 1)
          (redisplay t)
          (let* ((event (trel-video-mpv-notes--read-drag window)))
            (trel-video-mpv-notes--drag-rectangle event video)))
      (kill-buffer buffer))))

(defun trel-video-mpv-notes--wait-for-frame (player file)
  "Have PLAYER's libmpv write its frame, without subtitles, to FILE; wait for it.
Timers and processes run meanwhile: the video plays on."
  (let ((result 'waiting))
    (trel-video-mpv-notes--write-frame player file nil
                                       (lambda (written &optional why)
                                         (setq result (or written (list why)))))
    (while (eq result 'waiting)
      (accept-process-output nil 0.02))
    (when (consp result)
      (user-error "The frame could not be saved: %s" (car result)))
    result))

;;;###autoload
(defun trel-video-mpv-notes-insert-text (&optional region)
  "Insert the text on the current frame of the video, after the link to the moment.
tesseract reads it (see `trel-video-mpv-tesseract-program' and
`trel-video-mpv-notes-ocr-languages') in the background.  With
REGION (interactively, a prefix argument), a still of the frame is
shown, and only the text in the rectangle dragged on it is read; the
link is to the moment of the still."
  (interactive "P")
  (pcase-let ((`(,notes . ,player) (trel-video-mpv-notes--context)))
    (if (not region)
        (trel-video-mpv-notes-text-in-rectangle nil player notes)
      (let* ((program (trel-video-mpv-notes--tesseract))
             (moment (trel-video-mpv--moment player))
             (marker (trel-video-mpv-notes--notes-marker notes))
             (video (trel-video-mpv-notes--video-size player))
             (dir (make-temp-file "trel-video-mpv-still-" t))
             (cleanup (lambda () (delete-directory dir t)))
             (image nil) (rectangle nil))
        (condition-case err
            (progn
              (setq image (trel-video-mpv-notes--wait-for-frame
                           player (expand-file-name "still.png" dir))
                    rectangle (trel-video-mpv-notes--pick-rectangle image video))
              (trel-video-mpv-notes--check-rectangle rectangle))
          ((error quit)
           (funcall cleanup)
           (set-marker marker nil)
           (signal (car err) (cdr err))))
        ;; The still is read, the frame the rectangle was dragged on.
        (trel-video-mpv-notes--read-text program image rectangle notes
                                         (trel-video-mpv-notes--job-start notes "text")
                                         marker moment cleanup)))))

;;;; Notes that follow the video

(defun trel-video-mpv-notes--link-at (pos)
  "Return the link to a moment beginning at POS, as (SOURCE SECONDS END), or nil.
POS is where \"trel-video-mpv:\" is, inside Org's brackets or not."
  (save-excursion
    (goto-char pos)
    (if (and (>= (- pos 2) (point-min))
             (equal (buffer-substring-no-properties (- pos 2) pos) "[[")
             (progn (require 'ol)
                    (goto-char (- pos 2))
                    (looking-at org-link-bracket-re)))
        (let ((link (trel-video-mpv--parse-link
                     (substring (org-link-unescape (match-string-no-properties 1))
                                (length "trel-video-mpv:")))))
          (and (cdr link) (list (car link) (cdr link) (match-end 0))))
      (goto-char pos)
      ;; A link ends with its seconds: a full stop after it ends the sentence.
      (when (looking-at "trel-video-mpv:\\([^][ \t\n()<>\"]*[0-9]\\)")
        (let ((link (trel-video-mpv--parse-link (match-string-no-properties 1)))
              (end (match-end 0)))
          (and (cdr link) (list (car link) (cdr link) end)))))))

(defun trel-video-mpv-notes--scan ()
  "Return the notes of the current buffer: (POS SOURCE SECONDS) in buffer order.
POS is where the link of each note starts; a line holds one note, that
of its first link."
  (let ((notes nil) (last-line nil))
    (save-excursion
      (save-restriction
        (widen)
        (goto-char (point-min))
        (while (search-forward "trel-video-mpv:" nil t)
          (let* ((pos (match-beginning 0))
                 (link (trel-video-mpv-notes--link-at pos)))
            (when link
              (let ((line (line-beginning-position)))
                (unless (eql line last-line)
                  (setq last-line line)
                  (push (list pos (car link) (nth 1 link)) notes)))
              (goto-char (max (point) (nth 2 link))))))))
    (nreverse notes)))

(defun trel-video-mpv-notes--note-end (pos next)
  "Return where the note whose link is at POS ends, before NEXT or a heading.
NEXT is where the next note's link starts, or nil; blank lines at
the end are left out."
  (save-excursion
    (goto-char pos)
    (let ((limit (if next
                     (save-excursion (goto-char next) (line-beginning-position))
                   (point-max))))
      (forward-line 1)
      (let ((heading (cond ((derived-mode-p 'org-mode) "^\\*+ ")
                           ((trel-video-mpv--markdown-p) "^#+ "))))
        (when (and heading (re-search-forward heading limit t))
          (setq limit (line-beginning-position))))
      (goto-char limit)
      (skip-chars-backward " \t\n" pos)
      (min limit (line-beginning-position 2)))))

(defvar-local trel-video-mpv-notes--follow nil
  "What following the video keeps, as a property list.
Its properties are :timer, :overlay, :tick, :notes, :current (the
position of the note highlighted) and :seeking.")

(defun trel-video-mpv-notes--notes ()
  "Return the notes of the buffer, read again only when it has changed."
  (let ((tick (buffer-chars-modified-tick)))
    (unless (eql tick (plist-get trel-video-mpv-notes--follow :tick))
      (setq trel-video-mpv-notes--follow
            (plist-put (plist-put trel-video-mpv-notes--follow :tick tick)
                       :notes (trel-video-mpv-notes--scan))))
    (plist-get trel-video-mpv-notes--follow :notes)))

(defun trel-video-mpv-notes--same-source-p (a b)
  "Return non-nil when A and B, files or URLs, are the same video."
  (and a b (if (or (trel-video-mpv--url-p a) (trel-video-mpv--url-p b))
               (equal a b)
             (equal (expand-file-name a) (expand-file-name b)))))

(defun trel-video-mpv-notes--current-note (notes source seconds)
  "Return the note of NOTES on SOURCE of the latest moment at SECONDS or before.
Among notes of the same moment, the first in the buffer."
  (let ((best nil))
    (dolist (note notes)
      (when (and (trel-video-mpv-notes--same-source-p (nth 1 note) source)
                 (<= (nth 2 note) (+ seconds 0.05))
                 (or (null best) (> (nth 2 note) (nth 2 best))))
        (setq best note)))
    best))

(defun trel-video-mpv-notes--show-note (beg end)
  "Keep the note from BEG to END in view in the windows of the notes.
In the selected window, where the user may be typing, point never
moves: the window scrolls only if point stays in view.  Other windows
follow the note."
  (dolist (w (get-buffer-window-list (current-buffer) nil t))
    (unless (and (pos-visible-in-window-p beg w) (pos-visible-in-window-p (max beg (1- end)) w))
      (let ((start (save-excursion
                     (goto-char beg)
                     (forward-line (- (/ (window-body-height w) 4)))
                     (point))))
        (if (eq w (selected-window))
            ;; NOFORCE: redisplay takes another start rather than move point.
            (set-window-start w start t)
          (set-window-start w start)
          (set-window-point w beg))))))

(defun trel-video-mpv-notes--follow-tick (buffer)
  "Highlight the note of BUFFER of the moment its video plays, and keep it in view."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let ((player trel-video-mpv--notes-player))
        (when (and trel-video-mpv-notes-follow-mode (trel-video-mpv--player-buffer-p player))
          (let* ((pos (with-current-buffer player (trel-video-mpv-get "time-pos" 'float)))
                 (source (with-current-buffer player
                           (trel-video-mpv--current-path (trel-video-mpv--this-player))))
                 (seeking (plist-get trel-video-mpv-notes--follow :seeking)))
            ;; libmpv takes a seek up a moment after it is asked for: until then the old
            ;; position would take the highlight back from the note just chosen.
            (when (and seeking pos (or (< (abs (- pos (car seeking))) 0.5)
                                       (> (float-time) (cdr seeking))))
              (setq seeking nil)
              (setq trel-video-mpv-notes--follow
                    (plist-put trel-video-mpv-notes--follow :seeking nil)))
            (when (and pos (not seeking))
              (trel-video-mpv-notes--highlight
               (trel-video-mpv-notes--current-note (trel-video-mpv-notes--notes) source pos)))))))))

(defun trel-video-mpv-notes--highlight (note)
  "Highlight NOTE, a (POS SOURCE SECONDS) of the buffer, and keep it in view.
NOTE nil highlights none."
  (let* ((overlay (plist-get trel-video-mpv-notes--follow :overlay))
         (notes (trel-video-mpv-notes--notes))
         (next (car (nth 1 (memq note notes))))
         (beg (and note (save-excursion (goto-char (car note)) (line-beginning-position))))
         (end (and note (trel-video-mpv-notes--note-end (car note) next))))
    (if (null note)
        (move-overlay overlay (point-min) (point-min))
      (unless (and (eql (overlay-start overlay) beg) (eql (overlay-end overlay) end))
        (move-overlay overlay beg end)
        (trel-video-mpv-notes--show-note beg end)))
    (setq trel-video-mpv-notes--follow
          (plist-put trel-video-mpv-notes--follow :current (car note)))))

(defun trel-video-mpv-notes--follow-stop ()
  "Stop following the video."
  (let ((timer (plist-get trel-video-mpv-notes--follow :timer))
        (overlay (plist-get trel-video-mpv-notes--follow :overlay)))
    (when timer (cancel-timer timer))
    (when overlay (delete-overlay overlay))
    (setq trel-video-mpv-notes--follow nil)))

;;;###autoload
(define-minor-mode trel-video-mpv-notes-follow-mode
  "Follow the video in its notes: highlight the note of the moment being played.
A note is a line with a link to a moment of the video of the notes'
player, and the lines after it up to the next such line or heading.
The note whose moment is the latest at or before the video's position
is highlighted and kept in view: other windows of the notes follow
it; the selected one scrolls to it only while point, where you may be
typing, stays in view.  \\<trel-video-mpv-notes-mode-map>\
\\[trel-video-mpv-notes-seek] plays the video from the note at point."
  :group 'trel-video-mpv-notes
  :lighter nil
  (trel-video-mpv-notes--follow-stop)
  (when trel-video-mpv-notes-follow-mode
    (unless trel-video-mpv-notes-mode
      (trel-video-mpv-notes-mode 1))
    (trel-video-mpv-notes--player)
    (let ((overlay (make-overlay (point-min) (point-min) nil t nil)))
      (overlay-put overlay 'face 'trel-video-mpv-notes-current)
      (overlay-put overlay 'priority -10)
      (setq trel-video-mpv-notes--follow
            (list :overlay overlay
                  :timer (run-at-time 0 trel-video-mpv-notes-follow-interval
                                      #'trel-video-mpv-notes--follow-tick
                                      (current-buffer)))))))

(defun trel-video-mpv-notes--link-around-point ()
  "Return the link of the note at point as (SOURCE SECONDS END), or nil.
It is the first link on the line of point, else the nearest one before."
  (save-excursion
    (let ((found nil))
      (end-of-line)
      (let ((eol (point)))
        (beginning-of-line)
        (while (and (not found) (search-forward "trel-video-mpv:" eol t))
          (setq found (trel-video-mpv-notes--link-at (match-beginning 0)))))
      (unless found
        (beginning-of-line)
        (while (and (not found) (search-backward "trel-video-mpv:" nil t))
          (setq found (trel-video-mpv-notes--link-at (point)))))
      found)))

(defun trel-video-mpv-notes-seek ()
  "Play the video from the moment of the note at point.
The note's link is the first on the line of point, else the nearest
one before it.  The notes' player seeks there when it plays that
video; another video is played as its link would be."
  (interactive)
  (let* ((link (or (trel-video-mpv-notes--link-around-point)
                   (user-error "No link to a moment here")))
         (player trel-video-mpv--notes-player))
    (if (and (trel-video-mpv--player-buffer-p player)
             (trel-video-mpv-notes--same-source-p
              (car link) (with-current-buffer player
                           (trel-video-mpv--current-path (trel-video-mpv--this-player)))))
        (progn
          (with-current-buffer player
            (trel-video-mpv-command "seek" (trel-video-mpv--seconds-string (nth 1 link) 3)
                                    "absolute"))
          (unless (get-buffer-window player 'visible)
            (display-buffer player '(nil (inhibit-same-window . t))))
          (when trel-video-mpv-notes-follow-mode
            (setq trel-video-mpv-notes--follow
                  (plist-put trel-video-mpv-notes--follow :seeking
                             (cons (nth 1 link) (+ (float-time) 2.0))))
            (let ((eol (line-end-position)))
              (trel-video-mpv-notes--highlight
               (seq-find (lambda (note) (<= (car note) eol))
                         (reverse (trel-video-mpv-notes--notes)))))))
      (let ((buffer (trel-video-mpv--visit (trel-video-mpv--untrusted-source (car link))
                                           (nth 1 link))))
        (when buffer
          (display-buffer buffer '(nil (inhibit-same-window . t)))
          (trel-video-mpv--tie-notes (current-buffer) buffer))))))

;;;; Following links from Markdown

(defun trel-video-mpv-notes-follow-markdown-link (url)
  "Play URL when it is a link to a moment of a video; return non-nil if it was.
For `markdown-follow-link-functions'."
  (when (string-prefix-p "trel-video-mpv:" url)
    (trel-video-mpv-org-follow (substring url (length "trel-video-mpv:")))
    t))

(add-hook 'markdown-follow-link-functions #'trel-video-mpv-notes-follow-markdown-link)

;;;; The mode

(defvar trel-video-mpv-notes-command-map
  (let ((map (make-sparse-keymap)))
    (define-key map "n" #'trel-video-mpv-notes-insert-link)
    (define-key map "l" #'trel-video-mpv-notes-insert-link)
    (define-key map "f" #'trel-video-mpv-notes-insert-frame)
    (define-key map "c" #'trel-video-mpv-notes-insert-cue)
    (define-key map "v" #'trel-video-mpv-notes-insert-clip)
    (define-key map "t" #'trel-video-mpv-notes-insert-text)
    (define-key map "j" #'trel-video-mpv-notes-seek)
    (define-key map (kbd "SPC") #'trel-video-mpv-notes-toggle-pause)
    (define-key map "F" #'trel-video-mpv-notes-follow-mode)
    (define-key map "b" #'trel-video-mpv-notes-tie)
    map)
  "Keys of the notes' commands, under `C-c _' in `trel-video-mpv-notes-mode'.")

(defvar trel-video-mpv-notes-mode-map
  (let ((map (make-sparse-keymap)))
    ;; C-c and a punctuation character are the minor modes'; Org and Markdown leave `_'.
    (define-key map (kbd "C-c _") trel-video-mpv-notes-command-map)
    map)
  "Keys of `trel-video-mpv-notes-mode'.")

(defun trel-video-mpv-notes--kill-buffer ()
  "Stop following the video and the work for the notes being killed."
  (trel-video-mpv-notes--follow-stop)
  (mapc #'delete-process trel-video-mpv-notes--processes))

;;;###autoload
(define-minor-mode trel-video-mpv-notes-mode
  "Take notes on a video in this buffer, tied to the buffer that plays it.
The player is the one shown beside the notes, else one asked for
\(\\[trel-video-mpv-notes-tie] changes it).  `n' in the player puts a
link to its moment here.  Links are Org links in Org, Markdown links
in Markdown and bare links elsewhere; each insertion starts a line of
its own.  Frames, clips and text are made in the background while the
video plays: the mode line shows what is being made, and each is
inserted where point was when it was asked for.

\\{trel-video-mpv-notes-mode-map}"
  :group 'trel-video-mpv-notes
  :lighter (:eval (trel-video-mpv-notes--lighter))
  :keymap trel-video-mpv-notes-mode-map
  (if trel-video-mpv-notes-mode
      (progn
        (add-hook 'kill-buffer-hook #'trel-video-mpv-notes--kill-buffer nil t)
        ;; Tied at once when there is no question to ask, else at the first command.
        (unless (trel-video-mpv--player-buffer-p trel-video-mpv--notes-player)
          (let ((players (trel-video-mpv--player-buffers)))
            (setq trel-video-mpv--notes-player
                  (or (and (= (length (seq-filter #'get-buffer-window players)) 1)
                           (seq-find #'get-buffer-window players))
                      (and (= (length players) 1) (car players)))))))
    (when trel-video-mpv-notes-follow-mode
      (trel-video-mpv-notes-follow-mode -1))
    (remove-hook 'kill-buffer-hook #'trel-video-mpv-notes--kill-buffer t)))

(provide 'trel-video-mpv-notes)
;;; trel-video-mpv-notes.el ends here
