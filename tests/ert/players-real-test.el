;;; players-real-test.el --- players, commands, properties, nodes, events: real libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; Players driven through the system's libmpv with generated sources: creation and its options,
;; playback properties as Lisp values, the event sequence, end-file reasons, frame readiness,
;; error pairs, closing, collection, and text from a file that is not UTF-8.

(require 'trel-helpers)

(defconst players-real-source "av://lavfi:testsrc2=size=320x240:rate=30")
(defconst players-real-short-source "av://lavfi:testsrc2=size=320x240:rate=30:duration=0.5")

(defalias 'players-real--create #'trel-video-mpv--native-create)
(defalias 'players-real--destroy #'trel-video-mpv--native-destroy)
(defalias 'players-real--command #'trel-video-mpv--native-command)
(defalias 'players-real--set #'trel-video-mpv--native-set-property)
(defalias 'players-real--get #'trel-video-mpv--native-get-property)
(defalias 'players-real--poll #'trel-video-mpv--native-poll-events)
(defalias 'players-real--ready #'trel-video-mpv--native-frame-ready-p)

(defun players-real--user-ptr-p (v)
  "Whether V is a module's user pointer (Emacs 28 has no user-ptr-p)."
  (eq (type-of v) 'user-ptr))

(defmacro players-real--with-player (var options &rest body)
  "Run BODY with VAR bound to a new player made with OPTIONS, destroyed afterwards."
  (declare (indent 2))
  `(let ((,var (players-real--create ,options)))
     (should (players-real--user-ptr-p ,var))
     (unwind-protect (progn ,@body)
       (players-real--destroy ,var))))

(defun players-real--events-until (player name &optional seconds)
  "Poll PLAYER until an event named NAME arrives; all events polled, oldest first."
  (let (events)
    (trel-test-wait-until
     (lambda ()
       (setq events (append events (players-real--poll player)))
       (cl-find name events :key (lambda (e) (plist-get e :event))))
     (or seconds 30))
    events))

(defun players-real--names (events)
  "The event names of EVENTS."
  (mapcar (lambda (e) (plist-get e :event)) events))

(defun players-real--subsequence-p (wanted names)
  "Whether WANTED appear in NAMES in this order, others allowed between them."
  (while (and wanted names)
    (when (eq (car wanted) (car names)) (pop wanted))
    (pop names))
  (null wanted))

(defun players-real--load (player &optional source)
  "Load SOURCE (the endless test source by default) and wait for its first frame's restart."
  (should (eql 0 (players-real--command player (list "loadfile" (or source players-real-source)))))
  (players-real--events-until player 'playback-restart))

(defun players-real--end-file (events)
  "The first end-file item of EVENTS."
  (cl-find 'end-file events :key (lambda (e) (plist-get e :event))))

;;; Creation

(defconst players-real-fixed-options
  '(("vo" . "libmpv") ("hwdec" . "auto-copy") ("video-timing-offset" . "0.000000")
    ("scale" . "bilinear") ("dscale" . "bilinear") ("cscale" . "bilinear") ("dither" . "no")
    ("fbo-format" . "rgba8") ("correct-downscaling" . "no") ("linear-downscaling" . "no")
    ("sigmoid-upscaling" . "no") ("idle" . "yes") ("keep-open" . "yes") ("osc" . "no")
    ("osd-level" . "0") ("terminal" . "no") ("config" . "no") ("input-default-bindings" . "no")
    ("input-vo-keyboard" . "no") ("sub-auto" . "fuzzy") ("ytdl" . "yes")
    ("audio-client-name" . "TREL Video Player"))
  "Each fixed option as libmpv reads it back.")

(ert-deftest players-real-create-options ()
  "libmpv takes every fixed option; Lisp options replace them; unknown or refused ones are
skipped and creation goes on."
  (trel-test-use-real)
  (let ((p (players-real--create)))
    (unwind-protect
        (progn
          (should (players-real--user-ptr-p p))
          (dolist (o players-real-fixed-options)
            (should (equal (cons (car o) (players-real--get p (car o) 'string)) o))))
      (players-real--destroy p)))
  (dolist (row '((nil . (("hwdec" . "auto-copy")))
                 ((("hwdec" . "no")) . (("hwdec" . "no")))
                 ((("no-such-option" . "1") ("hwdec" . "no") ("ao" . "null"))
                  . (("hwdec" . "no") ("ao" . "null")))
                 ((("osd-level" . "banana") ("keep-open" . "no") ("ao" . "null"))
                  . (("osd-level" . "0") ("keep-open" . "no") ("ao" . "null")))))
    (players-real--with-player p (car row)
      (dolist (o (cdr row))
        (should (equal (cons (car o) (players-real--get p (car o) 'string)) o))))))

;;; Playback, properties and events

(ert-deftest players-real-playback-properties ()
  "A loaded source reports its events in order and its properties as typed Lisp values, and
takes pause, speed and seeks."
  (trel-test-use-real)
  (players-real--with-player p '(("ao" . "null"))
    (let ((names (players-real--names (players-real--load p))))
      (should (players-real--subsequence-p
               '(start-file file-loaded video-reconfig playback-restart) names))
      (should-not (memq 'end-file names)))
    (should (eql (players-real--get p "width" 'int) 320))
    (should (eql (players-real--get p "height" 'int) 240))
    (should (>= (players-real--get p "time-pos" 'float) 0.0))
    (should (eq (players-real--get p "pause" 'bool) nil))
    (should (equal (players-real--get p "width" 'string) "320"))
    ;; Structured values: a list of tracks, each an association list keyed by strings.
    (let* ((tracks (players-real--get p "track-list"))
           (video (car tracks)))
      (should (= 1 (length tracks)))
      (should (cl-every (lambda (entry) (stringp (car entry))) video))
      (should (equal (assoc "type" video) '("type" . "video")))
      (should (equal (assoc "demux-w" video) '("demux-w" . 320)))
      (should (equal (assoc "selected" video) '("selected" . t)))
      (should (equal (assoc "image" video) '("image"))))
    (let ((params (players-real--get p "video-params")))
      (should (equal (assoc "w" params) '("w" . 320)))
      (should (floatp (cdr (assoc "aspect" params))))
      (should (stringp (cdr (assoc "pixelformat" params)))))
    ;; A generated source has no tags: an empty map reads as nil.
    (should-not (players-real--get p "metadata"))
    (should-not (players-real--get p "no-such-property"))
    (dolist (value '(t nil t))
      (should (eq t (players-real--set p "pause" value)))
      (should (eq (players-real--get p "pause" 'bool) value)))
    (should (eq t (players-real--set p "speed" 1.5)))
    (should (eql (players-real--get p "speed" 'float) 1.5))
    (should (eq t (players-real--set p "speed" 2)))
    (should (eql (players-real--get p "speed" 'float) 2.0))
    (should (eq t (players-real--set p "volume" 50)))
    (should (eql (players-real--get p "volume" 'int) 50))
    (should (eq t (players-real--set p "loop-file" "inf")))
    (should (equal (players-real--get p "loop-file" 'string) "inf"))
    ;; Paused, an exact seek lands on its frame.
    (should (eql 0 (players-real--command p '("seek" "2" "absolute" "exact"))))
    (let ((names (players-real--names (players-real--events-until p 'playback-restart))))
      (should (players-real--subsequence-p '(seek playback-restart) names)))
    (should (< (abs (- (players-real--get p "time-pos" 'float) 2.0)) 0.05))))

(ert-deftest players-real-end-file-reasons ()
  "end-file with reason eof at the end of a source, stop after the stop command, and error
with libmpv's message for a missing file; the fixed keep-open holds the end instead."
  (trel-test-use-real)
  (players-real--with-player p '(("ao" . "null") ("keep-open" . "no"))
    (should (eql 0 (players-real--command p (list "loadfile" players-real-short-source))))
    (let ((events (players-real--events-until p 'end-file)))
      (should (players-real--subsequence-p '(start-file file-loaded playback-restart end-file)
                                           (players-real--names events)))
      (should (equal (players-real--end-file events)
                     '(:event end-file :reason eof :error nil)))))
  (players-real--with-player p '(("ao" . "null"))
    (should (eql 0 (players-real--command p (list "loadfile" players-real-short-source))))
    (should (trel-test-wait-until (lambda () (players-real--get p "eof-reached" 'bool)) 30))
    (should (< (abs (- (players-real--get p "duration" 'float) 0.5)) 0.1))
    (should-not (memq 'end-file (players-real--names (players-real--poll p))))
    (should (eql 0 (players-real--command p '("stop"))))
    (should (equal (players-real--end-file (players-real--events-until p 'end-file))
                   '(:event end-file :reason stop :error nil)))
    (let ((missing (expand-file-name "trel-no-such-dir/no-such-file.mkv"
                                     temporary-file-directory)))
      (should-not (file-exists-p missing))
      (should (eql 0 (players-real--command p (list "loadfile" missing))))
      (should (equal (players-real--end-file (players-real--events-until p 'end-file))
                     '(:event end-file :reason error :error "loading failed"))))))

(defun players-real--settle (player)
  "Wait until PLAYER has said nil to 30 frame-ready questions in a row; non-nil then."
  (trel-test-wait-until
   (lambda ()
     (let ((quiet 0))
       (while (and (< quiet 30) (not (players-real--ready player)))
         (setq quiet (1+ quiet))
         (sleep-for 0.01))
       (= quiet 30)))
   30))

(ert-deftest players-real-frame-ready ()
  "frame-ready-p says t for a new frame and stays nil while a paused player shows no new one."
  (trel-test-use-real)
  (players-real--with-player p '(("ao" . "null"))
    (players-real--load p)
    (should (trel-test-wait-until (lambda () (players-real--ready p))))
    (should (eq t (players-real--set p "pause" t)))
    (should (players-real--settle p))
    (dotimes (_ 3)
      (should (eql 0 (players-real--command p '("frame-step"))))
      (should (trel-test-wait-until (lambda () (players-real--ready p))))
      (should (trel-video-mpv--native-render-ppm p 32 24))
      (should (players-real--settle p)))))

;;; Failures, closing and collection

(ert-deftest players-real-error-pairs ()
  "libmpv's refusals come back as (CODE . MESSAGE) with libmpv's own text."
  (trel-test-use-real)
  (players-real--with-player p '(("ao" . "null"))
    (dolist (row '((("no-such-command") . (-4 . "invalid parameter"))
                   (("loadfile") . (-4 . "invalid parameter"))
                   (("seek" "soon") . (-4 . "invalid parameter"))))
      (should (equal (players-real--command p (car row)) (cdr row))))
    (dolist (row `(("pause" "maybe" . (-9 . "unsupported format for accessing property"))
                   ("speed" "fast" . (-9 . "unsupported format for accessing property"))
                   ("no-such-property" 1 . (-8 . "property not found"))
                   ("hwdec" 3 . (-11 . "error accessing property"))))
      (should (equal (players-real--set p (nth 0 row) (nth 1 row)) (nthcdr 2 row))))
    ;; Past 64 bits nothing is sent: the volume keeps its value.
    (should (eq t (players-real--set p "volume" 40)))
    (dolist (big (list (expt 2 64) (- (expt 2 64))))
      (should (equal (players-real--set p "volume" big) '(-4 . "invalid parameter"))))
    (should (eql (players-real--get p "volume" 'int) 40))))

(ert-deftest players-real-closed-player ()
  "Destroy answers t twice; the closed player answers only failure values."
  (trel-test-use-real)
  (let ((p (players-real--create '(("ao" . "null")))))
    (players-real--load p)
    (should (eq t (players-real--destroy p)))
    (should (eq t (players-real--destroy p)))
    (should (equal (players-real--command p '("stop")) '(-3 . "uninitialized")))
    (should-not (players-real--set p "pause" t))
    (should-not (players-real--get p "width" 'int))
    (should-not (players-real--get p "track-list"))
    (should-not (players-real--poll p))
    (should-not (players-real--ready p))))

(defun players-real--threads ()
  "The number of threads of this Emacs."
  (length (directory-files "/proc/self/task" nil "\\`[0-9]")))

(defun players-real--play-and-drop (n)
  "Make N playing players; destroy every other one and keep none.
Return the number of threads once all are made, before any could be collected."
  (let ((gc-cons-threshold most-positive-fixnum))
    (dotimes (i n)
      (let ((p (players-real--create '(("ao" . "null")))))
        (players-real--load p)
        (players-real--ready p)
        (when (cl-oddp i) (players-real--destroy p))))
    (players-real--threads)))

(ert-deftest players-real-collected-players-end-their-cores ()
  "Players left to the garbage collector end their cores, whose threads then go away.
The players are made on a thread that has ended, so nothing refers to them. Emacs still scans
the C stack conservatively: a word left there by an earlier call may hold the address a new
player was given, once an older object's memory was reused for it, and keep that player alive.
So one player's threads may stay; a finalizer that does not end its core leaves ten."
  (skip-unless (file-directory-p "/proc/self/task"))
  (trel-test-use-real)
  (garbage-collect)
  (let* ((before (players-real--threads))
         ;; Ten cores still play then, each with threads of its own.
         (made (trel-test-in-thread (lambda () (players-real--play-and-drop 20))))
         (one-core (/ (- made before) 10)))
    (should (>= made (+ before 10)))
    (should (trel-test-wait-until
             (lambda () (garbage-collect) (<= (players-real--threads) (+ before one-core)))
             60))))

;;; Text that is not UTF-8

(ert-deftest players-real-text-that-is-not-utf-8 ()
  "A Latin-1 tag and file name read back as unibyte strings of their bytes, beside UTF-8 text
that reads as text, and the rest of the metadata stays readable."
  (trel-test-use-real)
  (let* ((dir (make-temp-file "players-real" t))
         ;; Unibyte, so that the bytes reach libmpv as they stand.
         (file (concat (encode-coding-string (file-name-as-directory dir) 'utf-8)
                       "clip-caf\351.mkv"))
         (tags (concat "title=Caf\351 au lait,comment=" (encode-coding-string "Café ✓" 'utf-8))))
    (unwind-protect
        (progn
          ;; libmpv writes the file itself, tags included.
          (players-real--with-player enc `(("ao" . "null") ("keep-open" . "no") ("o" . ,file)
                                           ("ovc" . "ffv1") ("oset-metadata" . ,tags))
            (should (eql 0 (players-real--command
                            enc '("loadfile" "av://lavfi:testsrc2=size=64x48:rate=10:duration=0.5"))))
            (should (equal (plist-get (players-real--end-file
                                       (players-real--events-until enc 'end-file))
                                      :reason)
                           'eof)))
          (should (file-exists-p file))
          (players-real--with-player p '(("ao" . "null"))
            (players-real--load p file)
            (let* ((meta (players-real--get p "metadata"))
                   (title (cdr (assoc "TITLE" meta)))
                   (comment (cdr (assoc "COMMENT" meta))))
              (should (cl-every (lambda (entry) (stringp (car entry))) meta))
              (should (equal title "Caf\351 au lait"))
              (should-not (multibyte-string-p title))
              (should (equal comment "Café ✓"))
              (should (multibyte-string-p comment)))
            (should (equal (players-real--get p "media-title" 'string) "Caf\351 au lait"))
            (let ((path (players-real--get p "path" 'string))
                  (name (players-real--get p "filename")))
              (should (equal path file))
              (should-not (multibyte-string-p path))
              (should (equal name "clip-caf\351.mkv"))
              (should-not (multibyte-string-p name)))
            (should (equal (assoc "type" (car (players-real--get p "track-list")))
                           '("type" . "video")))))
      (delete-directory dir t))))

(provide 'players-real-test)
;;; players-real-test.el ends here
