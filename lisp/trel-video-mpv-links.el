;;; trel-video-mpv-links.el --- Going back to a moment of a video: bookmarks and Org links  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `bookmark-set' in a player buffer records the file or URL and the
;; position, and `bookmark-jump' plays it from there.  Once Org is loaded,
;; `org-store-link' in a player buffer stores a link to the moment,
;; "trel-video-mpv:FILE::SECONDS", and following such a link plays the
;; file from there, or seeks there when a buffer plays it.  `n' in a player
;; (`trel-video-mpv-insert-org-link') puts such a link on a line of its own in
;; the player's notes: the buffer `trel-video-mpv-notes-mode' tied to it, else
;; one it asks for.  Org notes get Org links, Markdown notes Markdown links
;; and other text the bare link, each of which can be followed.
;;
;; It uses trel-video-mpv-util and trel-video-mpv-player, and sits on
;; top of the mode, trel-video-mpv.

;;; Code:

(require 'seq)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)

(declare-function bookmark-prop-get "bookmark" (bookmark prop))

;;;; Where a player is

(defun trel-video-mpv--position-description (p seconds)
  "Return a description of player P's file at SECONDS, such as \"a.mkv 1:23\"."
  (let ((path (trel-video-mpv--current-path p)))
    (format "%s %s"
            (if (and path (not (trel-video-mpv--url-p path)))
                (file-name-nondirectory path)
              (trel-video-mpv--state-title (trel-video-mpv--st p)))
            (trel-video-mpv--time seconds))))

(defun trel-video-mpv--here (p)
  "Return the file of player P and its position as (SOURCE . SECONDS)."
  (let ((path (or (trel-video-mpv--current-path p) (user-error "No file is playing"))))
    (cons path (or (trel-video-mpv--get p "time-pos" 'float) 0.0))))

;;;; Bookmarks

;;;###autoload
(defun trel-video-mpv-bookmark-make-record ()
  "Return a bookmark record of the file playing and its position."
  (let* ((p (trel-video-mpv--this-player))
         (here (trel-video-mpv--here p)))
    (list (trel-video-mpv--position-description p (cdr here))
          (cons 'filename (car here))
          (cons 'trel-video-mpv-position (cdr here))
          (cons 'handler #'trel-video-mpv-bookmark-jump))))

;;;###autoload
(defun trel-video-mpv-bookmark-jump (bookmark)
  "Play the file of BOOKMARK from its position.
A bookmark file may come from elsewhere: it plays only what a playlist
may play, see `trel-video-mpv--checked-entries'."
  (let ((file (bookmark-prop-get bookmark 'filename))
        (position (bookmark-prop-get bookmark 'trel-video-mpv-position)))
    (unless (stringp file)
      (user-error "This bookmark names no file to play"))
    (set-buffer (trel-video-mpv--visit (trel-video-mpv--untrusted-source file)
                                       (and (numberp position) position)))))
(put 'trel-video-mpv-bookmark-jump 'bookmark-handler-type "Video")

;;;; Org links

;;;###autoload
(defun trel-video-mpv-org-link-string (source seconds &optional digits)
  "Return the Org link to SOURCE at SECONDS, as \"trel-video-mpv:FILE::SECONDS\".
SOURCE is a file, made absolute, or a URL; SECONDS is rounded to a
tenth of a second, or to DIGITS decimals.  Following such a link plays
SOURCE from SECONDS, or seeks there when a buffer plays it already."
  (format "trel-video-mpv:%s::%s"
          (trel-video-mpv--link-escape
           (if (or (trel-video-mpv--url-p source) (trel-video-mpv--generated-p source))
               source
             (expand-file-name source)))
          (trel-video-mpv--seconds-string seconds digits)))

(defun trel-video-mpv--link-escape (source)
  "Return SOURCE with the characters an Org link cannot hold written as %XX.
A link is one line: a newline in a file name would come back as a
space.  So would `%' itself, which stands for what it escapes."
  (replace-regexp-in-string "[%\n\r]" (lambda (c) (format "%%%02X" (string-to-char c)))
                            source t t))

(defun trel-video-mpv--link-unescape (source)
  "Return SOURCE, the file or URL of a link, with its escapes undone.
See `trel-video-mpv--link-escape' and `trel-video-mpv--plain-link'."
  (replace-regexp-in-string "%\\(25\\|0[9AaDd]\\|2[0289]\\|3[CcEe]\\|5[BbDd]\\)"
                            (lambda (e) (string (string-to-number (substring e 1) 16)))
                            source t t))

(defun trel-video-mpv--plain-link (link)
  "Return LINK with the characters that end a link in plain text written as %XX.
Outside Org's brackets a link ends at a space, and Markdown's at a
parenthesis: these, tabs, angle brackets, brackets and double quotes
become %20, %09, %28, %29, %3C, %3E, %5B, %5D and %22, which
`trel-video-mpv--link-unescape' reads back.  `%' itself is escaped
already."
  (replace-regexp-in-string "[][ \t()<>\"]"
                            (lambda (c) (format "%%%02X" (string-to-char c)))
                            link t t))

(defun trel-video-mpv--parse-link (path)
  "Return the source and seconds of the Org link PATH, as (SOURCE . SECONDS)."
  (if (string-match "\\`\\(.*\\)::\\([0-9]+\\(?:\\.[0-9]*\\)?\\)\\'" path)
      (cons (trel-video-mpv--link-unescape (match-string 1 path))
            (string-to-number (match-string 2 path)))
    (cons (trel-video-mpv--link-unescape path) nil)))

;;;###autoload
(defun trel-video-mpv-org-follow (path &optional _arg)
  "Play the source of the Org link PATH from its time, or seek there if it plays.
The link may come from a file written elsewhere: it plays only what a
playlist may play, see `trel-video-mpv--checked-entries'."
  (let* ((link (trel-video-mpv--parse-link path))
         (buffer (trel-video-mpv--visit (trel-video-mpv--untrusted-source (car link))
                                        (cdr link))))
    (when buffer
      (pop-to-buffer buffer))))

(declare-function org-link-store-props "ol" (&rest plist))
(declare-function org-link-make-string "ol" (link &optional description))

(defvar-local trel-video-mpv-org-link-function nil
  "Function that names the Org link to store in this buffer, or nil.
Called with no arguments, it returns (LINK . DESCRIPTION), or nil when
point has nothing to link to.  Buffers that show part of a video, such
as its transcript, set it; player buffers need not.")

;;;###autoload
(defun trel-video-mpv-org-store-link ()
  "Store an Org link to the video in the current buffer, at its position.
In a player buffer that is the position of the file playing; elsewhere
it is what `trel-video-mpv-org-link-function' names."
  (let ((link (cond (trel-video-mpv-org-link-function
                     (funcall trel-video-mpv-org-link-function))
                    ((and (derived-mode-p 'trel-video-mpv-mode) trel-video-mpv--current
                          (trel-video-mpv--player-handle trel-video-mpv--current))
                     (let* ((p trel-video-mpv--current)
                            (here (trel-video-mpv--here p)))
                       (cons (trel-video-mpv-org-link-string (car here) (cdr here))
                             (trel-video-mpv--position-description p (cdr here))))))))
    (when link
      (org-link-store-props :type "trel-video-mpv" :link (car link) :description (cdr link))
      t)))

(defun trel-video-mpv--org-link-text (link description)
  "Return LINK with DESCRIPTION as Org writes a link, brackets escaped.
Org's own writer, whether or not the notes are in Org: a `]' in a file
name must not end the link.  A link is one line: a line break in the
description becomes a space."
  (require 'ol)
  (org-link-make-string link (replace-regexp-in-string "[\n\r]+" " " description)))

;;;; Links in notes

(defvar-local trel-video-mpv--notes-player nil
  "The player buffer whose notes this buffer holds, or nil.
`trel-video-mpv-notes-mode' ties a buffer of notes to a player; `n' in
that player puts its links there.")

(declare-function trel-video-mpv-notes-mode "trel-video-mpv-notes" (&optional arg))

(defun trel-video-mpv--player-buffer-p (buffer)
  "Return non-nil when BUFFER is the buffer of a live player."
  (let ((p (and (buffer-live-p buffer) (buffer-local-value 'trel-video-mpv--current buffer))))
    (and p (trel-video-mpv--player-handle p) t)))

(defun trel-video-mpv--notes-of (player)
  "Return the live buffer of notes tied to the buffer PLAYER, or nil."
  (seq-find (lambda (b) (eq (buffer-local-value 'trel-video-mpv--notes-player b) player))
            (buffer-list)))

(defun trel-video-mpv--notes-player-buffer ()
  "Return the player of the current notes, else the player seen most recently."
  (if (trel-video-mpv--player-buffer-p trel-video-mpv--notes-player)
      trel-video-mpv--notes-player
    (trel-video-mpv--some-player-buffer)))

(defun trel-video-mpv--tie-notes (buffer player)
  "Make BUFFER the buffer of notes of the buffer PLAYER."
  (with-current-buffer buffer
    (setq trel-video-mpv--notes-player player)
    (when (and (fboundp 'trel-video-mpv-notes-mode)
               (not (bound-and-true-p trel-video-mpv-notes-mode)))
      (trel-video-mpv-notes-mode 1))))

(defun trel-video-mpv--read-notes-buffer (player)
  "Read the buffer to take notes on the video of the buffer PLAYER in.
The default is the buffer of another window that plays nothing.  A
name of no buffer makes a new buffer of notes in Org mode."
  (let* ((other (seq-find (lambda (w) (not (trel-video-mpv--player-buffer-p (window-buffer w))))
                          (window-list nil 'no-minibuf)))
         (name (read-buffer (format "Notes on %s in buffer: " (buffer-name player))
                            (and other (window-buffer other)) nil
                            (lambda (b)
                              (let ((b (get-buffer (if (consp b) (car b) b))))
                                (and b (not (trel-video-mpv--player-buffer-p b))
                                     (not (minibufferp b))
                                     (not (string-prefix-p " " (buffer-name b))))))))
         (buffer (get-buffer name)))
    (cond ((null buffer)
           (setq buffer (get-buffer-create name))
           (with-current-buffer buffer (org-mode)))
          ((trel-video-mpv--player-buffer-p buffer)
           (user-error "Links go to a buffer of notes, not to a player")))
    buffer))

(defun trel-video-mpv--notes-target (player &optional ask)
  "Return the notes of the buffer PLAYER: the buffer tied to it, else one read.
With ASK non-nil the buffer is read even when there is one.  A buffer
read is tied to PLAYER, so that its next notes go there without asking."
  (or (and (not ask) (trel-video-mpv--notes-of player))
      (let ((buffer (trel-video-mpv--read-notes-buffer player)))
        (trel-video-mpv--tie-notes buffer player)
        buffer)))

(defun trel-video-mpv--markdown-p ()
  "Return non-nil when the current buffer is a Markdown text."
  (or (derived-mode-p 'markdown-mode)
      (and buffer-file-name
           (string-match-p "\\.\\(?:md\\|markdown\\|mkdn?\\|mdown\\)\\'" buffer-file-name))))

(defun trel-video-mpv--link-in-notes (link description)
  "Return LINK with DESCRIPTION as the current buffer's notes write a link.
Org notes get an Org link, which Org follows; Markdown notes a
Markdown link, which markdown-mode follows; other text the bare link,
which `org-open-at-point-global' follows.  Outside Org's brackets the
characters that would end the link are escaped, see
`trel-video-mpv--plain-link'."
  (cond ((derived-mode-p 'org-mode) (trel-video-mpv--org-link-text link description))
        ((trel-video-mpv--markdown-p)
         (format "[%s](%s)"
                 (replace-regexp-in-string "[][\\]" "\\\\\\&"
                                           (replace-regexp-in-string "[\n\r]+" " " description))
                 (trel-video-mpv--plain-link link)))
        (t (trel-video-mpv--plain-link link))))

(defconst trel-video-mpv--list-item-regexp
  "\\([ \t]*\\)\\([-+]\\|[0-9]+[.)]\\|\\(?:[ \t]+\\*\\)\\)\\([ \t]+\\)"
  "A plain list item at the start of a line: its indentation, bullet and space.")

(defun trel-video-mpv--insert-separated (lines)
  "Insert LINES, a list of strings, at point, never glued to the text around.
The first line starts a line of its own (a list item of its own when
point is in a list item) unless only indentation or a bullet is before
point; the other lines follow it, indented as the item's text.  A
single line that ends its line is followed by a space, to type the
note after it; text after point is moved past what was inserted."
  (let* ((bol (line-beginning-position))
         (before (buffer-substring-no-properties bol (point)))
         (item (save-excursion
                 (goto-char bol)
                 (and (looking-at trel-video-mpv--list-item-regexp)
                      (list (match-string 1) (match-string 2) (match-string 3)))))
         (indent ""))
    (if (string-match-p "\\`[ \t]*\\'" before)
        (when item (setq indent (make-string (length (apply #'concat item)) ?\s)))
      (if (and item (string-match-p (concat "\\`" trel-video-mpv--list-item-regexp "\\'")
                                    before))
          (setq indent (make-string (length before) ?\s))
        (delete-horizontal-space t)
        (insert "\n")
        (when item
          (let ((bullet (nth 1 item)))
            ;; A numbered item is followed by the next number.
            (when (string-match "\\`\\([0-9]+\\)\\([.)]\\)\\'" bullet)
              (setq bullet (format "%d%s" (1+ (string-to-number (match-string 1 bullet)))
                                   (match-string 2 bullet))))
            (insert (nth 0 item) bullet (nth 2 item))
            (setq indent (make-string (length (concat (nth 0 item) bullet (nth 2 item))) ?\s))))))
    (insert (car lines))
    (dolist (line (cdr lines))
      (insert "\n" (if (string-empty-p line) "" indent) line))
    (cond ((and (null (cdr lines)) (eolp)) (insert " "))
          ((eolp))
          ((cdr lines) (insert "\n" indent))
          ((not (looking-at-p "[ \t]")) (insert " ")))))

(defun trel-video-mpv--insert-in-notes (notes fn)
  "Call FN to insert at the point of the buffer NOTES, where the user sees it.
NOTES is shown first if no window shows it; FN is called in it with
point where that window's point is, which follows what FN inserted."
  (let ((window (if (eq (window-buffer) notes)
                    (selected-window)
                  (or (get-buffer-window notes 'visible)
                      (display-buffer notes '(nil (inhibit-same-window . t)))))))
    (with-current-buffer notes
      (when (window-live-p window)
        (goto-char (window-point window)))
      (funcall fn)
      (when (window-live-p window)
        (set-window-point window (point))))))

(defun trel-video-mpv--moment (player &optional seconds digits)
  "Return the link to the moment of the buffer PLAYER and its description.
The moment is SECONDS, by default the player's position, written with
DIGITS decimals (see `trel-video-mpv-org-link-string').  The value is
\(LINK . DESCRIPTION)."
  (with-current-buffer player
    (let* ((p (trel-video-mpv--this-player))
           (here (trel-video-mpv--here p))
           (seconds (or seconds (cdr here))))
      (cons (trel-video-mpv-org-link-string (car here) seconds digits)
            (trel-video-mpv--position-description p seconds)))))

;;;###autoload
(defun trel-video-mpv-insert-org-link (&optional ask)
  "Insert a link to the current moment of a video in its notes; return the link.
In a player buffer the link goes to the notes tied to the player (see
`trel-video-mpv-notes-mode'); when there are none, or with ASK (a
prefix argument), the buffer of notes is read and tied to the player.
Elsewhere the link goes at point, to the video of the notes' player
or else the one seen most recently.  The link starts a line of its
own; Org notes get an Org link, Markdown notes a Markdown link and
other text the bare link."
  (interactive "P")
  (let* ((in-player (trel-video-mpv--player-buffer-p (current-buffer)))
         (player (if in-player (current-buffer) (trel-video-mpv--notes-player-buffer)))
         (notes (if in-player (trel-video-mpv--notes-target player ask) (current-buffer)))
         (moment (trel-video-mpv--moment player))
         (text nil))
    (trel-video-mpv--insert-in-notes
     notes (lambda ()
             (setq text (trel-video-mpv--link-in-notes (car moment) (cdr moment)))
             (trel-video-mpv--insert-separated (list text))))
    (unless (eq notes (current-buffer))
      (message "Inserted %s in %s" text (buffer-name notes)))
    text))

(provide 'trel-video-mpv-links)
;;; trel-video-mpv-links.el ends here
