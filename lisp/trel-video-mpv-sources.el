;;; trel-video-mpv-sources.el --- What a video player plays: files, directories, playlists  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Turns what the user asks to play (a file, a directory, an M3U or PLS
;; playlist, a URL, or a list of them) into the entries a player loads,
;; one after the other.
;;
;; What the user types is played as libmpv takes it.  What comes from
;; elsewhere (a playlist's lines, an Org link in a shared file, a
;; bookmark) follows mpv's rule for playlist entries: a local file, or a
;; URL of a network protocol, and nothing else: no `fd://', `fdclose://',
;; `av://', `lavfi', `edl://', `memory://'...  A refused entry is named in a
;; message and the others play.  A local file is always passed as an
;; absolute name, which libmpv cannot take for a protocol.  The package
;; never reads a playlist that is not a regular file: reading a FIFO would
;; keep Emacs waiting for ever.  `trel-video-mpv--unsafe-beside-p' tells
;; when libmpv must not look for files beside a video by itself: it would
;; wait for ever on a FIFO there, and the video would never play.
;;
;; It uses trel-video-mpv-util only.

;;; Code:

(require 'seq)
(require 'url-util)
(require 'trel-video-mpv-util)

(defcustom trel-video-mpv-media-extensions
  '("3g2" "3gp" "asf" "avi" "divx" "f4v" "flv" "m2ts" "m2v" "m4v" "mjpeg" "mkv" "mov" "mp4"
    "mpeg" "mpg" "mts" "mxf" "nut" "ogm" "ogv" "rm" "rmvb" "ts" "vob" "webm" "wmv" "y4m"
    "aac" "ac3" "aif" "aiff" "alac" "amr" "ape" "au" "dts" "eac3" "flac" "m4a" "m4b" "mka"
    "mp2" "mp3" "mpc" "oga" "ogg" "opus" "ra" "spx" "tta" "wav" "weba" "wma" "wv")
  "Extensions of the files that playing a directory takes into its playlist.
They are compared without regard to case."
  :group 'trel-video-mpv
  :type '(repeat string))

(defconst trel-video-mpv--network-schemes
  '("http" "https" "ftp" "ftps" "rtmp" "rtmpe" "rtmps" "rtmpt" "rtmpte" "rtmpts" "rtsp" "rtsps"
    "rtp" "srt" "srtp" "rist" "mms" "mmst" "mmsh" "mmshttp" "httpproxy" "gopher" "gophers"
    "ipfs" "ipns" "ytdl")
  "URL schemes that an entry not typed by the user may use.
Those of the network protocols that mpv opens from a playlist (plus
`ytdl', which hands the URL to yt-dlp, and `ftp').  Others, such as
`fd', `fdclose', `av', `edl' or `memory', read Emacs's descriptors,
run filters or read local files in ways a playlist must not ask for.")

(defconst trel-video-mpv--max-playlist-depth 16
  "How deep playlists may name other playlists.")

(defvar trel-video-mpv--refused nil
  "Entries refused while expanding sources, as (ENTRY . WHY), newest first.")

(defun trel-video-mpv--refuse (entry why)
  "Note that ENTRY is not played, because WHY; return nil."
  (push (cons entry why) trel-video-mpv--refused)
  nil)

;;;; Files

(defun trel-video-mpv--media-file-p (file)
  "Return non-nil when FILE has one of `trel-video-mpv-media-extensions'."
  (let ((ext (file-name-extension file)))
    (and ext (member (downcase ext) (mapcar #'downcase trel-video-mpv-media-extensions)))))

(defun trel-video-mpv--playlist-file-p (file)
  "Return non-nil when FILE is an M3U or PLS playlist, by its extension."
  (let ((case-fold-search t))
    (string-match-p "\\.\\(?:m3u8?\\|pls\\)\\'" file)))

(defvar trel-video-mpv--kinds nil
  "While a playlist is read, what the files of each directory are.
A hash table from a directory to a hash table from a file's name to
its kind, as `trel-video-mpv--file-kind' says it; nil when not kept.")

(defun trel-video-mpv--kind-of-attributes (attributes)
  "Return the kind of a file whose `file-attributes' are ATTRIBUTES.
It is `link' for a symbolic link, which `trel-video-mpv--file-kind' follows."
  (pcase (and attributes (aref (file-attribute-modes attributes) 0))
    ('nil 'missing)
    (?- 'regular)
    (?d 'directory)
    (?l 'link)
    (_ 'other)))

(defun trel-video-mpv--directory-kinds (dir)
  "Return a hash table from the names in DIR to their kinds, kept while reading."
  (or (gethash dir trel-video-mpv--kinds)
      (let ((kinds (make-hash-table :test 'equal)))
        (when (file-directory-p dir)
          (pcase-dolist (`(,name . ,attributes) (directory-files-and-attributes dir nil nil t))
            (puthash name (trel-video-mpv--kind-of-attributes attributes) kinds)))
        (puthash dir kinds trel-video-mpv--kinds))))

(defun trel-video-mpv--file-kind (file)
  "Return what FILE is: `regular', `directory', `missing' or `other'.
A symbolic link counts as what it leads to; one that leads nowhere is
missing.  `other' is a FIFO, a device or a socket: opening one can wait
for ever.  FILE is not opened.  While a playlist is read, each
directory is listed once rather than each of its files looked at."
  (let* ((name (and trel-video-mpv--kinds (file-name-absolute-p file)
                    (file-name-nondirectory file)))
         (kind (if (and name (not (string-empty-p name)))
                   (gethash name (trel-video-mpv--directory-kinds
                                  (substring file 0 (- (length file) (length name))))
                            'missing)
                 (trel-video-mpv--kind-of-attributes (file-attributes file)))))
    (if (not (eq kind 'link))
        kind
      ;; What the link leads to, itself no link; a cycle of links leads nowhere (there
      ;; `file-truename' signals an error, or gives up on a link).
      (let* ((true (ignore-errors (file-truename file)))
             (target (trel-video-mpv--kind-of-attributes (and true (file-attributes true)))))
        (if (eq target 'link) 'missing target)))))

(defconst trel-video-mpv--beside-extensions
  '("utf" "utf8" "utf-8" "idx" "sub" "srt" "rt" "ssa" "ass" "mks" "vtt" "sup" "scc" "smi" "lrc"
    "pgs" "mp3" "aac" "mka" "dts" "flac" "ogg" "m4a" "ac3" "opus" "wav" "wv" "eac3" "thd"
    "jpg" "jpeg" "png" "gif" "bmp" "webp" "jxl" "tiff" "tif")
  "Extensions of the files libmpv may load by itself beside a video.
Subtitles, audio and cover art, as libmpv's options `sub-auto',
`audio-file-auto' and `cover-art-auto' look for them.")

(defun trel-video-mpv--unsafe-beside-p (file cache)
  "Return non-nil when libmpv must not load files by itself beside the local FILE.
That is when its directory holds a FIFO, a device or a socket named as
a subtitle, audio or picture file: libmpv's core would wait on it for
ever, and FILE would never play.  CACHE is a hash table that keeps the
answer of each directory for the calls that share it."
  (let ((dir (file-name-directory file)))
    (pcase (gethash dir cache 'unknown)
      ('unknown
       (puthash dir
                (and (file-directory-p dir)
                     (seq-some
                      (lambda (f)
                        (and (member (downcase (or (file-name-extension f) ""))
                                     trel-video-mpv--beside-extensions)
                             (eq (trel-video-mpv--file-kind f) 'other)))
                      (directory-files dir t nil t))
                     t)
                cache))
      (answer answer))))

(defun trel-video-mpv--local-entry (file)
  "Return the list of what the local FILE, an absolute name, plays.
A FIFO plays too: libmpv opens the file it plays on a thread of its own,
and can give it up."
  (if (eq (trel-video-mpv--file-kind file) 'directory)
      (trel-video-mpv--directory-entries file)
    (list file)))

(defun trel-video-mpv--directory-entries (dir)
  "Return the media files of DIR, in the order of their names."
  (sort (seq-filter (lambda (f) (and (eq (trel-video-mpv--file-kind f) 'regular)
                                     (trel-video-mpv--media-file-p f)))
                    (directory-files dir t "\\`[^.]" t))
        #'string-version-lessp))

;;;; Entries that did not come from the user's own hands

(defun trel-video-mpv--url-scheme (entry)
  "Return the scheme of ENTRY in lower case when it is a URL, else nil."
  (and (string-match "\\`\\([[:alpha:]][[:alnum:]+.-]*\\)://" entry)
       (downcase (match-string 1 entry))))

(defun trel-video-mpv--file-url-name (url dir)
  "Return the local file of the file URL, a relative one taken from DIR, or nil.
A file URL naming a host other than this one has no local file."
  (cond ((string-match "\\`file://\\(?:localhost\\)?\\(/.*\\)\\'" url)
         (url-unhex-string (match-string 1 url)))
        ((string-match-p "\\`file://" url) nil)
        ((string-match "\\`file:\\(.*\\)\\'" url)
         (expand-file-name (url-unhex-string (match-string 1 url)) dir))))

(defun trel-video-mpv--checked-entries (entry dir &optional seen)
  "Return what ENTRY, which the user did not type, may play: a list of sources.
ENTRY is a file name (relative ones are taken from DIR) or a URL.  A
refused entry gives nil, and is noted with the reason; a playlist or a
directory gives its own entries, checked the same way.  SEEN lists the
true names of the playlists being read, to refuse one that names
itself."
  (let ((scheme (trel-video-mpv--url-scheme entry)))
    (cond
     ((string-search "\0" entry) (trel-video-mpv--refuse entry "it holds a NUL byte"))
     ((string-empty-p entry) nil)
     ((string-prefix-p "file:" entry t)
      (let ((file (trel-video-mpv--file-url-name entry dir)))
        (if file
            (trel-video-mpv--checked-file file seen)
          (trel-video-mpv--refuse entry "a file of another host"))))
     ((member scheme trel-video-mpv--network-schemes) (list entry))
     (scheme (trel-video-mpv--refuse
              entry (format "%s:// is not a network protocol, which alone a playlist, a link \
or a bookmark may name" scheme)))
     (t (trel-video-mpv--checked-file (expand-file-name entry dir) seen)))))

(defun trel-video-mpv--checked-file (file seen)
  "Return what the local FILE, named by a playlist or a link, plays.
SEEN is as for `trel-video-mpv--checked-entries'."
  (if (and (trel-video-mpv--playlist-file-p file)
           (memq (trel-video-mpv--file-kind file) '(regular other)))
      (trel-video-mpv--playlist-file-entries file seen)
    (trel-video-mpv--local-entry file)))

;;;; Playlists

(defun trel-video-mpv--m3u-lines ()
  "Return the entries of the M3U text in the current buffer, in order.
Comments and blank lines are left out, and the spaces around an entry."
  (let ((entries nil))
    ;; Split once, without split-string's TRIM, which searches the rest of the text for each
    ;; line; the few lines with spaces around them are trimmed on their own.
    (dolist (line (split-string (buffer-substring-no-properties (point-min) (point-max)) "\n"))
      (when (string-match-p "\\`[ \t\ufeff]\\|[ \t\r]\\'" line)
        (setq line (string-trim line "[ \t\r\ufeff]+" "[ \t\r]+")))
      (unless (or (string-empty-p line) (eq (aref line 0) ?#))
        (push line entries)))
    (nreverse entries)))

(defun trel-video-mpv--pls-lines ()
  "Return the entries of the PLS text in the current buffer, by their numbers."
  (let ((entries nil))
    (goto-char (point-min))
    (while (re-search-forward "^[ \t]*File\\([0-9]+\\)[ \t]*=[ \t]*\\(.*?\\)[ \t\r]*$" nil t)
      (push (cons (string-to-number (match-string 1)) (match-string-no-properties 2)) entries))
    (mapcar #'cdr (sort (nreverse entries) (lambda (a b) (< (car a) (car b)))))))

(defun trel-video-mpv--playlist-file-entries (file &optional seen)
  "Return the entries of the M3U or PLS playlist FILE, each checked.
Entries are absolute file names or URLs; refused ones are noted.  A
playlist named again by itself, or by one it names, is refused.  SEEN
is as for `trel-video-mpv--checked-entries'."
  (let ((true (file-truename file))
        (dir (file-name-directory (expand-file-name file))))
    (cond
     ((member true seen) (trel-video-mpv--refuse file "the playlist names itself"))
     ((>= (length seen) trel-video-mpv--max-playlist-depth)
      (trel-video-mpv--refuse file "playlists nested too deep"))
     ;; Reading a FIFO would keep Emacs waiting for ever.
     ((not (eq (trel-video-mpv--file-kind file) 'regular))
      (trel-video-mpv--refuse file "a playlist that is not a regular file"))
     (t
      (let ((lines (with-temp-buffer
                     (insert-file-contents file)
                     (if (equal (downcase (file-name-extension file)) "pls")
                         (trel-video-mpv--pls-lines)
                       (trel-video-mpv--m3u-lines))))
            ;; A local playlist names local files and URLs: the remote file handlers, each a
            ;; regexp tried on every name, would cost more than the rest of the reading.
            (file-name-handler-alist nil))
        (let ((seen (cons true seen))
              (entries nil))
          (dolist (e lines)
            (setq entries (nconc (nreverse (trel-video-mpv--checked-entries e dir seen))
                                 entries)))
          (nreverse entries)))))))

;;;; What the user asks for

(defun trel-video-mpv--report-refused ()
  "Say which entries were refused since `trel-video-mpv--refused' was emptied."
  (when trel-video-mpv--refused
    (let ((refused (reverse trel-video-mpv--refused)))
      (message "Not played: %s%s"
               (mapconcat (lambda (r) (format "%s (%s)" (car r) (cdr r)))
                          (seq-take refused 3) "; ")
               (if (> (length refused) 3) (format "; and %d more" (- (length refused) 3)) "")))))

(defun trel-video-mpv--user-source (source)
  "Return what SOURCE, which the user named, plays: a list of sources.
A playlist gives its entries, checked as `trel-video-mpv--checked-entries'
says, and a directory its media files."
  (if (trel-video-mpv--url-p source)
      (list source)
    (when (string-search "\0" source)
      (user-error "A file name cannot hold a NUL byte: %S" source))
    (when (file-remote-p source)
      (user-error "Remote files cannot be played: %s" source))
    (let* ((file (expand-file-name source))
           (kind (trel-video-mpv--file-kind file)))
      (cond
       ((eq kind 'missing) (user-error "No such file: %s" source))
       ((eq kind 'directory)
        (or (trel-video-mpv--directory-entries file)
            (user-error "No video or audio files in %s" source)))
       ((not (trel-video-mpv--playlist-file-p file)) (list file))
       ((not (eq kind 'regular))
        (user-error "Not a regular file, which Emacs would wait on for ever: %s" source))
       ((trel-video-mpv--playlist-file-entries file))
       (trel-video-mpv--refused
        (user-error "Nothing of the playlist %s can be played: %s"
                    source (cdar trel-video-mpv--refused)))
       (t (user-error "The playlist %s is empty" source))))))

(defun trel-video-mpv--expand-sources (sources)
  "Return the list of what SOURCES plays, one entry after the other.
SOURCES is a file, directory, playlist file or URL, or a list of them,
as the user gave them.  The entries of playlists are checked as
`trel-video-mpv--checked-entries' says; refused ones are named in a
message, and an error is signalled when nothing is left to play."
  (let* ((trel-video-mpv--refused nil)
         (trel-video-mpv--kinds (make-hash-table :test 'equal))
         ;; A long playlist makes a few strings a line, all kept: collecting now and then on
         ;; the way would cost more than the reading itself.
         (gc-cons-threshold (max gc-cons-threshold (* 64 1024 1024)))
         (entries (seq-mapcat #'trel-video-mpv--user-source
                              (if (stringp sources) (list sources) sources))))
    (trel-video-mpv--report-refused)
    entries))

(defun trel-video-mpv--untrusted-source (entry &optional dir)
  "Return the source ENTRY names, which the user did not type, or signal why not.
ENTRY comes from a link or a bookmark; a relative file name is taken
from DIR, by default `default-directory'.  It may name one file or URL
only: a playlist or a directory is refused here."
  (let* ((trel-video-mpv--refused nil)
         (trel-video-mpv--kinds (make-hash-table :test 'equal))
         (scheme (trel-video-mpv--url-scheme entry))
         (sources (if (or scheme (string-prefix-p "file:" entry t))
                      (trel-video-mpv--checked-entries entry (or dir default-directory))
                    (if (string-search "\0" entry)
                        (trel-video-mpv--refuse entry "it holds a NUL byte")
                      (list (expand-file-name entry (or dir default-directory)))))))
    (cond (trel-video-mpv--refused
           (user-error "Not played: %s (%s)" (caar trel-video-mpv--refused)
                       (cdar trel-video-mpv--refused)))
          ((/= (length sources) 1) (user-error "Not one file or URL: %s" entry))
          (t (car sources)))))

(provide 'trel-video-mpv-sources)
;;; trel-video-mpv-sources.el ends here
