;;; fuzz.el --- random primitives with random arguments of every Lisp type  -*- lexical-binding: t; -*-

;; Calls the module's primitives in a random order with arguments drawn from every kind of Lisp
;; value: strings with NUL bytes, multibyte text and bytes that are not UTF-8, bignums, NaN and
;; infinities, improper and circular lists, destroyed players, players dropped to the collector,
;; and other modules' user pointers.  Emacs's own errors (wrong-type-argument, overflow-error,
;; wrong-number-of-arguments, circular-list) are expected answers; a crash, a sanitizer report
;; or a call that does not return is the failure, and ends the process.
;;
;;   emacs -Q --batch -l fuzz.el -f trel-fuzz-main SEED CALLS SECONDS real|fake
;;
;; The environment names the module (TREL_TEST_MODULE), the fake libmpv (TREL_TEST_FAKE) and the
;; stand-in graphics host (TREL_TEST_HOST, optional).  The same seed and mode replay the same
;; sequence of calls.

(require 'cl-lib)
(require 'seq)

(defvar trel-fuzz-dir nil "A directory of the run's own, deleted at the end.")
(defvar trel-fuzz-players nil "Players made so far (live, destroyed, or given up).")
(defvar trel-fuzz-foreign nil "User pointers of other modules.")
(defvar trel-fuzz-counts (make-hash-table :test #'equal) "Calls and answers by kind.")
(defvar trel-fuzz-mode 'real)

(defconst trel-fuzz-primitives
  '((available-p 0 1) (version 0 0) (create 0 1) (register-ovix 1 1) (create-ovix 0 1)
    (destroy 1 1) (command 2 2) (set-property 3 3) (get-property 2 3) (poll-events 1 1)
    (frame-ready-p 1 1) (render-ppm 3 3) (render-tiff 3 3) (render-tiff-file 4 4)
    (async-start 4 5) (async-resize 3 3) (async-take 1 1) (render-canvas 4 4) (render-raw 4 4)
    (gtk-place 6 6) (gtk-hide 1 1) (gtk-release 1 1) (gtk-stats 1 1))
  "Each primitive with its least and greatest number of arguments.")

(defun trel-fuzz--fn (name)
  (intern (format "trel-video-mpv--native-%s" name)))

(defun trel-fuzz--pick (seq)
  (elt seq (random (length seq))))

(defun trel-fuzz--count (key)
  (puthash key (1+ (gethash key trel-fuzz-counts 0)) trel-fuzz-counts))

(defun trel-fuzz--circular (&rest items)
  "A list of ITEMS whose last cell points back at its first."
  (let ((l (copy-sequence items)))
    (setcdr (last l) l)
    l))

;;; Values

(defconst trel-fuzz-property-names
  '("pause" "volume" "speed" "mute" "hwdec" "loop-file" "time-pos" "duration" "vid" "aid"
    "track-list" "metadata" "chapter-list" "width" "height" "video-params" "keep-open" "idle"
    "option-info/v" "option-info/version" "option-info/vo" "option-info/v/default-value"
    "option-info/list-options" "option-info/" "options/v" "property-list" "no-such-property"
    "" "fake-nodes" "fake-nodes-more" "fake-map-null-keys" "fake-latin1-metadata")
  "Names that are safe to read and set: none writes a file or starts a program.")

(defconst trel-fuzz-command-words
  '("loadfile" "seek" "frame-step" "frame-back-step" "set" "cycle" "add" "stop" "playlist-next"
    "show-text" "no-such-command" "1" "-1" "absolute" "relative" "pause" "volume" "")
  "Command words that are safe to send: none quits, writes a file or starts a program.")

(defun trel-fuzz--source ()
  (trel-fuzz--pick
   (list "av://lavfi:testsrc2=size=320x240:rate=30"
         "av://lavfi:testsrc2=size=64x48:rate=60:duration=0.3"
         "av://lavfi:color=c=red:size=32x32:rate=10"
         (expand-file-name "missing.mkv" trel-fuzz-dir)
         (expand-file-name "not-a-video.txt" trel-fuzz-dir))))

(defun trel-fuzz--string ()
  (pcase (random 16)
    (0 "")
    (1 (concat (trel-fuzz--pick trel-fuzz-property-names) "\0x"))
    (2 "Café ✓ ünï €")
    (3 (unibyte-string #xff #xfe #x80 #xc3))
    (4 (string-to-multibyte (unibyte-string #xe9 #x41 #xff)))
    (5 (make-string (+ 490 (random 10)) ?a))
    (6 (make-string (random 20000) ?é))
    (7 (trel-fuzz--pick trel-fuzz-command-words))
    (8 (trel-fuzz--source))
    (9 (expand-file-name (format "ring%d" (random 4)) trel-fuzz-dir))
    (10 (expand-file-name (format "f%d.tif" (random 4)) trel-fuzz-dir))
    (11 (trel-fuzz--pick (list (expand-file-name "fifo.tif" trel-fuzz-dir)
                               (expand-file-name "link.tif" trel-fuzz-dir)
                               (expand-file-name "dir.tif" trel-fuzz-dir)
                               "/dev/null" "/nonexistent/dir/x.tif")))
    (12 (concat (expand-file-name "nul" trel-fuzz-dir) "\0/etc/x"))
    (13 (propertize "with properties" 'face 'bold))
    (t (trel-fuzz--pick trel-fuzz-property-names))))

(defun trel-fuzz--integer ()
  (trel-fuzz--pick
   (list 0 1 -1 2 3 7 16 30 120 121 2048 2049 8192 8193 -5 (random 100)
         most-positive-fixnum most-negative-fixnum
         (1- (expt 2 63)) (expt 2 63) (- (expt 2 63)) (- -1 (expt 2 63)) (expt 2 64)
         (- (expt 2 64)) (expt 7 80))))

(defun trel-fuzz--float ()
  (trel-fuzz--pick (list 0.0 -0.0 1.5 30.0 1.0e+INF -1.0e+INF 0.0e+NaN -0.0e+NaN 1e300
                         5e-324)))

(defun trel-fuzz--list (depth)
  (pcase (random 9)
    (0 nil)
    (1 (cl-loop repeat (1+ (random 4)) collect (trel-fuzz--pick trel-fuzz-command-words)))
    (2 (list "loadfile" (trel-fuzz--source)))
    (3 (list "set" (trel-fuzz--pick '("pause" "volume" "speed")) (trel-fuzz--pick '("yes" "no" "50" "2"))))
    (4 (cons (trel-fuzz--string) (trel-fuzz--value (1+ depth))))         ; improper, maybe
    (5 (trel-fuzz--circular (trel-fuzz--pick trel-fuzz-command-words) "x"))
    (6 (cl-loop repeat (random 70) collect "x"))                      ; up to 69 arguments
    (7 (trel-fuzz--options depth))
    (_ (cl-loop repeat (random 4) collect (trel-fuzz--value (1+ depth))))))

(defun trel-fuzz--options (depth)
  "An option list for the create primitives, often malformed."
  (let ((safe '(("hwdec" . "no") ("speed" . "1.5") ("volume" . "10") ("pause" . "yes")
                ("mute" . "yes") ("no-such-option" . "1") ("keep-open" . "no"))))
    (pcase (random 7)
      (0 (seq-take safe (random 4)))
      (1 (append (seq-take safe 2) '("bare" 7 nil [v])))
      (2 (apply #'trel-fuzz--circular (seq-take safe (1+ (random 3)))))
      (3 (let ((l (copy-sequence (seq-take safe 3)))) (setcdr (cddr l) (cdr l)) l))
      (4 (cons (cons "hwdec" "no\0auto") (cons (cons "vo\0x" "null") nil)))
      (5 (cons (cons (trel-fuzz--value (1+ depth)) (trel-fuzz--value (1+ depth))) "tail"))
      (_ (list (cons "title" (trel-fuzz--string)))))))

(defun trel-fuzz--player ()
  (or (and trel-fuzz-players (trel-fuzz--pick trel-fuzz-players))
      (trel-fuzz--make-player)))

(defun trel-fuzz--value (&optional depth)
  (let ((depth (or depth 0)))
    (if (> depth 3)
        (trel-fuzz--string)
      (pcase (random 14)
        ((or 0 1 2) (trel-fuzz--player))
        (3 (trel-fuzz--string))
        (4 (trel-fuzz--integer))
        (5 (trel-fuzz--float))
        (6 (trel-fuzz--pick '(nil t gray string bool int float node integer :keyword x)))
        (7 (trel-fuzz--list depth))
        (8 (and trel-fuzz-foreign (trel-fuzz--pick trel-fuzz-foreign)))
        (9 (trel-fuzz--pick (list [1 2 3] (make-bool-vector 3 t) (make-hash-table)
                                  (current-buffer) (point-marker) (make-char-table 'x)
                                  (record 'r 1) #'car (symbol-function 'car))))
        (10 (let ((pair (trel-fuzz--call-quietly 'create-ovix nil)))
              (if (consp pair) (trel-fuzz--pick (list pair (car pair) (cdr pair))) pair)))
        (_ (trel-fuzz--integer))))))

;;; Arguments that reach the interesting paths more often than pure chance would

(defun trel-fuzz--size ()
  (if (< (random 4) 3) (trel-fuzz--pick '(1 2 8 16 33 64 2048 2049 8193 0 -1)) (trel-fuzz--value 2)))

(defun trel-fuzz--args (name n)
  "N arguments for the primitive NAME."
  (let ((args
         (pcase name
           ((or 'destroy 'poll-events 'frame-ready-p 'async-take 'gtk-hide 'gtk-release
                'gtk-stats)
            (list (trel-fuzz--player)))
           ;; Window ids of no live window: "0" (a child frame), numbers near real addresses,
           ;; text that is no number.
           ('gtk-place (list (trel-fuzz--player)
                             (trel-fuzz--pick (list "0" "94702361739920" "18446744073709551615"
                                                    "18446744073709551616" "-1" "12x" ""
                                                    (trel-fuzz--string) (trel-fuzz--value)))
                             (trel-fuzz--size) (trel-fuzz--size) (trel-fuzz--size)
                             (trel-fuzz--size)))
           ('command (list (trel-fuzz--player) (if (< (random 3) 2) (trel-fuzz--list 0)
                                                 (trel-fuzz--value))))
           ('set-property (list (trel-fuzz--player)
                                (if (< (random 4) 3) (trel-fuzz--pick trel-fuzz-property-names)
                                  (trel-fuzz--value))
                                (trel-fuzz--value)))
           ('get-property (list (trel-fuzz--player)
                                (if (< (random 4) 3) (trel-fuzz--pick trel-fuzz-property-names)
                                  (trel-fuzz--value))
                                (trel-fuzz--pick '(nil string bool int float node integer x))))
           ((or 'render-ppm 'render-tiff 'async-resize)
            (list (trel-fuzz--player) (trel-fuzz--size) (trel-fuzz--size)))
           ('render-raw (list (trel-fuzz--player) (trel-fuzz--size) (trel-fuzz--size)
                              (trel-fuzz--pick '(gray rgb nil "gray"))))
           ('render-tiff-file (list (trel-fuzz--player) (trel-fuzz--string)
                                    (trel-fuzz--size) (trel-fuzz--size)))
           ('async-start (list (trel-fuzz--player)
                               (if (< (random 3) 2)
                                   (expand-file-name (format "ring%d" (random 4)) trel-fuzz-dir)
                                 (trel-fuzz--string))
                               (trel-fuzz--size) (trel-fuzz--size)
                               (trel-fuzz--pick (list nil 30 1 120 0 121 -5 "30" 1.5 t
                                                      (expt 2 64)))))
           ((or 'create 'create-ovix) (list (trel-fuzz--options 0)))
           ('available-p (list (trel-fuzz--pick (list nil "/nonexistent/libmpv.so"
                                                      "x\0y" (trel-fuzz--string)))))
           (_ (cl-loop repeat n collect (trel-fuzz--value))))))
    (while (< (length args) n) (setq args (append args (list (trel-fuzz--value)))))
    (setq args (seq-take args n))
    ;; Frames as large as 8192 x 8192 are real cases, but a quarter of a gigabyte per call is
    ;; not what this run is about.
    (when (and (integerp (nth 1 args)) (integerp (nth 2 args))
               (> (* (nth 1 args) (nth 2 args)) 4000000))
      (setf (nth 2 args) 1))
    (when (and (eq name 'async-start) (integerp (nth 2 args)) (integerp (nth 3 args))
               (> (* (nth 2 args) (nth 3 args)) 100000))
      (setf (nth 3 args) 8))
    args))

;;; Calls

(defun trel-fuzz--call-quietly (name args)
  "Call primitive NAME with ARGS; Emacs's errors are answers too."
  (trel-fuzz--count name)
  (condition-case err
      (apply (trel-fuzz--fn name) args)
    (error (trel-fuzz--count (list name (car err))) nil)))

(defun trel-fuzz--make-player ()
  (let ((p (if (eq trel-fuzz-mode 'real)
               (trel-video-mpv--native-create '(("vo" . "libmpv") ("ao" . "null")))
             (trel-video-mpv--native-create))))
    (when p
      (push p trel-fuzz-players)
      (when (zerop (random 2))
        (trel-video-mpv--native-command p (list "loadfile" (trel-fuzz--source)))))
    p))

(defun trel-fuzz--housekeeping ()
  "Keep a handful of players, drop some to the collector, and collect now and then."
  (when (< (length trel-fuzz-players) 3) (trel-fuzz--make-player))
  (when (> (length trel-fuzz-players) 6)
    (let ((victim (car (last trel-fuzz-players))))
      (setq trel-fuzz-players (butlast trel-fuzz-players))
      (when (zerop (random 2)) (trel-video-mpv--native-destroy victim))))
  (when (zerop (random 40)) (garbage-collect)))

(defun trel-fuzz--setup-files ()
  (setq trel-fuzz-dir (file-name-as-directory (make-temp-file "trel-fuzz-" t)))
  (write-region "notes" nil (expand-file-name "notes.txt" trel-fuzz-dir) nil 'silent)
  (write-region "text" nil (expand-file-name "not-a-video.txt" trel-fuzz-dir) nil 'silent)
  (make-symbolic-link (expand-file-name "notes.txt" trel-fuzz-dir)
                      (expand-file-name "link.tif" trel-fuzz-dir))
  (make-symbolic-link (expand-file-name "notes.txt" trel-fuzz-dir)
                      (expand-file-name "ring0-3.tif" trel-fuzz-dir))
  (make-directory (expand-file-name "dir.tif" trel-fuzz-dir))
  (make-directory (expand-file-name "ring1-5.tif" trel-fuzz-dir))
  (let ((process-environment (cons "LD_PRELOAD" process-environment)))
    (when (executable-find "mkfifo")
      (call-process "mkfifo" nil nil nil (expand-file-name "fifo.tif" trel-fuzz-dir))
      (call-process "mkfifo" nil nil nil (expand-file-name "ring2-0.tif" trel-fuzz-dir)))))

(defun trel-fuzz-main ()
  "Run the fuzz with the command line's SEED CALLS SECONDS MODE."
  (let* ((seed (or (pop command-line-args-left) "1"))
         (calls (string-to-number (or (pop command-line-args-left) "1000")))
         (seconds (string-to-number (or (pop command-line-args-left) "60")))
         (deadline (+ (float-time) seconds))
         (done 0))
    (setq trel-fuzz-mode (intern (or (pop command-line-args-left) "real")))
    (random seed)
    (module-load (getenv "TREL_TEST_MODULE"))
    (if (eq trel-fuzz-mode 'fake)
        (progn (module-load (getenv "TREL_TEST_FAKE"))
               (unless (trel-video-mpv--native-available-p (getenv "TREL_TEST_FAKE"))
                 (error "The fake libmpv did not load"))
               (push (fake-mpv-foreign-user-ptr) trel-fuzz-foreign))
      (unless (trel-video-mpv--native-available-p) (error "No libmpv")))
    (when (and (getenv "TREL_TEST_HOST") (file-exists-p (getenv "TREL_TEST_HOST")))
      (module-load (getenv "TREL_TEST_HOST"))
      (push (ovix-test-make-api 3 88 t) trel-fuzz-foreign)
      (push (ovix-test-make-api 2 88 t) trel-fuzz-foreign))
    (trel-fuzz--setup-files)
    (message "trel-fuzz: seed %s, %d calls at most, %d s at most, %s libmpv, in %s"
             seed calls seconds trel-fuzz-mode trel-fuzz-dir)
    (unwind-protect
        (while (and (< done calls) (< (float-time) deadline))
          (trel-fuzz--housekeeping)
          (let* ((row (trel-fuzz--pick trel-fuzz-primitives))
                 (name (car row))
                 ;; Now and then one argument too few or too many: Emacs refuses those.
                 (n (pcase (random 30)
                      (0 (max 0 (1- (nth 1 row))))
                      (1 (1+ (nth 2 row)))
                      (_ (+ (nth 1 row) (random (1+ (- (nth 2 row) (nth 1 row)))))))))
            (trel-fuzz--call-quietly name (trel-fuzz--args name n)))
          (setq done (1+ done)))
      (dolist (p trel-fuzz-players) (trel-video-mpv--native-destroy p))
      (setq trel-fuzz-players nil)
      (garbage-collect)
      (delete-directory trel-fuzz-dir t))
    (let (rows)
      (maphash (lambda (k v) (push (format "%S %d" k v) rows)) trel-fuzz-counts)
      (message "trel-fuzz: %d calls in %.1f s\n  %s" done (- (float-time) (- deadline seconds))
               (mapconcat #'identity (sort rows #'string<) "\n  ")))))

(provide 'trel-fuzz)
;;; fuzz.el ends here
