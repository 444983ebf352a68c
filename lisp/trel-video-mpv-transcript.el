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
;; reads out (see `trel-video-mpv-ffmpeg-program').
;;
;; Reading never holds Emacs up for long: the text is read a piece at a
;; time (a chunk of the file, or ffmpeg's output as it comes), parsed,
;; and shown a slice at a time from a timer, while the header line says
;; the cues are being read.  Subtitles larger than
;; `trel-video-mpv-transcript-max-size' show the cues of their first
;; part, and the transcript says where it is cut.  A transcript keeps no
;; Lisp object per cue but a number: the texts are the buffer's, and
;; only the lines on the screen get faces, so a long one costs the
;; garbage collector little.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'jit-lock)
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

(defcustom trel-video-mpv-transcript-max-size (* 20 1024 1024)
  "The most bytes of subtitles that a transcript reads.
Of a larger file or track, the transcript shows the cues in its first
part this size, and says that it is cut there.  A megabyte of SubRip
is some 10000 cues; a film has a few thousand at most.  Reading them
takes Emacs up to about twice this size of memory."
  :type 'natnum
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

(defface trel-video-mpv-transcript-note '((t :inherit warning))
  "Face of the line that says where a transcript is cut."
  :group 'trel-video-mpv-transcript)

;;;; Reading cues

(defconst trel-video-mpv-transcript--time-regexp
  "\\(?:\\([0-9]+\\):\\)?\\([0-9]+\\):\\([0-9]+\\)\\(?:[,.]\\([0-9]+\\)\\)?"
  "A SubRip or WebVTT time stamp; WebVTT may leave out the hours.")

(defconst trel-video-mpv-transcript--timing-regexp
  (concat "^[ \t]*" trel-video-mpv-transcript--time-regexp
          "[ \t]*-->[ \t]*" trel-video-mpv-transcript--time-regexp)
  "The timing line of a cue: its start and its end.")

(defconst trel-video-mpv-transcript--markup
  '(("<[^>\n]*>" . "")                  ; WebVTT and SubRip tags: <i>, <v Bob>, <c.x>
    ("{\\\\[^}]*}" . "")                ; ASS override blocks
    ("\\\\[Nnh]" . " ")                 ; ASS line breaks and hard spaces
    ("&amp;" . "&") ("&lt;" . "<") ("&gt;" . ">") ("&nbsp;" . " ")
    ("&lrm;\\|&rlm;" . "")
    ;; Every run of white space but a single space, which is already what it becomes.
    ("[ \t\r\u00a0][ \t\r\u00a0]+\\|[\t\r\u00a0]" . " "))
  "What cleaning the text of a cue replaces, in turn: (REGEXP . REPLACEMENT).")

(defconst trel-video-mpv-transcript--picture-codecs
  '("hdmv_pgs_subtitle" "dvd_subtitle" "dvb_subtitle" "xsub" "pgssub" "dvdsub" "dvbsub")
  "Subtitle codecs whose cues are pictures, not text.")

(defconst trel-video-mpv-transcript--latest (* 1000 3600)
  "The latest time of a cue, in seconds: a cue said to start later is broken.")

(defconst trel-video-mpv-transcript--chunk (* 128 1024)
  "The bytes of a subtitle file read at a time.")

(defconst trel-video-mpv-transcript--slice 0.02
  "The seconds that one slice of reading or showing cues may take.")

(defconst trel-video-mpv-transcript--slice-cues 2000
  "The most cues that one slice parses or shows, however fast it goes.")

(defun trel-video-mpv-transcript--number (group)
  "Return the number of the digits of GROUP of the last match; 0 for none.
Above nine digits, return 10^9, more hours than a time has.  Read from
the buffer, with no string or float for the collector to take back."
  (let ((from (match-beginning group))
        (to (match-end group))
        (n 0))
    (cond ((null from) 0)
          ((> (- to from) 9) 1000000000)
          (t (while (< from to)
               (setq n (+ (* 10 n) (- (char-after from) ?0))
                     from (1+ from)))
             n))))

(defun trel-video-mpv-transcript--milliseconds (first)
  "Return the time stamp matched from group FIRST on, in milliseconds.
Return nil for a time later than `trel-video-mpv-transcript--latest'.
Digits past the millisecond are left out."
  (let ((whole (+ (* 3600 (trel-video-mpv-transcript--number first))
                  (* 60 (trel-video-mpv-transcript--number (+ first 1)))
                  (trel-video-mpv-transcript--number (+ first 2))))
        (from (match-beginning (+ first 3)))
        (ms 0)
        (unit 100))
    (when from
      (while (and (< from (match-end (+ first 3))) (> unit 0))
        (setq ms (+ ms (* unit (- (char-after from) ?0)))
              unit (/ unit 10)
              from (1+ from))))
    (and (<= whole trel-video-mpv-transcript--latest)
         (+ (* 1000 whole) ms))))

(defun trel-video-mpv-transcript--clean (start)
  "Make the text from START to the end of the buffer the text of one cue.
Its lines become one, without markup or runs of white space."
  (subst-char-in-region start (point-max) ?\n ?\s t)
  (dolist (r trel-video-mpv-transcript--markup)
    (goto-char start)
    (while (re-search-forward (car r) nil t)
      (replace-match (cdr r) t t)))
  (when (eq (char-after start) ?\s)
    (delete-region start (1+ start)))
  (when (and (< start (point-max)) (eq (char-before (point-max)) ?\s))
    (delete-region (1- (point-max)) (point-max))))

(defmacro trel-video-mpv-transcript--one-collection (&rest body)
  "Run BODY, a maker of large vectors, with one garbage collection at most.
Each vector of a megabyte or more would set off a collection of its own
at once, each a pause as long as a slice."
  (declare (indent 0) (debug t))
  `(let ((gc-cons-threshold most-positive-fixnum))
     ,@body))

(defun trel-video-mpv-transcript--grow (vector)
  "Return VECTOR with as many slots again (64 at least), the new ones 0."
  (vconcat vector (make-vector (max 64 (length vector)) 0)))

;; Cues come as pieces of text: chunks of a file, or what a process writes.  A reader keeps
;; what has come and is not parsed yet in a buffer, WORK; each slice parses the complete cues
;; at its start and deletes them, and the next chunk is read only once they are all parsed,
;; so that WORK holds little more than a chunk.  A cue is complete once the blank line after
;; it has come, or the last of the text.  The texts of the cues go to another buffer, one line
;; each, and their times to vectors of integers: no Lisp object per cue for the collector to
;; walk.  Then, if some cue came before one that started earlier, the cues are sorted, a slice
;; at a time too.
(cl-defstruct (trel-video-mpv-transcript--reader
               (:constructor trel-video-mpv-transcript--reader-make)
               (:copier nil))
  "Cues read a slice at a time from text that comes in pieces."
  work             ; a buffer of the text that has come and is not parsed yet
  texts            ; a buffer of the texts of the cues parsed so far, one line each
  file             ; the file read a chunk at a time, or nil when a process writes the text
  (total 0)        ; the bytes of FILE
  (size 0)         ; the bytes of text taken in so far
  done             ; non-nil once the last of the text has come
  cut              ; non-nil when the text was cut at `trel-video-mpv-transcript-max-size'
  (count 0)        ; the cues parsed
  (starts [])      ; their starts, in milliseconds, in the order they came
  (ends [])        ; their ends, the same way
  (offsets [])     ; where each cue's line starts in TEXTS, and where the last one ends
  (sorted t)       ; non-nil while no cue started before the one that came before it
  (phase 'read)    ; `read', then `sort' when the cues came out of order, then `ready'
  order            ; the cues' indices sorted by start, once ready; nil when they came in order
  merge)           ; the state of the sort while it runs, a `trel-video-mpv-transcript--merge'

(defun trel-video-mpv-transcript--reader-open (&optional file)
  "Return a reader of the cues of FILE, or of text given to it when FILE is nil."
  (let ((file (and file (file-truename file))))
    (trel-video-mpv-transcript--reader-make
     :work (generate-new-buffer " *trel-video-mpv-transcript text*" t)
     :texts (generate-new-buffer " *trel-video-mpv-transcript cues*" t)
     :file file
     :total (if file (file-attribute-size (file-attributes file)) 0))))

(defun trel-video-mpv-transcript--reader-close (reader)
  "Let go of READER's buffers."
  (dolist (b (list (trel-video-mpv-transcript--reader-work reader)
                   (trel-video-mpv-transcript--reader-texts reader)))
    (when (buffer-live-p b)
      (kill-buffer b))))

(defun trel-video-mpv-transcript--reader-take (reader text)
  "Add TEXT to what READER has to parse.
Once `trel-video-mpv-transcript-max-size' bytes have come, READER is
done, and cut; return nil then, t while it takes more."
  (with-current-buffer (trel-video-mpv-transcript--reader-work reader)
    (goto-char (point-max))
    (insert text))
  (cl-incf (trel-video-mpv-transcript--reader-size reader) (string-bytes text))
  (if (< (trel-video-mpv-transcript--reader-size reader) trel-video-mpv-transcript-max-size)
      t
    (setf (trel-video-mpv-transcript--reader-done reader) t
          (trel-video-mpv-transcript--reader-cut reader) t)
    nil))

(defun trel-video-mpv-transcript--read-chunk (reader)
  "Add the next chunk of READER's file to what it has to parse."
  (let* ((file (trel-video-mpv-transcript--reader-file reader))
         (from (trel-video-mpv-transcript--reader-size reader))
         (last (min (trel-video-mpv-transcript--reader-total reader)
                    trel-video-mpv-transcript-max-size))
         (to (min last (+ from trel-video-mpv-transcript--chunk))))
    (with-current-buffer (trel-video-mpv-transcript--reader-work reader)
      (goto-char (point-max))
      (let ((start (point)))
        (insert-file-contents-literally file nil from to)
        ;; Up to the chunk's last newline, which is never inside a character in UTF-8: the
        ;; rest is read again with the next chunk.  A chunk of one line is kept whole.
        (when (< to last)
          (goto-char (point-max))
          (when (search-backward "\n" start t)
            (delete-region (1+ (point)) (point-max))))
        ;; Each byte is one character until decoded.
        (setq to (+ from (- (point-max) start)))
        (decode-coding-region start (point-max) 'utf-8)
        (when (and (= from 0) (eq (char-after start) #xfeff))
          (delete-region start (1+ start)))))
    (setf (trel-video-mpv-transcript--reader-size reader) to)
    (when (or (>= to last) (= to from))
      (setf (trel-video-mpv-transcript--reader-done reader) t
            (trel-video-mpv-transcript--reader-cut reader)
            (> (trel-video-mpv-transcript--reader-total reader) to)))))

(defun trel-video-mpv-transcript--add-cue (reader start end from)
  "Keep the cue from START to END ms in READER; its text is in TEXTS from FROM."
  (let ((n (trel-video-mpv-transcript--reader-count reader)))
    ;; A slot to spare: OFFSETS ends with where the last text ends.
    (when (>= (1+ n) (length (trel-video-mpv-transcript--reader-starts reader)))
      (trel-video-mpv-transcript--one-collection
        (cl-callf trel-video-mpv-transcript--grow (trel-video-mpv-transcript--reader-starts reader))
        (cl-callf trel-video-mpv-transcript--grow (trel-video-mpv-transcript--reader-ends reader))
        (cl-callf trel-video-mpv-transcript--grow
            (trel-video-mpv-transcript--reader-offsets reader))))
    (let ((starts (trel-video-mpv-transcript--reader-starts reader)))
      (when (and (> n 0) (< start (aref starts (1- n))))
        (setf (trel-video-mpv-transcript--reader-sorted reader) nil))
      (aset starts n start))
    (aset (trel-video-mpv-transcript--reader-ends reader) n end)
    (aset (trel-video-mpv-transcript--reader-offsets reader) n from)
    (aset (trel-video-mpv-transcript--reader-offsets reader) (1+ n)
          (with-current-buffer (trel-video-mpv-transcript--reader-texts reader) (point-max)))
    (setf (trel-video-mpv-transcript--reader-count reader) (1+ n))))

(defun trel-video-mpv-transcript--parse-cue (reader)
  "Parse the cue after point in READER's text and move past it.
Return nil when no complete cue follows point: point is then where
parsing goes on once more text has come, and all before it may go."
  (let* ((done (trel-video-mpv-transcript--reader-done reader))
         ;; The text of a cue cut off by the size limit may be cut off too.
         (whole (and done (not (trel-video-mpv-transcript--reader-cut reader)))))
    (if (not (re-search-forward trel-video-mpv-transcript--timing-regexp nil t))
        ;; No cue begins in what is left; its last line may begin one, yet to come.
        (progn
          (goto-char (if done (point-max) (save-excursion (goto-char (point-max))
                                                           (line-beginning-position))))
          nil)
      (let ((timing (line-beginning-position))
            (start (trel-video-mpv-transcript--milliseconds 1))
            (end (trel-video-mpv-transcript--milliseconds 5))
            (text (line-beginning-position 2))
            text-end)
        (if (and (< (line-end-position) (point-max))
                 (progn (goto-char text)
                        (if (re-search-forward "^[ \t\r]*\n" nil t)
                            (setq text-end (match-beginning 0))
                          (and whole (setq text-end (goto-char (point-max)))))))
            (let ((work (current-buffer)))
              (with-current-buffer (trel-video-mpv-transcript--reader-texts reader)
                (goto-char (point-max))
                (let ((from (point)))
                  (insert-buffer-substring work text text-end)
                  (trel-video-mpv-transcript--clean from)
                  ;; mpv shows no cue that ends before it starts: neither does the transcript.
                  (if (or (= from (point-max)) (not (and start end (<= start end))))
                      (delete-region from (point-max))
                    (goto-char (point-max))
                    (insert "\n")
                    (trel-video-mpv-transcript--add-cue reader start end from))))
              t)
          ;; The cue goes on in text still to come.
          (goto-char (if done (point-max) timing))
          nil)))))

(defun trel-video-mpv-transcript--parse-some (reader deadline)
  "Parse complete cues of READER until DEADLINE, a `float-time', and delete them.
Parse them all when DEADLINE is nil.  Return non-nil when parsing
stopped for the time, and more cues may be there to parse."
  (with-current-buffer (trel-video-mpv-transcript--reader-work reader)
    (goto-char (point-min))
    (let ((n 0) (more t))
      (while (and (setq more (trel-video-mpv-transcript--parse-cue reader))
                  (or (null deadline)
                      (and (< (setq n (1+ n)) trel-video-mpv-transcript--slice-cues)
                           (< (float-time) deadline)))))
      (delete-region (point-min) (point))
      more)))

(cl-defstruct (trel-video-mpv-transcript--merge
               (:constructor trel-video-mpv-transcript--merge-make)
               (:copier nil))
  "A merge sort of cue indices by start that goes on a slice at a time.
Each pass merges pairs of sorted runs of WIDTH indices from FROM into
INTO; the pair being merged takes I up to MID and J up to END into
INTO from K on."
  from into (width 1) (i 0) (mid 0) (j 0) (end 0) (k 0))

(defun trel-video-mpv-transcript--merge-start (n)
  "Return the state of a merge sort of the indices below N, about to begin."
  (let ((from (make-vector n 0)))
    (dotimes (i n)
      (aset from i i))
    (trel-video-mpv-transcript--merge-make :from from :into (make-vector n 0))))

(defun trel-video-mpv-transcript--sort-some (reader deadline)
  "Go on sorting READER's cues by start until DEADLINE, or to the end.
DEADLINE is a `float-time', or nil for no limit.  Return non-nil once
the cues are sorted: the sorted indices are then READER's order."
  (let* ((m (trel-video-mpv-transcript--reader-merge reader))
         (keys (trel-video-mpv-transcript--reader-starts reader))
         (n (trel-video-mpv-transcript--reader-count reader))
         (from (trel-video-mpv-transcript--merge-from m))
         (into (trel-video-mpv-transcript--merge-into m))
         (width (trel-video-mpv-transcript--merge-width m))
         (i (trel-video-mpv-transcript--merge-i m))
         (mid (trel-video-mpv-transcript--merge-mid m))
         (j (trel-video-mpv-transcript--merge-j m))
         (end (trel-video-mpv-transcript--merge-end m))
         (k (trel-video-mpv-transcript--merge-k m))
         (steps 0))
    (while (and (< width n)
                (or (null deadline) (/= 0 (% (cl-incf steps) 4096)) (< (float-time) deadline)))
      (if (< k end)
          ;; The smaller head of the two runs; the first run's on a tie, so that cues that
          ;; start together stay in the order they came.
          (if (and (< i mid) (or (>= j end) (<= (aref keys (aref from i))
                                                (aref keys (aref from j)))))
              (progn (aset into k (aref from i)) (setq i (1+ i) k (1+ k)))
            (aset into k (aref from j))
            (setq j (1+ j) k (1+ k)))
        ;; The next pair of runs, or the next pass with runs twice as long.
        (when (>= end n)
          (cl-rotatef from into)
          (setq width (* 2 width) end 0))
        (setq i end k end
              mid (min n (+ end width))
              j mid
              end (min n (+ end (* 2 width))))))
    (setf (trel-video-mpv-transcript--merge-from m) from
          (trel-video-mpv-transcript--merge-into m) into
          (trel-video-mpv-transcript--merge-width m) width
          (trel-video-mpv-transcript--merge-i m) i
          (trel-video-mpv-transcript--merge-mid m) mid
          (trel-video-mpv-transcript--merge-j m) j
          (trel-video-mpv-transcript--merge-end m) end
          (trel-video-mpv-transcript--merge-k m) k)
    (when (>= width n)
      (setf (trel-video-mpv-transcript--reader-order reader) from)
      t)))

(defun trel-video-mpv-transcript--reader-advance (reader deadline)
  "Go on with READER until DEADLINE, a `float-time', or to the end when nil.
Parse, read the next chunk of its file once all before is parsed, and
sort once the last cue is in.  Return non-nil when there is more to do at
once; nil when READER is ready, or awaits more text from a process."
  (pcase (trel-video-mpv-transcript--reader-phase reader)
    ('read
     (cond ((trel-video-mpv-transcript--parse-some reader deadline))
           ;; All the text that has come is parsed: read on, or wait for the process.
           ((not (trel-video-mpv-transcript--reader-done reader))
            (when (trel-video-mpv-transcript--reader-file reader)
              (trel-video-mpv-transcript--read-chunk reader)
              t))
           ((trel-video-mpv-transcript--reader-sorted reader)
            (setf (trel-video-mpv-transcript--reader-phase reader) 'ready)
            t)
           (t
            (setf (trel-video-mpv-transcript--reader-merge reader)
                  (trel-video-mpv-transcript--merge-start
                   (trel-video-mpv-transcript--reader-count reader))
                  (trel-video-mpv-transcript--reader-phase reader) 'sort)
            t)))
    ('sort
     (when (trel-video-mpv-transcript--sort-some reader deadline)
       (setf (trel-video-mpv-transcript--reader-merge reader) nil
             (trel-video-mpv-transcript--reader-phase reader) 'ready))
     t)
    ('ready nil)))

(defun trel-video-mpv-transcript--reader-index (reader k)
  "Return the index, in the order they came, of READER's cue number K by start.
K and the index count from 0."
  (if (trel-video-mpv-transcript--reader-order reader)
      (aref (trel-video-mpv-transcript--reader-order reader) k)
    k))

(defun trel-video-mpv-transcript-parse (text)
  "Return the cues of TEXT, a SubRip or WebVTT file, sorted by start.
Each cue is a list (START END TEXT): START and END in seconds, TEXT
its lines joined into one without markup.  Cues without text, and
cues whose times are of no video, are left out."
  (let ((reader (trel-video-mpv-transcript--reader-open))
        (cues nil))
    (unwind-protect
        (progn
          (with-current-buffer (trel-video-mpv-transcript--reader-work reader)
            (insert text))
          (setf (trel-video-mpv-transcript--reader-done reader) t)
          (while (trel-video-mpv-transcript--reader-advance reader nil))
          (dotimes (k (trel-video-mpv-transcript--reader-count reader))
            (let ((i (trel-video-mpv-transcript--reader-index reader k))
                  (offsets (trel-video-mpv-transcript--reader-offsets reader)))
              (push (list (/ (aref (trel-video-mpv-transcript--reader-starts reader) i) 1000.0)
                          (/ (aref (trel-video-mpv-transcript--reader-ends reader) i) 1000.0)
                          (with-current-buffer (trel-video-mpv-transcript--reader-texts reader)
                            (buffer-substring-no-properties (aref offsets i)
                                                            (1- (aref offsets (1+ i))))))
                    cues)))
          (nreverse cues))
      (trel-video-mpv-transcript--reader-close reader))))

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

;; Line I of the buffer (from 0) is the cue that starts I-th, from LINES[I] to LINES[I+1]; a
;; line that says where the transcript is cut may follow the last.
(cl-defstruct (trel-video-mpv-transcript--view
               (:constructor trel-video-mpv-transcript--view-make)
               (:copier nil))
  "A transcript buffer: the video it follows and its cues."
  player           ; the buffer of the video this transcript follows
  source           ; the file or URL of that video
  track            ; the track shown, as mpv's track-list has it, or its file
  (starts [])      ; the start of each cue, in milliseconds, by start
  lines            ; where the line of each cue starts, and where the last one ends
  (shown 0)        ; the cues whose lines are in the buffer
  (width 4)        ; the width of the clock column
  cut              ; what the transcript says of where it is cut, or nil
  current          ; the index of the highlighted cue, or nil
  overlay          ; the overlay that highlights the current cue
  timer            ; the timer that follows the video
  reader           ; the `trel-video-mpv-transcript--reader' of the cues, until they are in
  step             ; the timer of the next slice of reading or showing the cues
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
  (buffer-disable-undo)
  (jit-lock-register #'trel-video-mpv-transcript--decorate)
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
              (format "  %d cues" (length (trel-video-mpv-transcript--view-starts view))))
            (and (trel-video-mpv-transcript--view-cut view) "  (cut: see its last line)"))))

(defun trel-video-mpv-transcript--decorate (start end)
  "Give the lines of the cues from START to END their faces and highlight.
Run by jit-lock on the text about to be shown: so only the lines on
the screen carry text properties, which makes the collector's work
the same for a transcript of a million cues as for a short one."
  (let* ((view trel-video-mpv-transcript--this)
         (lines (trel-video-mpv-transcript--view-lines view))
         (width (trel-video-mpv-transcript--view-width view))
         (i (trel-video-mpv-transcript--index-at-pos start)))
    (while (and i (< i (trel-video-mpv-transcript--view-shown view))
                (< (aref lines i) end))
      (let ((from (aref lines i))
            (to (aref lines (1+ i))))
        (put-text-property from (+ from width) 'face 'trel-video-mpv-transcript-time)
        ;; A value of its own for each line: Emacs highlights the whole stretch of text
        ;; whose `mouse-face' is the same object, which would be every line on the screen.
        (put-text-property from to 'mouse-face (list 'highlight))
        (put-text-property from to 'help-echo "mouse-1: play the video from this cue"))
      (setq i (1+ i)))))

(defun trel-video-mpv-transcript--index-at-pos (pos)
  "Return the index of the cue on the line at POS, or nil."
  (let* ((view trel-video-mpv-transcript--this)
         (lines (trel-video-mpv-transcript--view-lines view))
         (lo 0)
         (hi (trel-video-mpv-transcript--view-shown view)))
    ;; The first line that starts after POS is at HI.
    (while (< lo hi)
      (let ((mid (/ (+ lo hi) 2)))
        (if (<= (aref lines mid) pos)
            (setq lo (1+ mid))
          (setq hi mid))))
    (and (> lo 0) (< pos (aref lines lo)) (1- lo))))

(defun trel-video-mpv-transcript--show-some (deadline)
  "Add the lines of the next cues to the buffer until DEADLINE, a `float-time'.
Return non-nil while more are to come."
  (let* ((view trel-video-mpv-transcript--this)
         (reader (trel-video-mpv-transcript--view-reader view))
         (n (trel-video-mpv-transcript--reader-count reader))
         (texts (trel-video-mpv-transcript--reader-texts reader))
         (first (trel-video-mpv-transcript--view-shown view))
         (k first)
         (last (min n (+ k trel-video-mpv-transcript--slice-cues))))
    (unless (trel-video-mpv-transcript--view-lines view)
      (trel-video-mpv-transcript--one-collection
        (setf (trel-video-mpv-transcript--view-starts view) (make-vector n 0)
              (trel-video-mpv-transcript--view-lines view) (make-vector (1+ n) (point-min))))
      (setf (trel-video-mpv-transcript--view-width view)
            (if (= n 0)
                4
              (max 4 (length (trel-video-mpv--time
                              (/ (aref (trel-video-mpv-transcript--reader-starts reader)
                                       (trel-video-mpv-transcript--reader-index reader (1- n)))
                                 1000)))))))
    (let* ((starts (trel-video-mpv-transcript--view-starts view))
           (lines (trel-video-mpv-transcript--view-lines view))
           (width (trel-video-mpv-transcript--view-width view))
           (from (trel-video-mpv-transcript--reader-starts reader))
           (offsets (trel-video-mpv-transcript--reader-offsets reader))
           (base (aref lines k))
           ;; Parsing is over, and its buffer empty: the slice's lines are made there.
           (scratch (trel-video-mpv-transcript--reader-work reader)))
      (with-current-buffer scratch
        (erase-buffer)
        ;; One line at least, however late the slice began.
        (while (and (< k last) (or (= k first) (< (float-time) deadline)))
          (let ((i (trel-video-mpv-transcript--reader-index reader k))
                (line (point)))
            (aset starts k (aref from i))
            (insert (trel-video-mpv--time (/ (aref from i) 1000)))
            (insert-char ?\s (- (+ line width 2) (point)))
            ;; The text with its newline.
            (insert-buffer-substring texts (aref offsets i) (aref offsets (1+ i)))
            (setq k (1+ k))
            (aset lines k (+ base (1- (point)))))))
      ;; In one insertion, which splits no more than one interval of the buffer's text
      ;; properties, if it has any, and tells jit-lock nothing: the new text has no
      ;; `fontified' property, so it is decorated once it is shown.
      (let ((inhibit-read-only t)
            (inhibit-modification-hooks t))
        (save-excursion
          (goto-char base)
          (insert-buffer-substring scratch)))
      (setf (trel-video-mpv-transcript--view-shown view) k)
      (< k n))))

(defun trel-video-mpv-transcript--finish ()
  "End the reading of the current transcript's cues, which are all shown."
  (let* ((view trel-video-mpv-transcript--this)
         (reader (trel-video-mpv-transcript--view-reader view))
         (n (trel-video-mpv-transcript--view-shown view)))
    (when (trel-video-mpv-transcript--reader-cut reader)
      (let ((inhibit-read-only t)
            (note (format "The transcript is cut here: the subtitles are larger than \
`trel-video-mpv-transcript-max-size' (%s), and the cues past that are not read."
                          (file-size-human-readable trel-video-mpv-transcript-max-size))))
        (save-excursion
          (goto-char (point-max))
          (insert (propertize note 'face 'trel-video-mpv-transcript-note) "\n"))
        (setf (trel-video-mpv-transcript--view-cut view) note)
        (message "%s" note)))
    (trel-video-mpv-transcript--stop-reading)
    (setf (trel-video-mpv-transcript--view-status view) (and (= n 0) "no cues on this track"))
    (set-buffer-modified-p nil)
    (unless (trel-video-mpv-transcript--view-overlay view)
      (setf (trel-video-mpv-transcript--view-overlay view) (make-overlay (point-min) (point-min)))
      (overlay-put (trel-video-mpv-transcript--view-overlay view)
                   'face 'trel-video-mpv-transcript-current)
      ;; Above `mouse-face'.
      (overlay-put (trel-video-mpv-transcript--view-overlay view) 'priority 10))
    (move-overlay (trel-video-mpv-transcript--view-overlay view) (point-min) (point-min))
    (force-mode-line-update)
    (trel-video-mpv-transcript--follow (current-buffer))
    (run-hooks 'trel-video-mpv-transcript-hook)))

(defun trel-video-mpv-transcript--fail (message)
  "Stop reading cues, and show MESSAGE in their place and in the echo area."
  (let ((view trel-video-mpv-transcript--this))
    (trel-video-mpv-transcript--stop-reading)
    (let ((inhibit-read-only t))
      (erase-buffer)
      (insert message "\n"))
    (setf (trel-video-mpv-transcript--view-starts view) []
          (trel-video-mpv-transcript--view-lines view) nil
          (trel-video-mpv-transcript--view-shown view) 0
          (trel-video-mpv-transcript--view-status view) "no cues")
    (force-mode-line-update)
    (message "%s" message)))

(defun trel-video-mpv-transcript--step (buffer)
  "Do a slice of the work of reading and showing the cues of transcript BUFFER.
Schedule the next slice while there is more to do at once."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let* ((view trel-video-mpv-transcript--this)
             (reader (trel-video-mpv-transcript--view-reader view))
             (deadline (+ (float-time) trel-video-mpv-transcript--slice)))
        (setf (trel-video-mpv-transcript--view-step view) nil)
        (when reader
          (condition-case err
              (if (not (eq (trel-video-mpv-transcript--reader-phase reader) 'ready))
                  (when (trel-video-mpv-transcript--reader-advance reader deadline)
                    (trel-video-mpv-transcript--schedule))
                (if (trel-video-mpv-transcript--show-some deadline)
                    (trel-video-mpv-transcript--schedule)
                  (trel-video-mpv-transcript--finish)))
            (error
             (trel-video-mpv-transcript--fail
              (format "Could not read the cues: %s" (error-message-string err))))))))))

(defun trel-video-mpv-transcript--schedule ()
  "Have the next slice of the current transcript's cues done soon.
From a timer, so that Emacs reads input and runs the other timers
first; the header line says how far the cues are."
  (let* ((view trel-video-mpv-transcript--this)
         (reader (trel-video-mpv-transcript--view-reader view)))
    (setf (trel-video-mpv-transcript--view-status view)
          (format "reading the cues... %d" (max (trel-video-mpv-transcript--view-shown view)
                                                (trel-video-mpv-transcript--reader-count reader))))
    (force-mode-line-update)
    (unless (trel-video-mpv-transcript--view-step view)
      (setf (trel-video-mpv-transcript--view-step view)
            (run-at-time 0 nil #'trel-video-mpv-transcript--step (current-buffer))))))

(defun trel-video-mpv-transcript--read-file (file)
  "Read the cues of the SubRip or WebVTT FILE into the current buffer."
  (setf (trel-video-mpv-transcript--view-reader trel-video-mpv-transcript--this)
        (trel-video-mpv-transcript--reader-open file))
  (trel-video-mpv-transcript--schedule))

(defun trel-video-mpv-transcript--ffmpeg ()
  "Return the ffmpeg program, or signal an error naming how to get it."
  (or (executable-find trel-video-mpv-ffmpeg-program)
      (user-error "Reading this subtitle track needs ffmpeg, which was not found (%s): \
install it (Debian and Ubuntu: sudo apt install ffmpeg) or set `trel-video-mpv-ffmpeg-program'"
                  trel-video-mpv-ffmpeg-program)))

(defun trel-video-mpv-transcript--extract (program input stream)
  "Read the cues of STREAM of INPUT with the ffmpeg PROGRAM, in the background.
STREAM is ffmpeg's stream specifier within INPUT, such as \"2\" or
\"s:0\".  ffmpeg writes the track as SubRip, parsed as it comes."
  (let* ((view trel-video-mpv-transcript--this)
         (buffer (current-buffer))
         (reader (trel-video-mpv-transcript--reader-open))
         (err (generate-new-buffer " *trel-video-mpv-transcript ffmpeg errors*" t)))
    (setf (trel-video-mpv-transcript--view-reader view) reader)
    (trel-video-mpv-transcript--schedule)
    (setf (trel-video-mpv-transcript--view-process view)
          (make-process
           :name "trel-video-mpv-transcript"
           :buffer nil
           :stderr err
           :coding 'utf-8
           :connection-type 'pipe
           :noquery t
           :command (list program "-nostdin" "-hide_banner" "-loglevel" "error"
                          "-i" input "-map" (concat "0:" stream) "-f" "srt" "-")
           :filter
           (lambda (process text)
             ;; Only for the process of this reading: one stopped for another may still talk.
             (when (and (buffer-live-p buffer)
                        (eq process (trel-video-mpv-transcript--view-process view)))
               (with-current-buffer buffer
                 (unless (trel-video-mpv-transcript--reader-take reader text)
                   ;; That is all the transcript takes.
                   (setf (trel-video-mpv-transcript--view-process view) nil)
                   (delete-process process))
                 (trel-video-mpv-transcript--schedule))))
           :sentinel
           (lambda (process _event)
             (unless (process-live-p process)
               (let ((errors (string-trim (with-current-buffer err (buffer-string)))))
                 (kill-buffer err)
                 (when (and (buffer-live-p buffer)
                            (eq process (trel-video-mpv-transcript--view-process view)))
                   (with-current-buffer buffer
                     (setf (trel-video-mpv-transcript--view-process view) nil)
                     (if (and (eq (process-status process) 'exit)
                              (eql (process-exit-status process) 0))
                         (progn
                           (setf (trel-video-mpv-transcript--reader-done reader) t)
                           (trel-video-mpv-transcript--schedule))
                       (trel-video-mpv-transcript--fail
                        (format "ffmpeg could not read the subtitle track: %s"
                                (if (string-empty-p errors)
                                    (string-trim (format "%s %s" (process-status process)
                                                         (process-exit-status process)))
                                  errors)))))))))))))

(defun trel-video-mpv-transcript--stop-reading ()
  "Stop reading the current transcript's cues, and let go of their buffers."
  (let ((view trel-video-mpv-transcript--this))
    (when (trel-video-mpv-transcript--view-step view)
      (cancel-timer (trel-video-mpv-transcript--view-step view))
      (setf (trel-video-mpv-transcript--view-step view) nil))
    (let ((process (trel-video-mpv-transcript--view-process view)))
      (setf (trel-video-mpv-transcript--view-process view) nil)
      (when (process-live-p process)
        (delete-process process)))
    (when (trel-video-mpv-transcript--view-reader view)
      (trel-video-mpv-transcript--reader-close (trel-video-mpv-transcript--view-reader view))
      (setf (trel-video-mpv-transcript--view-reader view) nil))))

(defun trel-video-mpv-transcript--stop-following ()
  "Stop following the video."
  (let ((view trel-video-mpv-transcript--this))
    (when (trel-video-mpv-transcript--view-timer view)
      (cancel-timer (trel-video-mpv-transcript--view-timer view))
      (setf (trel-video-mpv-transcript--view-timer view) nil))))

(defun trel-video-mpv-transcript--stop ()
  "Stop following the video and reading cues."
  (trel-video-mpv-transcript--stop-following)
  (trel-video-mpv-transcript--stop-reading))

(defun trel-video-mpv-transcript--load (track source)
  "Begin reading the cues of TRACK of the video SOURCE into the current buffer.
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
           (trel-video-mpv-transcript--read-file file))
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
video serves when the video has no subtitle track.  The cues are read
in the background: the header line says so until they are all in.
See `trel-video-mpv-transcript-mode' for the keys."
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
          (let ((inhibit-read-only t))
            (erase-buffer))
          ;; A fresh view: nothing of the cues of another track stays.
          (setq trel-video-mpv-transcript--this
                (trel-video-mpv-transcript--view-make
                 :player player :source source :track track
                 :overlay (trel-video-mpv-transcript--view-overlay trel-video-mpv-transcript--this)))
          (setq default-directory (buffer-local-value 'default-directory player))
          (condition-case err
              (trel-video-mpv-transcript--load track source)
            ((error quit)
             (trel-video-mpv-transcript--stop)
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
  (let* ((starts (trel-video-mpv-transcript--view-starts trel-video-mpv-transcript--this))
         (ms (* 1000 seconds))
         (lo 0)
         (hi (length starts)))
    ;; The first cue that starts after SECONDS is at HI.
    (while (< lo hi)
      (let ((mid (/ (+ lo hi) 2)))
        (if (<= (aref starts mid) ms)
            (setq lo (1+ mid))
          (setq hi mid))))
    (and (> lo 0) (1- lo))))

(defun trel-video-mpv-transcript--line-of (index)
  "Return the position of the line of cue INDEX."
  (aref (trel-video-mpv-transcript--view-lines trel-video-mpv-transcript--this) index))

(defun trel-video-mpv-transcript--set-current (index)
  "Highlight cue INDEX (nil for none) and keep it in view."
  (let* ((view trel-video-mpv-transcript--this)
         (old (trel-video-mpv-transcript--view-current view)))
    (unless (eql index old)
      (setf (trel-video-mpv-transcript--view-current view) index)
      (let ((old-pos (and old (trel-video-mpv-transcript--line-of old)))
            (pos (and index (trel-video-mpv-transcript--line-of index))))
        (if pos
            (move-overlay (trel-video-mpv-transcript--view-overlay view) pos
                          (trel-video-mpv-transcript--line-of (1+ index)))
          (move-overlay (trel-video-mpv-transcript--view-overlay view) (point-min) (point-min)))
        (when pos
          ;; A window whose point sits on the cue that was playing follows the video; one
          ;; whose point was moved elsewhere, to read or to search, is left where it is.
          (dolist (w (get-buffer-window-list (current-buffer) nil t))
            (let ((wp (window-point w)))
              (when (or (null old-pos)
                        (and (>= wp old-pos)
                             (< wp (trel-video-mpv-transcript--line-of (1+ old)))))
                (set-window-point w pos)
                (when (eq w (selected-window))
                  (goto-char pos))))))))))

(defun trel-video-mpv-transcript--follow (buffer)
  "Highlight the cue of BUFFER that its video is playing."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let* ((view trel-video-mpv-transcript--this)
             (player (trel-video-mpv-transcript--view-player view)))
        (if (not (and (buffer-live-p player)
                      (buffer-local-value 'trel-video-mpv--current player)))
            (progn
              (trel-video-mpv-transcript--stop-following)
              (force-mode-line-update))
          (unless (or (trel-video-mpv-transcript--view-status view)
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
  "Return the index of the cue at POS or point, or signal an error."
  (or (trel-video-mpv-transcript--index-at-pos (or pos (point)))
      (user-error "No cue here")))

(defun trel-video-mpv-transcript--start (index)
  "Return the start of cue INDEX, in seconds."
  (/ (aref (trel-video-mpv-transcript--view-starts trel-video-mpv-transcript--this) index)
     1000.0))

(defun trel-video-mpv-transcript--text (index)
  "Return the text of cue INDEX."
  (let ((view trel-video-mpv-transcript--this))
    (buffer-substring-no-properties
     (+ (trel-video-mpv-transcript--line-of index) (trel-video-mpv-transcript--view-width view) 2)
     (1- (trel-video-mpv-transcript--line-of (1+ index))))))

(defun trel-video-mpv-transcript--live-player ()
  "Return the buffer of the video, or signal an error when it is gone."
  (let ((player (trel-video-mpv-transcript--view-player trel-video-mpv-transcript--this)))
    (unless (and (buffer-live-p player) (buffer-local-value 'trel-video-mpv--current player))
      (user-error "The video of this transcript is no longer playing"))
    player))

(defun trel-video-mpv-transcript-seek (&optional pos)
  "Play the video from the start of the cue at POS, or at point."
  (interactive)
  (let* ((view trel-video-mpv-transcript--this)
         (index (trel-video-mpv-transcript--cue-at pos))
         (start (trel-video-mpv-transcript--start index))
         (player (trel-video-mpv-transcript--live-player)))
    (with-current-buffer player
      (trel-video-mpv-command "seek" (number-to-string start) "absolute"))
    (setf (trel-video-mpv-transcript--view-seeking view) (cons start (+ (float-time) 2.0)))
    (trel-video-mpv-transcript--set-current index)
    (unless (get-buffer-window player 'visible)
      (display-buffer player '(nil (inhibit-same-window . t))))))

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
  (let ((index (trel-video-mpv-transcript--cue-at)))
    ;; To the millisecond: a link to a cue plays from its first frame, not the one before.
    (cons (trel-video-mpv-org-link-string
           (trel-video-mpv-transcript--view-source trel-video-mpv-transcript--this)
           (trel-video-mpv-transcript--start index) 3)
          (trel-video-mpv-transcript--text index))))

(defun trel-video-mpv-transcript--link-at-point ()
  "Return the Org link to the cue at point as (LINK . DESCRIPTION), or nil."
  (and (trel-video-mpv-transcript--index-at-pos (point))
       (trel-video-mpv-transcript-link)))

(provide 'trel-video-mpv-transcript)
;;; trel-video-mpv-transcript.el ends here
