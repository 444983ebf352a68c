;;; async-fake-test.el --- the background pipeline against the fake libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; The fake announces frames on demand (fake-mpv-fire-update, from a thread of its own as libmpv
;; does) and paints each frame in the colour of its knob "fill", so a ring file tells which frame
;; wrote it.  This suite runs in a directory of its own: an empty prefix writes there.

(require 'async-helpers)

(defun async-fake-player ()
  "A new player on the fake libmpv."
  (let ((p (trel-video-mpv--native-create)))
    (should p)
    p))

(defun async-fake-frame (player &optional fill)
  "Announce a frame (painted FILL) and return once the worker is rendering it."
  (when fill (fake-mpv-set "fill" fill))
  (let ((n (fake-mpv-count "render")))
    (should (fake-mpv-fire-update player 1 t))
    (should (trel-test-wait-until (lambda () (> (fake-mpv-count "render") n))))))

(defun async-fake-settle (player)
  "Return once every job begun so far has ended, published or not.
One more job, for which libmpv has no new frame, must first call for an update: the jobs run
one after the other.  That job renders nothing, but moves the slot search on by one."
  (fake-mpv-set "update-flags" 0)
  (let ((n (fake-mpv-count "render-update")))
    (should (fake-mpv-fire-update player 1 t))
    (should (trel-test-wait-until (lambda () (> (fake-mpv-count "render-update") n)))))
  (fake-mpv-set "update-flags" 1))

(defun async-fake-wait-file (file fill)
  "Wait until FILE is a whole ring file painted FILL; return its (W H R G B)."
  (let ((rgb (list (logand (ash fill -16) 255) (logand (ash fill -8) 255) (logand fill 255))))
    (trel-test-wait-until
     (lambda () (let ((tiff (async-test-tiff file)))
                  (and tiff (equal (nthcdr 2 tiff) rgb) tiff))))))

(defun async-fake-colour (k) (+ #x100000 (* k #x010203)))

(ert-deftest async-fake-slot-order-through-files ()
  "Without takes the worker writes slots 0 to 11 and then 0; after a take of slot 0 it
writes 1 to 11 and then 1, and slot 0 keeps its frame."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player))
          (prefix (concat dir "free")))
      (should (eq t (trel-video-mpv--native-async-start p prefix 16 8)))
      (dotimes (k 13)
        (async-fake-frame p (async-fake-colour k))
        (should (equal (seq-take (async-fake-wait-file (format "%s-%d.tif" prefix (% k 12))
                                                       (async-fake-colour k))
                                 2)
                       '(16 8))))
      (trel-video-mpv--native-destroy p))
    (let ((p (async-fake-player))
          (prefix (concat dir "taken")))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (async-fake-frame p (async-fake-colour 0))
      (let ((taken (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p)))))
        (should (equal taken (list 0 (concat prefix "-0.tif") 1))))
      (dolist (k (number-sequence 1 12))
        (async-fake-frame p (async-fake-colour k))
        (should (async-fake-wait-file (format "%s-%d.tif" prefix (1+ (% (1- k) 11)))
                                      (async-fake-colour k))))
      (should (async-fake-wait-file (concat prefix "-1.tif") (async-fake-colour 12)))
      (should (async-fake-wait-file (concat prefix "-0.tif") (async-fake-colour 0)))
      (trel-video-mpv--native-destroy p))))

(ert-deftest async-fake-take-rules ()
  "No take before the first file; the newer of two unseen frames with COUNT 2; none twice."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player))
          (prefix (concat dir "clip")))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (should-not (trel-video-mpv--native-async-take p))
      (async-fake-frame p #x111111)
      (async-fake-frame p #x222222)
      (async-fake-settle p)             ; slots 0 and 1 written, 2 skipped
      (let ((taken (trel-video-mpv--native-async-take p)))
        (should (equal taken (list 1 (concat prefix "-1.tif") 2)))
        (should (multibyte-string-p (nth 1 taken)))
        (should (equal (nthcdr 2 (async-test-tiff (nth 1 taken))) '(#x22 #x22 #x22))))
      (should-not (trel-video-mpv--native-async-take p))
      (async-fake-frame p #x333333)
      (async-fake-settle p)
      (should (equal (trel-video-mpv--native-async-take p) (list 3 (concat prefix "-3.tif") 3)))
      (should-not (trel-video-mpv--native-async-take p))
      (trel-video-mpv--native-destroy p))))

(ert-deftest async-fake-failed-frames-publish-nothing ()
  "A file that cannot be written, or a render that fails, is never handed out."
  (trel-test-use-fake)
  (async-test-with-dir dir
    ;; The prefix names a directory that does not exist.
    (let ((p (async-fake-player)))
      (should (trel-video-mpv--native-async-start p (concat dir "missing/clip") 16 8))
      (async-fake-frame p)
      (async-fake-frame p)
      (async-fake-settle p)
      (should (= (fake-mpv-count "render") 2))
      (should-not (trel-video-mpv--native-async-take p))
      (trel-video-mpv--native-destroy p))
    ;; Slot 0's name is taken by a directory; slot 1's frame is the first one whole.
    (let ((p (async-fake-player))
          (prefix (concat dir "clip")))
      (make-directory (concat prefix "-0.tif"))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (async-fake-frame p)
      (async-fake-frame p)
      (async-fake-settle p)
      (should (equal (trel-video-mpv--native-async-take p) (list 1 (concat prefix "-1.tif") 1)))
      ;; libmpv fails to render: nothing new to take.
      (fake-mpv-set "render-result" -1)
      (async-fake-frame p)
      (async-fake-settle p)
      (fake-mpv-set "render-result" 0)
      (should-not (trel-video-mpv--native-async-take p))
      (trel-video-mpv--native-destroy p))))

(ert-deftest async-fake-start-once ()
  "A second start answers t and keeps the first prefix and size; bad arguments start nothing."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player)))
      ;; Refused starts leave the player as it was, ready for a good one.
      (should-not (trel-video-mpv--native-async-start p (concat dir "a") 0 8))
      (should-not (trel-video-mpv--native-async-start p (concat dir "a") 16 8193))
      (should-error (trel-video-mpv--native-async-start p 'not-a-string 16 8)
                    :type 'wrong-type-argument)
      (should-error (trel-video-mpv--native-async-start p (concat dir "a") "16" 8)
                    :type 'wrong-type-argument)
      (should-not (trel-video-mpv--native-async-take p))
      (should-not (trel-video-mpv--native-async-resize p 16 8))
      (should (eq t (trel-video-mpv--native-async-start p (concat dir "a") 16 8 nil)))
      (should (eq t (trel-video-mpv--native-async-start p (concat dir "b") 64 64 30)))
      (should (eq t (trel-video-mpv--native-async-start p 'ignored "ignored" 'x)))
      (async-fake-frame p #x445566)
      (should (equal (async-fake-wait-file (concat dir "a-0.tif") #x445566)
                     '(16 8 #x44 #x55 #x66)))
      (should-not (file-exists-p (concat dir "b-0.tif")))
      (trel-video-mpv--native-destroy p))
    ;; A player without its own render context cannot run a pipeline.
    (let ((waiting (trel-video-mpv--native-create-ovix)))
      (should (consp waiting))
      (should-not (trel-video-mpv--native-async-start (car waiting) (concat dir "c") 16 8))
      (trel-video-mpv--native-destroy (car waiting)))))

(ert-deftest async-fake-prefix-length-in-bytes ()
  "A prefix of 495 bytes is accepted and one of 496 refused, counted in UTF-8 bytes."
  (trel-test-use-fake)
  (dolist (case `((,(make-string 495 ?a) . t)
                  (,(make-string 496 ?a) . nil)
                  (,(make-string 165 ?€) . t)           ; 495 bytes in 165 characters
                  (,(concat (make-string 165 ?€) "a") . nil)))
    (ert-info ((format "%S" case) :prefix "row: ")
      (let ((p (async-fake-player)))
        (should (eq (trel-video-mpv--native-async-start p (car case) 16 8) (cdr case)))
        (trel-video-mpv--native-destroy p)))))

(ert-deftest async-fake-empty-prefix-writes-in-current-directory ()
  "An empty prefix gives -0.tif to -11.tif in the process's current directory."
  (trel-test-use-fake)
  ;; The process's directory, not Emacs's default-directory: CTest runs this suite in a
  ;; directory of its own.
  (skip-unless (string-match-p "ert-async-fake-cwd" command-line-default-directory))
  (let ((p (async-fake-player))
        (file (expand-file-name "-0.tif" command-line-default-directory))
        (default-directory temporary-file-directory))
    (should (trel-video-mpv--native-async-start p "" 16 8))
    (async-fake-frame p #x010203)
    (should (async-fake-wait-file file #x010203))
    (should (equal (nth 1 (trel-test-wait-until
                           (lambda () (trel-video-mpv--native-async-take p))))
                   "-0.tif"))
    (trel-video-mpv--native-destroy p)
    (should-not (file-exists-p file))))

(ert-deftest async-fake-destroy-deletes-the-twelve-names ()
  "Destroy stops the worker and deletes all twelve names, written or not, and nothing else."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let* ((p (async-fake-player))
           (prefix (concat dir "clip"))
           (others (list (concat prefix "-12.tif") (concat prefix ".tif")
                         (concat prefix "-1.tiff"))))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (dotimes (k 3)
        (async-fake-frame p (async-fake-colour k))
        (should (async-fake-wait-file (format "%s-%d.tif" prefix k) (async-fake-colour k))))
      (dolist (f (append (list (concat prefix "-7.tif") (concat prefix "-11.tif")) others))
        (write-region "x" nil f nil 'silent))
      (let ((cores (fake-mpv-count "live-cores")))
        (trel-video-mpv--native-destroy p)
        (should (= (fake-mpv-count "live-cores") (1- cores))))
      (should (async-test-no-ring-files prefix))
      (dolist (f others) (should (file-exists-p f)))
      ;; A closed player answers nil to the three primitives and cannot start again.
      (should-not (trel-video-mpv--native-async-take p))
      (should-not (trel-video-mpv--native-async-resize p 16 8))
      (should-not (trel-video-mpv--native-async-start p prefix 16 8))
      (should (eq t (trel-video-mpv--native-destroy p))))))

(defun async-fake-start-and-forget (prefix)
  "Start a pipeline writing at PREFIX on a player that nothing keeps.
No `should' sees the player: ERT keeps the arguments of every `should' form until the test
ends."
  (let ((p (trel-video-mpv--native-create)))
    (unless (and p (trel-video-mpv--native-async-start p prefix 16 8))
      (error "No pipeline"))
    (fake-mpv-set "fill" #x0a0b0c)
    (fake-mpv-fire-update p 1 t)
    (setq p nil)
    (should (async-fake-wait-file (concat prefix "-0.tif") #x0a0b0c))
    nil))

(ert-deftest async-fake-collection-stops-the-worker ()
  "A player that is collected without destroy stops its worker and deletes the ring."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((cores (fake-mpv-count "live-cores"))
          (prefix (concat dir "gc")))
      (async-test-deep 100 (lambda () (async-fake-start-and-forget prefix)))
      (should (= (fake-mpv-count "live-cores") (1+ cores)))
      (should (trel-test-wait-until
               (lambda () (garbage-collect) (= (fake-mpv-count "live-cores") cores))))
      (should (async-test-no-ring-files prefix)))))

(ert-deftest async-fake-frame-primitives-keep-off-while-running ()
  "While a pipeline runs, frame-ready-p and the four frame primitives answer nil and render
nothing."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player))
          (file (concat dir "one.tif")))
      (should (trel-video-mpv--native-render-ppm p 4 4))
      (should (fake-mpv-fire-update p 1 t))
      (should (trel-video-mpv--native-frame-ready-p p))
      (should (trel-video-mpv--native-async-start p (concat dir "clip") 16 8))
      (async-fake-frame p)
      (async-fake-settle p)
      (let ((renders (fake-mpv-count "render"))
            (updates (fake-mpv-count "render-update")))
        (should-not (trel-video-mpv--native-frame-ready-p p))
        (should-not (trel-video-mpv--native-render-ppm p 4 4))
        (should-not (trel-video-mpv--native-render-tiff p 4 4))
        (should-not (trel-video-mpv--native-render-tiff-file p file 4 4))
        (should-not (trel-video-mpv--native-render-raw p 4 4 'rgb))
        (should-not (trel-video-mpv--native-render-raw p 4 4 'gray))
        (should (= (fake-mpv-count "render") renders))
        (should (= (fake-mpv-count "render-update") updates))
        (should-not (file-exists-p file)))
      (trel-video-mpv--native-destroy p))))

(ert-deftest async-fake-destroy-during-render ()
  "Destroy during a slow render waits for the job to end, then deletes the ring and the core."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player))
          (prefix (concat dir "slow"))
          (cores (fake-mpv-count "live-cores")))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (fake-mpv-set "render-delay-ms" 300)
      (async-fake-frame p)
      (trel-video-mpv--native-destroy p)
      (fake-mpv-set "render-delay-ms" 0)
      (should (= (fake-mpv-count "live-cores") (1- cores)))
      (should (async-test-no-ring-files prefix)))))

(ert-deftest async-fake-take-never-waits-for-the-worker ()
  "async-take and async-resize answer at once while the worker is inside a render: the lock is
not held across it.  A FIFO at a ring name never holds the worker either: its frame fails at
once, and the next one goes to the next slot."
  (trel-test-use-fake)
  (async-test-with-dir dir
    ;; A render that does not end until released.
    (let ((p (async-fake-player)))
      (should (trel-video-mpv--native-async-start p (concat dir "held") 16 8))
      (fake-mpv-set "render-hold" 1)
      (async-fake-frame p)
      (should-not (trel-video-mpv--native-async-take p))
      (should (trel-video-mpv--native-async-resize p 20 10))
      (fake-mpv-set "render-hold" 0)
      (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
      (trel-video-mpv--native-destroy p))
    ;; Slot 0's name is a FIFO, which nobody reads.
    (when (executable-find "mkfifo")
      (let* ((p (async-fake-player))
             (prefix (concat dir "fifo"))
             (fifo (concat prefix "-0.tif")))
        (should (= 0 (async-test-plain-processes (call-process "mkfifo" nil nil nil fifo))))
        (should (trel-video-mpv--native-async-start p prefix 16 8))
        (async-fake-frame p)
        (should-not (trel-video-mpv--native-async-take p))
        (should (trel-video-mpv--native-async-resize p 20 10))
        ;; The resize's frame goes to slot 1, an ordinary file.
        (should (equal (seq-take (async-fake-wait-file (concat prefix "-1.tif") #x112233) 2)
                       '(20 10)))
        (should (equal (car (trel-test-wait-until
                             (lambda () (trel-video-mpv--native-async-take p))))
                       1))
        (trel-video-mpv--native-destroy p)
        (should-not (file-exists-p fifo))))))

(ert-deftest async-fake-updates-from-other-threads ()
  "Frames announced from other threads while Lisp takes and resizes: every taken file is whole
and the counts only grow."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (async-fake-player))
          (prefix (concat dir "busy"))
          (last 0)
          (takes 0))
      (should (trel-video-mpv--native-async-start p prefix 24 16))
      (dotimes (i 300)
        (fake-mpv-fire-update p 2 t)
        (when (= (% i 25) 0)
          (should (trel-video-mpv--native-async-resize p (+ 8 (% i 40)) (+ 8 (% i 30)))))
        (let ((taken (trel-video-mpv--native-async-take p)))
          (when taken
            (setq takes (1+ takes))
            (should (> (nth 2 taken) last))
            (setq last (nth 2 taken))
            (should (async-test-tiff (nth 1 taken))))))
      (should (> takes 0))
      (trel-video-mpv--native-destroy p)
      (should (async-test-no-ring-files prefix)))))

(provide 'async-fake-test)
;;; async-fake-test.el ends here
