;;; trel-video-mpv-notes.el --- Notes on a video: moments, frames and cues  -*- lexical-binding: t; -*-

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
;;   C-c _ SPC pause or play the video
;;
;; Everything goes on while the video plays, and Emacs never waits for it:
;; libmpv writes frames in the background (its screenshot command, run
;; asynchronously), which the mode line shows.
;;
;; It uses trel-video-mpv-util, trel-video-mpv-player, the mode
;; trel-video-mpv, and trel-video-mpv-links for the links and the buffer of
;; notes of a player.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)
(require 'trel-video-mpv-links)

(declare-function org-display-inline-images "org" (&optional include-linked refresh beg end))
(declare-function org-link-make-string "ol" (link &optional description))
(defvar org-image-actual-width)
(defvar markdown-follow-link-functions)
(defvar trel-video-mpv-notes-mode)
(defgroup trel-video-mpv-notes nil
  "Notes on a video: links to moments, frames and cues."
  :group 'trel-video-mpv
  :prefix "trel-video-mpv-notes-")

;;;; Options

(defcustom trel-video-mpv-notes-media-directory "%s-media"
  "Directory of the frames of a file of notes, beside it.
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

(defcustom trel-video-mpv-notes-frame-timeout 20
  "Seconds to wait for libmpv to write a frame before giving it up."
  :type 'number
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
  "Return the directory of the current notes' frames, made if need be."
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
    (define-key map (kbd "SPC") #'trel-video-mpv-notes-toggle-pause)
    (define-key map "b" #'trel-video-mpv-notes-tie)
    map)
  "Keys of the notes' commands, under `C-c _' in `trel-video-mpv-notes-mode'.")

(defvar trel-video-mpv-notes-mode-map
  (let ((map (make-sparse-keymap)))
    ;; C-c and a punctuation character are the minor modes'; Org and Markdown leave `_'.
    (define-key map (kbd "C-c _") trel-video-mpv-notes-command-map)
    map)
  "Keys of `trel-video-mpv-notes-mode'.")

;;;###autoload
(define-minor-mode trel-video-mpv-notes-mode
  "Take notes on a video in this buffer, tied to the buffer that plays it.
The player is the one shown beside the notes, else one asked for
\(\\[trel-video-mpv-notes-tie] changes it).  `n' in the player puts a
link to its moment here.  Links are Org links in Org, Markdown links
in Markdown and bare links elsewhere; each insertion starts a line of
its own.  Frames are made in the background while the
video plays: the mode line shows what is being made, and each is
inserted where point was when it was asked for.

\\{trel-video-mpv-notes-mode-map}"
  :group 'trel-video-mpv-notes
  :lighter (:eval (trel-video-mpv-notes--lighter))
  :keymap trel-video-mpv-notes-mode-map
  (when trel-video-mpv-notes-mode
    ;; Tied at once when there is no question to ask, else at the first command.
    (unless (trel-video-mpv--player-buffer-p trel-video-mpv--notes-player)
      (let ((players (trel-video-mpv--player-buffers)))
        (setq trel-video-mpv--notes-player
              (or (and (= (length (seq-filter #'get-buffer-window players)) 1)
                       (seq-find #'get-buffer-window players))
                  (and (= (length players) 1) (car players))))))))

(provide 'trel-video-mpv-notes)
;;; trel-video-mpv-notes.el ends here
