;;; players-fake-test.el --- players, commands, properties, nodes, events: scripted libmpv  -*- lexical-binding: t; -*-

;; The cases the real libmpv cannot produce on demand: failing initialisation and render
;; contexts, exact option sequences, hundreds of queued events, every end-file reason, node trees
;; of every shape, text that is not UTF-8, and counts of what reached libmpv.

(require 'trel-helpers)

(defalias 'players-fake--create #'trel-video-mpv--native-create)
(defalias 'players-fake--destroy #'trel-video-mpv--native-destroy)
(defalias 'players-fake--command #'trel-video-mpv--native-command)
(defalias 'players-fake--set #'trel-video-mpv--native-set-property)
(defalias 'players-fake--get #'trel-video-mpv--native-get-property)
(defalias 'players-fake--poll #'trel-video-mpv--native-poll-events)
(defalias 'players-fake--ready #'trel-video-mpv--native-frame-ready-p)

(defconst players-fake-fixed-options
  '("vo=libmpv" "hwdec=auto-copy" "video-timing-offset=0" "scale=bilinear" "dscale=bilinear"
    "cscale=bilinear" "dither=no" "fbo-format=rgba8" "correct-downscaling=no"
    "linear-downscaling=no" "sigmoid-upscaling=no" "idle=yes" "keep-open=yes" "osc=no"
    "osd-level=0" "terminal=no" "config=no" "input-default-bindings=no" "input-vo-keyboard=no"
    "sub-auto=fuzzy" "ytdl=yes" "audio-client-name=TREL Video Player")
  "The option lines every core gets first, in order.")

(defun players-fake--user-ptr-p (v)
  "Whether V is a module's user pointer (Emacs 28 has no user-ptr-p)."
  (eq (type-of v) 'user-ptr))

(defun players-fake--setup ()
  "Let earlier tests' dropped players go, then start from a reset fake."
  (garbage-collect)
  (trel-test-use-fake))

(defmacro players-fake--with-player (var options &rest body)
  "Run BODY with VAR bound to a new player made with OPTIONS, destroyed afterwards."
  (declare (indent 2))
  `(let ((,var (players-fake--create ,@(and options (list options)))))
     (should (players-fake--user-ptr-p ,var))
     (unwind-protect (progn ,@body)
       (players-fake--destroy ,var))))

(defun players-fake--counts (&rest names)
  "The fake's counts for NAMES, as a property list keyed by the names."
  (cl-loop for n in names append (list n (fake-mpv-count n))))

(defun players-fake--utf8 (text)
  "TEXT as the UTF-8 bytes libmpv receives."
  (encode-coding-string text 'utf-8))

(defun players-fake--collect-until-no-core ()
  "Collect garbage until the fake has no live core; non-nil when it got there."
  (trel-test-wait-until (lambda () (garbage-collect) (= 0 (fake-mpv-count "live-cores"))) 10))

;;; Creation

(ert-deftest players-fake-options-fixed-then-lisp ()
  "The 22 fixed options in order, then the Lisp option list walked as far as it is a list."
  (players-fake--setup)
  (dolist (row `((none . ())
                 (nil . ())
                 ((("hwdec" . "no") ("no-such-option" . "1") ("speed" . "2"))
                  . ("hwdec=no" "no-such-option=1" "speed=2"))
                 ((("a" . "1") "bare" 7 nil [v] ("b" . "2")) . ("a=1" "b=2"))
                 ((("a" . "1") ("b" . "2") . "tail") . ("a=1" "b=2"))
                 ((("a" . "1") "b" . "2") . ("a=1"))
                 ("not a list" . ())
                 ((("title" . "Café ✓")) . (,(players-fake--utf8 "title=Café ✓")))))
    (ert-info ((format "%S" row) :prefix "row: ")
      (fake-mpv-reset)
      (let ((p (if (eq (car row) 'none) (players-fake--create) (players-fake--create (car row)))))
        (unwind-protect
            (progn
              (should (players-fake--user-ptr-p p))
              (should (equal (fake-mpv-log "options")
                             (append players-fake-fixed-options (cdr row))))
              (should (equal (players-fake--counts "create" "initialize" "live-cores")
                             '("create" 1 "initialize" 1 "live-cores" 1))))
          (players-fake--destroy p)))
      (should (= 0 (fake-mpv-count "live-cores"))))))

(ert-deftest players-fake-option-type-error-leaves-nothing ()
  "A name or value that is not a string raises wrong-type-argument and leaves no player behind."
  (players-fake--setup)
  (dolist (row '(((sym . "1")) (("hwdec" . 1)) (("a" . "1") (sym . "v") ("b" . "2"))))
    (ert-info ((format "%S" row) :prefix "row: ")
      (fake-mpv-reset)
      (should-error (players-fake--create row) :type 'wrong-type-argument)
      ;; The walk stops at the first error; what came before it was set.
      (should (equal (fake-mpv-log "options")
                     (append players-fake-fixed-options
                             (and (equal (caar row) "a") '("a=1")))))
      (should (equal (players-fake--counts "create" "terminate-destroy" "live-cores"
                                           "render-create" "render-free" "live-render-contexts"
                                           "set-update-callback" "clear-update-callback")
                     '("create" 1 "terminate-destroy" 1 "live-cores" 0
                       "render-create" 1 "render-free" 1 "live-render-contexts" 0
                       "set-update-callback" 1 "clear-update-callback" 1)))))
  ;; A waiting player has a slot in the pending table as well; that must go too.
  (fake-mpv-reset)
  (should-error (trel-video-mpv--native-create-ovix '((sym . "1"))) :type 'wrong-type-argument)
  (should (equal (players-fake--counts "create" "terminate-destroy" "live-cores")
                 '("create" 1 "terminate-destroy" 1 "live-cores" 0))))

(ert-deftest players-fake-creation-failures ()
  "A failed core, initialisation or render context answers nil and destroys what was made."
  (players-fake--setup)
  (dolist (row '(("fail-create" . ("create" 1 "initialize" 0 "terminate-destroy" 0
                                   "live-cores" 0 "render-create" 0))
                 ("fail-initialize" . ("create" 1 "initialize" 1 "terminate-destroy" 1
                                       "live-cores" 0 "render-create" 0))
                 ("fail-render-create" . ("create" 1 "initialize" 1 "terminate-destroy" 1
                                          "live-cores" 0 "render-create" 1))))
    (ert-info ((format "%S" row) :prefix "row: ")
      (fake-mpv-reset)
      (fake-mpv-set (car row) 1)
      (should-not (players-fake--create '(("hwdec" . "no"))))
      (should (equal (players-fake--counts "create" "initialize" "terminate-destroy" "live-cores"
                                           "render-create")
                     (cdr row)))
      ;; Nothing was installed on a render context that was never made.
      (should (equal (players-fake--counts "render-free" "set-update-callback"
                                           "clear-update-callback" "destroy-unknown-core")
                     '("render-free" 0 "set-update-callback" 0 "clear-update-callback" 0
                       "destroy-unknown-core" 0))))))

;;; Lifetime

(ert-deftest players-fake-destroy-closes-once ()
  "Destroy tears down at once, answers t every time, and a closed player reaches no libmpv."
  (players-fake--setup)
  (let ((p (players-fake--create)))
    (should (equal (players-fake--counts "set-update-callback" "live-cores")
                   '("set-update-callback" 1 "live-cores" 1)))
    (should (eq t (players-fake--destroy p)))
    (should (equal (players-fake--counts "clear-update-callback" "render-free"
                                         "terminate-destroy" "live-cores")
                   '("clear-update-callback" 1 "render-free" 1 "terminate-destroy" 1
                     "live-cores" 0)))
    (should (eq t (players-fake--destroy p)))
    (fake-mpv-push-event 6)
    (should (equal (players-fake--command p '("stop")) '(-3 . "uninitialized")))
    (should-not (players-fake--set p "pause" t))
    (should-not (players-fake--get p "fake-int-node"))
    (should-not (players-fake--get p "pause" 'string))
    (should-not (players-fake--poll p))
    (should-not (fake-mpv-fire-update p))
    (should-not (players-fake--ready p))
    (should (equal (players-fake--counts "clear-update-callback" "render-free"
                                         "terminate-destroy" "command" "get-property"
                                         "get-property-string" "wait-event" "render-update")
                   '("clear-update-callback" 1 "render-free" 1 "terminate-destroy" 1
                     "command" 0 "get-property" 0 "get-property-string" 0 "wait-event" 0
                     "render-update" 0)))
    (should-not (fake-mpv-log "properties"))))

(defun players-fake--make-and-drop (n &optional destroy)
  "Make N players and keep none of them; with DESTROY close each first.
Return the number of live cores once all are made, before any could be collected."
  (let ((gc-cons-threshold most-positive-fixnum))
    (dotimes (i n)
      (let ((p (players-fake--create)))
        ;; Leave an update pending in some, as a playing core would.
        (when (cl-oddp i) (fake-mpv-fire-update p))
        (when destroy (players-fake--destroy p))))
    (fake-mpv-count "live-cores")))

(ert-deftest players-fake-garbage-collection-tears-down ()
  "A player that was never destroyed is torn down by its finalizer; a destroyed one is not
torn down again."
  (players-fake--setup)
  (should (= 10 (trel-test-in-thread (lambda () (players-fake--make-and-drop 10)))))
  (should (players-fake--collect-until-no-core))
  (should (equal (players-fake--counts "terminate-destroy" "clear-update-callback" "render-free"
                                       "live-render-contexts" "destroy-unknown-core"
                                       "free-unknown-render-context")
                 '("terminate-destroy" 10 "clear-update-callback" 10 "render-free" 10
                   "live-render-contexts" 0 "destroy-unknown-core" 0
                   "free-unknown-render-context" 0)))
  (fake-mpv-reset)
  (should (= 0 (trel-test-in-thread (lambda () (players-fake--make-and-drop 10 'destroy)))))
  (dotimes (_ 3) (garbage-collect))
  (should (equal (players-fake--counts "terminate-destroy" "clear-update-callback" "render-free"
                                       "live-cores" "destroy-unknown-core")
                 '("terminate-destroy" 10 "clear-update-callback" 10 "render-free" 10
                   "live-cores" 0 "destroy-unknown-core" 0))))

(ert-deftest players-fake-foreign-user-pointer-is-no-player ()
  "Another module's user pointer answers every primitive's failure value and reaches no libmpv;
a value that is not a user pointer raises wrong-type-argument."
  (players-fake--setup)
  (let ((foreign (fake-mpv-foreign-user-ptr)))
    (should (players-fake--user-ptr-p foreign))
    (should (equal (players-fake--command foreign '("stop")) '(-3 . "uninitialized")))
    (should-not (players-fake--set foreign "pause" t))
    (should-not (players-fake--get foreign "fake-int-node"))
    (should-not (players-fake--poll foreign))
    (should-not (players-fake--ready foreign))
    (should-not (trel-video-mpv--native-render-ppm foreign 8 8))
    (should-not (trel-video-mpv--native-async-start foreign
                                                    (expand-file-name "never" temporary-file-directory)
                                                    8 8))
    (should (eq t (players-fake--destroy foreign)))
    (should (equal (players-fake--counts "command" "get-property" "wait-event" "render-update"
                                         "render" "terminate-destroy" "destroy-unknown-core"
                                         "clear-update-callback" "render-free")
                   '("command" 0 "get-property" 0 "wait-event" 0 "render-update" 0 "render" 0
                     "terminate-destroy" 0 "destroy-unknown-core" 0 "clear-update-callback" 0
                     "render-free" 0)))
    (should-not (fake-mpv-log "properties")))
  (dolist (not-ptr '("player" 7 nil (a . b)))
    (ert-info ((format "%S" not-ptr) :prefix "row: ")
      (should-error (players-fake--command not-ptr '("stop")) :type 'wrong-type-argument)
      (should-error (players-fake--set not-ptr "pause" t) :type 'wrong-type-argument)
      (should-error (players-fake--get not-ptr "pause") :type 'wrong-type-argument)
      (should-error (players-fake--poll not-ptr) :type 'wrong-type-argument)
      (should-error (players-fake--ready not-ptr) :type 'wrong-type-argument)
      (should-error (players-fake--destroy not-ptr) :type 'wrong-type-argument)))
  (should (= 0 (fake-mpv-count "command"))))

;;; Commands and properties

(ert-deftest players-fake-command-lists ()
  "Lists of 1 to 64 strings reach libmpv; other lengths and non-strings never do."
  (players-fake--setup)
  (players-fake--with-player p nil
    (let ((words (lambda (n) (mapcar #'number-to-string (number-sequence 1 n)))))
      (dolist (row `((,(funcall words 64) . 0)
                     (("stop") . 0)
                     (("show-text" "Café ✓") . 0)
                     (,(funcall words 65) . (-4 . "invalid command length"))
                     (nil . (-4 . "invalid command length"))))
        (ert-info ((format "%S" row) :prefix "row: ")
          (fake-mpv-reset)
          (should (equal (players-fake--command p (car row)) (cdr row)))
          (should (equal (fake-mpv-log "commands")
                         (and (eql (cdr row) 0)
                              (list (players-fake--utf8 (mapconcat #'identity (car row) " ")))))))))
    ;; A number among the strings: Emacs's type error, and libmpv is not called.
    (fake-mpv-reset)
    (should-error (players-fake--command p '("loadfile" "x" 3)) :type 'wrong-type-argument)
    (should-error (players-fake--command p '(stop)) :type 'wrong-type-argument)
    (should (= 0 (fake-mpv-count "command")))
    ;; libmpv's answer: non-negative is the integer 0, negative the pair with libmpv's text.
    (dolist (row '((5 . 0) (-12 . (-12 . "unknown format")) (-4 . (-4 . "invalid parameter"))))
      (ert-info ((format "%S" row) :prefix "row: ")
        (fake-mpv-set "command-result" (car row))
        (should (equal (players-fake--command p '("stop")) (cdr row)))))))

(ert-deftest players-fake-set-property-values ()
  "Each kind of Lisp value reaches libmpv in its own format; others never reach it."
  (players-fake--setup)
  (players-fake--with-player p nil
    (dolist (row `((nil . "flag:0")
                   (t . "flag:1")
                   (3 . "int64:3")
                   (-3 . "int64:-3")
                   (,(1- (expt 2 63)) . "int64:9223372036854775807")
                   (,(- (expt 2 63)) . "int64:-9223372036854775808")
                   (3.0 . "double:3")
                   (-2.5 . "double:-2.5")
                   ("text" . "string:text")
                   ("" . "string:")
                   ("Café ✓" . ,(players-fake--utf8 "string:Café ✓"))))
      (ert-info ((format "%S" row) :prefix "row: ")
        (fake-mpv-reset)
        (should (eq t (players-fake--set p "prop" (car row))))
        (should (equal (fake-mpv-log "properties") (list (concat "prop=" (cdr row)))))))
    ;; Integers past 64 bits: the invalid-parameter pair, and libmpv never sees a made-up value.
    (dolist (big (list (expt 2 63) (- -1 (expt 2 63)) (expt 2 100) (- (expt 3 90))))
      (fake-mpv-reset)
      (should (equal (players-fake--set p "prop" big) '(-4 . "invalid parameter")))
      (should-not (fake-mpv-log "properties")))
    ;; Symbols other than nil and t, and other objects: Emacs's type error, no libmpv call.
    (fake-mpv-reset)
    (dolist (value '(yes :flag (1 2) [1]))
      (ert-info ((format "%S" value) :prefix "row: ")
        (should-error (players-fake--set p "prop" value) :type 'wrong-type-argument)))
    (should-error (players-fake--set p 'prop t) :type 'wrong-type-argument)
    (should-not (fake-mpv-log "properties"))
    ;; A refusal from libmpv, on every path.
    (fake-mpv-set "set-property-result" -8)
    (dolist (value '(nil t 1 1.0 "x"))
      (ert-info ((format "%S" value) :prefix "row: ")
        (should (equal (players-fake--set p "prop" value) '(-8 . "property not found")))))))

(ert-deftest players-fake-get-property-selectors ()
  "Only the four type symbols select a format; anything else takes the node path."
  (players-fake--setup)
  (players-fake--with-player p nil
    (should (eq t (players-fake--set p "speed" 1.5)))
    (should (eq t (players-fake--set p "volume" 7)))
    (should (eq t (players-fake--set p "pause" nil)))
    (should (eq t (players-fake--set p "mute" t)))
    (should (eql (players-fake--get p "speed" 'float) 1.5))
    (should (eql (players-fake--get p "volume" 'int) 7))
    (should (equal (players-fake--get p "volume" 'string) "7"))
    (should (eq (players-fake--get p "mute" 'bool) t))
    ;; A false flag reads as nil, the same as a failure.
    (should-not (players-fake--get p "pause" 'bool))
    (should-not (players-fake--get p "volume" 'bool))
    ;; fake-int-node answers only as a node.
    (should-not (players-fake--get p "fake-int-node" 'int))
    (dolist (selector '(integer node nil whatever))
      (should (eql (players-fake--get p "fake-int-node" selector) 42)))
    (should (eql (players-fake--get p "fake-int-node") 42))
    ;; A node is released after a successful read only.
    (fake-mpv-reset)
    (should (eql (players-fake--get p "fake-int-node") 42))
    (should-not (players-fake--get p "no-such-property"))
    (should-not (players-fake--get p "no-such-property" 'string))
    (should (equal (players-fake--counts "get-property" "free-node-contents")
                   '("get-property" 2 "free-node-contents" 1)))
    (should-error (players-fake--get p 'speed 'float) :type 'wrong-type-argument)
    (should (= 2 (fake-mpv-count "get-property")))))

(ert-deftest players-fake-text-that-is-not-utf-8 ()
  "Bytes that are not UTF-8 arrive as a unibyte string of those bytes; UTF-8 as text."
  (players-fake--setup)
  (players-fake--with-player p nil
    (let ((latin1 (players-fake--get p "fake-latin1" 'string))
          (utf8 (players-fake--get p "fake-utf8" 'string)))
      (should (equal latin1 "Caf\351"))
      (should-not (multibyte-string-p latin1))
      (should (equal utf8 "Café"))
      (should (multibyte-string-p utf8)))
    (let ((meta (players-fake--get p "fake-latin1-metadata")))
      (should (equal meta '(("title" . "Caf\351 au lait") ("artist" . "Café") ("comm\351nt" . "ok"))))
      (should-not (multibyte-string-p (cdr (nth 0 meta))))
      (should (multibyte-string-p (cdr (nth 1 meta))))
      (should-not (multibyte-string-p (car (nth 2 meta)))))))

(ert-deftest players-fake-node-trees ()
  "Every node format, null pointers, empty and repeated entries, and nesting."
  (players-fake--setup)
  (players-fake--with-player p nil
    (let ((nodes (players-fake--get p "fake-nodes")))
      (should (equal nodes
                     '(("none") ("string" . "text") ("osd" . "osd text") ("flag-no")
                       ("flag-yes" . t) ("int" . -9007199254740993) ("double" . 2.5) ("node")
                       ("array" nil t nil nil) ("map" ("k" . 7) ("k" . "again"))
                       ("bytes" . "\0\377\200") ("bytes-empty" . "") ("bytes-null")
                       ("format-10") ("format-neg") ("empty-array") ("empty-map")
                       ("null-string") ("null-list") ("null-bytes"))))
      (dolist (key '("bytes" "bytes-empty"))
        (should (stringp (cdr (assoc key nodes))))
        (should-not (multibyte-string-p (cdr (assoc key nodes)))))
      (should (floatp (cdr (assoc "double" nodes)))))
    (let ((more (players-fake--get p "fake-nodes-more")))
      (should (equal more
                     '(("count" . 3) ("items" "a" -1.5 (("deep" . t))) ("null-map")
                       ("negative-count") (nil . 1) ("format-big") ("format-min")
                       ("empty-string" . "") ("utf8" . "Café ✓") ("latin1" . "Caf\351"))))
      (should (multibyte-string-p (cdr (assoc "utf8" more))))
      (should-not (multibyte-string-p (cdr (assoc "latin1" more)))))
    (should-not (players-fake--get p "fake-node-format-10"))
    (should (= 3 (fake-mpv-count "free-node-contents")))))

;;; Events

(defun players-fake--push (&rest events)
  "Queue EVENTS, each an id or a list (ID REASON ERROR)."
  (dolist (e events)
    (if (consp e) (apply #'fake-mpv-push-event e) (fake-mpv-push-event e))))

(ert-deftest players-fake-event-items ()
  "Each reported id becomes its item, others leave no trace, and id 0 ends the call."
  (players-fake--setup)
  (players-fake--with-player p nil
    (should-not (players-fake--poll p))
    (should (= 1 (fake-mpv-count "wait-event")))
    ;; 18 (audio-reconfig) and 3 (get-property-reply) have no item; 7 without data is other.
    (fake-mpv-reset)
    (players-fake--push 1 6 18 7 8 17 3 20 21)
    (let ((items (players-fake--poll p)))
      (should (equal items '((:event shutdown) (:event start-file)
                             (:event end-file :reason other :error nil)
                             (:event file-loaded) (:event video-reconfig) (:event seek)
                             (:event playback-restart))))
      (should (keywordp (car (car items)))))
    (should (= 10 (fake-mpv-count "wait-event")))
    (should-not (players-fake--poll p))
    ;; An event of id 0 ends the polling; what follows stays queued.
    (players-fake--push 6 0 8)
    (should (equal (players-fake--poll p) '((:event start-file))))
    (should (equal (players-fake--poll p) '((:event file-loaded))))
    ;; So does a null event pointer, and the queue keeps its events.
    (players-fake--push 6 8)
    (fake-mpv-set "wait-event-null" 1)
    (should-not (players-fake--poll p))
    (fake-mpv-set "wait-event-null" 0)
    (should (equal (players-fake--poll p) '((:event start-file) (:event file-loaded))))))

(ert-deftest players-fake-end-file-reasons ()
  "Reasons 0 to 6 and beyond, with a negative, zero or positive error, and without data."
  (players-fake--setup)
  (players-fake--with-player p nil
    (let ((names '(eof other stop quit error redirect other)))
      (dolist (error '(-13 0 5))
        (dotimes (reason 7)
          (players-fake--push (list 7 reason error)))
        (players-fake--push (list 7 -1 error) (list 7 1000 error))
        (should (equal (players-fake--poll p)
                       (mapcar (lambda (reason)
                                 (list :event 'end-file :reason reason
                                       :error (and (eq reason 'error) (< error 0)
                                                   "loading failed")))
                               (append names '(other other))))))
      (players-fake--push '(7 4 -4) 7 '(7 nil))
      (should (equal (players-fake--poll p)
                     '((:event end-file :reason error :error "invalid parameter")
                       (:event end-file :reason other :error nil)
                       (:event end-file :reason other :error nil)))))))

(ert-deftest players-fake-poll-takes-at-most-128 ()
  "200 queued events: the first call reads 128 of them, reported or not; the second the rest."
  (players-fake--setup)
  (players-fake--with-player p nil
    (let ((ids (mapcar (lambda (i) (pcase (% i 3) (0 6) (1 8) (2 18))) (number-sequence 0 199)))
          (item (lambda (id) (pcase id (6 '(:event start-file)) (8 '(:event file-loaded))))))
      (fake-mpv-reset)
      (apply #'players-fake--push ids)
      (should (equal (players-fake--poll p)
                     (delq nil (mapcar item (seq-take ids 128)))))
      (should (= 128 (fake-mpv-count "wait-event")))
      (should (equal (players-fake--poll p)
                     (delq nil (mapcar item (seq-drop ids 128)))))
      (should (= (+ 128 73) (fake-mpv-count "wait-event")))
      (should-not (players-fake--poll p)))))

;;; Frame readiness

(ert-deftest players-fake-frame-ready-once-per-update ()
  "t once per burst of update callbacks that libmpv confirms; libmpv asked only after one."
  (players-fake--setup)
  (players-fake--with-player p nil
    (should-not (players-fake--ready p))
    (should (= 0 (fake-mpv-count "render-update")))
    (should (fake-mpv-fire-update p))
    (should (eq t (players-fake--ready p)))
    (should-not (players-fake--ready p))
    (should (= 1 (fake-mpv-count "render-update")))
    (should (fake-mpv-fire-update p 5))
    (should (eq t (players-fake--ready p)))
    (should-not (players-fake--ready p))
    (should (= 2 (fake-mpv-count "render-update")))
    (should (fake-mpv-fire-update p 3 'threaded))
    (should (eq t (players-fake--ready p)))
    (should (= 3 (fake-mpv-count "render-update")))
    ;; An update that is not a new frame answers nil and still clears the flag.
    (dolist (flags '(0 2))
      (fake-mpv-set "update-flags" flags)
      (fake-mpv-fire-update p)
      (should-not (players-fake--ready p))
      (should-not (players-fake--ready p)))
    (should (= 5 (fake-mpv-count "render-update")))))

(ert-deftest players-fake-frame-ready-leaves-the-pipeline-alone ()
  "While a background pipeline runs, frame-ready-p answers nil and never calls the render
context from the Lisp thread."
  (players-fake--setup)
  (let* ((dir (make-temp-file "players-fake" t))
         (prefix (expand-file-name "ring" dir)))
    (unwind-protect
        (players-fake--with-player p nil
          (should (eq t (trel-video-mpv--native-async-start p prefix 16 8)))
          (should (fake-mpv-fire-update p))
          (should-not (players-fake--ready p))
          ;; The worker saw the same update and made a frame of it.
          (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
          (should (fake-mpv-fire-update p 2 'threaded))
          (should-not (players-fake--ready p))
          (should (= 0 (fake-mpv-count "render-update-lisp-thread")))
          (should (> (fake-mpv-count "render-update") 0)))
      (should-not (directory-files dir nil "\\.tif\\'"))
      (delete-directory dir t))))

(provide 'players-fake-test)
;;; players-fake-test.el ends here
