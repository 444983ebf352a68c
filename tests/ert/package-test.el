;;; package-test.el --- the player buffer of the package, on the real libmpv  -*- lexical-binding: t; -*-

;; The package plays generated sources in batch Emacs: no image can be shown, but the buffer's
;; image, the ring files, the keys, the header line, the hooks and the lifecycle are all
;; the ones a graphical session gets.

(require 'package-helpers)

(defconst package-test-source "av://lavfi:testsrc2=size=320x240:rate=30")
(defconst package-test-short-source "av://lavfi:testsrc2=size=320x240:rate=30:duration=1")
(defconst package-test-tiff-bytes (+ 128 (* 320 240 3)))
(defconst package-test-ppm-header "P6\n320 240\n255\n")

(defun package-test-ring-bytes ()
  "The length of a 320x240 file of the current player's ring."
  (if (eq (trel-video-mpv--player-ring-type trel-video-mpv--current) 'pbm)
      (+ (length package-test-ppm-header) (* 320 240 3))
    package-test-tiff-bytes))

(defun package-test-image ()
  "The image on the player buffer's screen, as its property list."
  (let ((image (get-char-property (point-min) 'display)))
    (and (eq (car-safe image) 'image) (cdr image))))

(defun package-test-key (key)
  "Run the command that KEY runs in the current buffer."
  (let ((command (key-binding (kbd key))))
    (should (commandp command))
    (call-interactively command)))

(defun package-test-frames-at-least (n)
  "Wait until the current player has shown N frames."
  (let ((buffer (current-buffer)))
    (should (trel-test-wait-until (lambda () (>= (trel-video-mpv-frames-shown buffer) n))))))

(defun package-test-wait-property (name type pred)
  "Wait until PRED holds for property NAME of the current player read as TYPE; return it."
  (let (value)
    (should (trel-test-wait-until
             (lambda () (funcall pred (setq value (trel-video-mpv-get name type))))))
    value))

(ert-deftest package-test-frames-reach-the-buffer ()
  "Both frame paths, and the ring in both its file types, put moving frames at the video's
size into the buffer's image."
  (trel-test-use-real)
  (pcase-dolist (`(,path ,ring-type) '((ring tiff) (ring pbm) (ppm nil)))
    (cl-letf ((trel-video-mpv-frame-path path)
              ((symbol-function 'trel-video-mpv--ring-type) (lambda () ring-type)))
      (trel-test-with-player b package-test-source
        (package-test-frames-at-least 2)
        (let* ((img (package-test-image))
               (picture (lambda (s)
                          (if (eq path 'ring)
                              (with-temp-buffer
                                (set-buffer-multibyte nil)
                                (insert-file-contents-literally (plist-get s :file))
                                (buffer-string))
                            (plist-get s :data))))
               (first (funcall picture img)))
          (should (eql (plist-get img :scale) 1))
          (pcase path
            ('ring
             (should (eq (plist-get img :type) ring-type))
             (should (string-prefix-p (trel-video-mpv--player-ring-dir trel-video-mpv--current)
                                      (plist-get img :file)))
             (should (string-suffix-p (if (eq ring-type 'pbm) ".ppm" ".tif")
                                      (plist-get img :file)))
             (when (eq ring-type 'pbm)
               (should (string-prefix-p package-test-ppm-header first)))
             (should (= (length first) (package-test-ring-bytes))))
            ('ppm
             (should (eq (plist-get img :type) 'pbm))
             (should (string-prefix-p package-test-ppm-header first))
             (should (= (length first) (+ (length package-test-ppm-header) (* 320 240 3))))))
          ;; The picture moves: a later frame holds other pixels.
          (should (trel-test-wait-until
                   (lambda () (not (equal first (funcall picture (package-test-image))))))))))))

(ert-deftest package-test-keys-drive-the-player ()
  "The keys of the mode reach the player's properties and commands."
  (trel-test-use-real)
  ;; A generated source cannot seek back by itself: the cache holds what was played.
  (let ((trel-video-mpv-options '(("cache" . "yes"))))
    (trel-test-with-player b package-test-source
      (package-test-wait-property "time-pos" 'float (lambda (v) (and v (>= v 1.0))))
      ;; SPC pauses and resumes.
      (package-test-key "SPC")
      (should (trel-video-mpv-get "pause" 'bool))
      (package-test-key "SPC")
      (should-not (trel-video-mpv-get "pause" 'bool))
      (package-test-key "SPC")
      ;; Seeking moves the position, forward and back.
      (let ((p0 (trel-video-mpv-get "time-pos" 'float)))
        (package-test-key "<right>")
        (let ((p1 (package-test-wait-property "time-pos" 'float (lambda (v) (and v (> v p0))))))
          (package-test-key "<left>")
          (package-test-wait-property "time-pos" 'float (lambda (v) (and v (< v p1))))))
      ;; A frame step moves one frame on and stays paused. time-pos shows a seek's target at once,
      ;; and a step asked for before the seek has ended is taken into it, so wait for the end.
      (package-test-wait-property "seeking" 'bool #'not)
      (let ((p0 (package-test-wait-property "time-pos" 'float #'identity)))
        (package-test-key ".")
        (package-test-wait-property "time-pos" 'float (lambda (v) (and v (> v p0))))
        ;; libmpv plays the frame, then pauses again.
        (package-test-wait-property "pause" 'bool #'identity))
      ;; Speed, volume, mute and subtitles.
      (dolist (c '(("]" "speed" float 1.1) ("]" "speed" float 1.21) ("[" "speed" float 1.1)
                   ("DEL" "speed" float 1.0) ("0" "volume" float 102.0) ("9" "volume" float 100.0)
                   ("m" "mute" bool t) ("m" "mute" bool nil) ("j" "sid" string "no")
                   ("J" "sid" string "no")))
        (ert-info ((format "%S" c) :prefix "row: ")
          (pcase-let ((`(,key ,name ,type ,want) c))
            (package-test-key key)
            (let ((got (trel-video-mpv-get name type)))
              (if (floatp want)
                  (should (< (abs (- got want)) 1e-6))
                (should (equal got want))))))))))

(ert-deftest package-test-header-line-follows-the-player ()
  "The header line shows the title, the state, the position and the speed."
  (trel-test-use-real)
  (trel-test-with-player b package-test-source
    (package-test-wait-property "time-pos" 'float (lambda (v) (and v (>= v 1.0))))
    (trel-video-mpv-toggle-pause)
    (let* ((pos (trel-video-mpv-get "time-pos" 'float))
           (header (trel-video-mpv--header-line)))
      (should (string-match-p "\\` Paused " header))
      (should (string-match-p "lavfi" header))
      (should (string-match-p (regexp-quote (trel-video-mpv--time pos)) header))
      (should (string-match-p "1\\.00x" header)))
    (trel-video-mpv-faster)
    (trel-video-mpv-toggle-pause)
    (let ((header (trel-video-mpv--header-line)))
      (should (string-match-p "\\` Playing " header))
      (should (string-match-p "1\\.10x" header)))))

(ert-deftest package-test-hooks-see-load-and-end ()
  "The file-loaded and end-file hooks run once each, with the eof reason at the end.
With keep-open yes (the player's default) libmpv keeps the file at its
end and sends no end-file event; the end is reported all the same."
  (trel-test-use-real)
  (dolist (keep-open '("no" "yes"))
    (let* ((log nil)
           (trel-video-mpv-options (list (cons "keep-open" keep-open)))
           (trel-video-mpv-file-loaded-functions (list (lambda (b) (push (list 'loaded b) log))))
           (trel-video-mpv-end-file-functions
            (list (lambda (b reason err) (push (list 'end b reason err) log)))))
      (trel-test-with-player b package-test-short-source
        (should (trel-test-wait-until (lambda () (assq 'end log))))
        ;; Give a second report, if there were one, the time to come.
        (sleep-for 0.3)
        (should (equal (reverse log) `((loaded ,b) (end ,b eof nil))))
        (should (string-match-p "\\` Ended " (trel-video-mpv--header-line)))))))

(ert-deftest package-test-unplayable-and-soundless-sources ()
  "A source libmpv cannot open ends with the error reason and its message; a source without
video plays with a note in place of the picture."
  (trel-test-use-real)
  (let* ((ends nil)
         (trel-video-mpv-end-file-functions
          (list (lambda (_ reason err) (push (cons reason err) ends)))))
    (trel-test-with-player b "av://lavfi:no_such_filter"
      (should (trel-test-wait-until (lambda () ends)))
      (should (eq (caar ends) 'error))
      (should (stringp (cdar ends)))
      (should-not (package-test-image))))
  (trel-test-with-player b "av://lavfi:sine=frequency=440"
    (should (trel-test-wait-until
             (lambda () (let ((d (get-char-property (point-min) 'display)))
                          (and (stringp d) (string-match-p "No video" d))))))
    (package-test-wait-property "time-pos" 'float (lambda (v) (and v (> v 0.2))))
    (should (string-match-p "\\` Playing " (trel-video-mpv--header-line)))))

(ert-deftest package-test-hidden-buffer-draws-nothing ()
  "A buffer that no window shows gets no frames; shown again, it gets full-size ones."
  (trel-test-use-real)
  (trel-test-with-player b package-test-source
    (package-test-frames-at-least 2)
    (switch-to-buffer (get-buffer-create "package-test-other"))
    (sleep-for 0.2)
    (let ((n (trel-video-mpv-frames-shown b)))
      (sleep-for 0.5)
      (should (= n (trel-video-mpv-frames-shown b)))
      ;; The first frame shown again is one for the window, not one made while hidden.
      (switch-to-buffer b)
      (package-test-frames-at-least (1+ n))
      (should (= (file-attribute-size (file-attributes (plist-get (package-test-image) :file)))
                 (package-test-ring-bytes))))))

(ert-deftest package-test-players-wake-emacs-and-idle-ones-cost-nothing ()
  "A player wakes Emacs itself: nothing polls it while it plays and shows frames, no timer
runs while it is paused or ended, and a hidden one holds its ring and is looked at only
every `trel-video-mpv-refresh-interval' seconds."
  (trel-test-use-real)
  (trel-test-with-player b package-test-short-source
    (let ((p trel-video-mpv--current))
      (should (eq t (trel-video-mpv--player-wake-kind p)))
      (should (process-live-p (trel-video-mpv--player-wake p)))
      (package-test-frames-at-least 3)
      (should (null trel-video-mpv--timer))
      ;; The end of a file kept open sends no event: only the observed eof-reached tells.
      (should (trel-test-wait-until (lambda () (trel-video-mpv--player-eof p))))
      (should (null trel-video-mpv--timer))
      (let ((wake (trel-video-mpv--player-wake p)))
        (kill-buffer b)
        (should-not (process-live-p wake)))))
  (trel-test-with-player b package-test-source
    (let ((p trel-video-mpv--current))
      (package-test-frames-at-least 3)
      (package-test-key "SPC")
      (should (trel-test-wait-until (lambda () (trel-video-mpv--player-paused p))))
      (should (null trel-video-mpv--timer))
      (package-test-key "SPC")
      (package-test-frames-at-least (+ 2 (trel-video-mpv-frames-shown b)))
      (switch-to-buffer (get-buffer-create "package-test-other"))
      (should (trel-test-wait-until (lambda () (trel-video-mpv--player-held p))))
      (should (eql trel-video-mpv--timer-interval trel-video-mpv-refresh-interval))
      (switch-to-buffer b)
      (package-test-frames-at-least (1+ (trel-video-mpv-frames-shown b)))
      (should-not (trel-video-mpv--player-held p))
      (should (null trel-video-mpv--timer)))))

(ert-deftest package-test-kill-buffer-destroys-the-player ()
  "Killing the buffer closes the player, deletes its ring files and stops the timer.
The player shows no other buffer than its own."
  (trel-test-use-real)
  (let (handle dir)
    (trel-test-with-player b package-test-source
      (package-test-frames-at-least 1)
      (setq handle (trel-video-mpv--player-handle trel-video-mpv--current)
            dir (trel-video-mpv--player-ring-dir trel-video-mpv--current))
      (should (directory-files dir nil "\\.\\(tif\\|ppm\\)\\'"))
      ;; Nor does its wake-up pipe add a buffer to those the user goes through.
      (let ((wake (trel-video-mpv--player-wake trel-video-mpv--current)))
        (should (or (null wake) (null (process-buffer wake))
                    (string-prefix-p " " (buffer-name (process-buffer wake)))))))
    (should (equal (trel-video-mpv--native-command handle '("stop")) '(-3 . "uninitialized")))
    (should-not (file-exists-p dir))
    (should-not trel-video-mpv--players)
    (should-not trel-video-mpv--timer)
    ;; Nor is its pipe's buffer left once the last player is gone.
    (should-not (get-buffer " *trel-video-mpv wake-up*"))))

(ert-deftest package-test-kill-emacs-leaves-no-ring ()
  "Quitting Emacs stops every player and removes their ring files."
  (trel-test-use-real)
  (let ((script (make-temp-file "package-test-" nil ".el"))
        (dirs nil))
    (unwind-protect
        (progn
          (with-temp-file script
            (prin1 `(progn
                      (setq trel-video-mpv-module-file ,trel-test-module
                            trel-video-mpv-options '(("ao" . "null")))
                      (add-to-list 'load-path ,(expand-file-name "lisp" trel-test-source-dir))
                      (require 'trel-video-mpv)
                      (let ((buffers nil))
                        ;; One after the other: a buffer draws only while it is shown.
                        (dotimes (_ 2)
                          (let ((b (trel-video-mpv-play ,package-test-source))
                                (deadline (+ (float-time) 20)))
                            (push b buffers)
                            (while (and (< (float-time) deadline)
                                        (= 0 (trel-video-mpv-frames-shown b)))
                              (sleep-for 0.01))))
                        (dolist (b buffers)
                          (princ (format "%s\n" (trel-video-mpv--player-ring-dir
                                                 (buffer-local-value 'trel-video-mpv--current b)))))
                        (kill-emacs 0)))
                   (current-buffer)))
          (trel-test-with-child child (list `(load ,script nil t))
            (should (eql 0 (car child)))
            (setq dirs (seq-filter #'file-name-absolute-p (split-string (nth 1 child) "\n" t))))
          (should (= (length dirs) 2))
          (dolist (d dirs)
            (should-not (file-exists-p d))))
      (delete-file script))))

(defun package-test-check-image (file width height)
  "Check that FILE is a PNG or JPEG image, a PNG one of WIDTH x HEIGHT."
  (let ((bytes (with-temp-buffer
                 (set-buffer-multibyte nil)
                 (insert-file-contents-literally file)
                 (buffer-string))))
    (pcase (file-name-extension file)
      ("png"
       (should (string-prefix-p "\211PNG\r\n\032\n" bytes))
       ;; IHDR: width and height, 4 bytes each, big-endian.
       (should (equal (substring bytes 16 24)
                      (unibyte-string 0 0 (ash width -8) (logand width 255)
                                      0 0 (ash height -8) (logand height 255)))))
      ("jpg"
       (should (string-prefix-p "\377\330\377" bytes))
       (should (string-suffix-p "\377\331" bytes)))
      (_ (ert-fail (list "unexpected image type" file))))))

(ert-deftest package-test-save-frame-writes-an-image ()
  "`s' saves the current frame at the video's size: to the file asked for, in the type its
name asks for, or else to a new file named after the title and the position."
  (trel-test-use-real)
  (let ((trel-video-mpv-frame-directory (make-temp-file "package-test-frames-" t)))
    (unwind-protect
        (trel-test-with-player b package-test-source
          (package-test-frames-at-least 1)
          (should (eq (key-binding "s") #'trel-video-mpv-save-frame))
          (dolist (ext '("png" "jpg"))
            (let ((file (expand-file-name (concat "asked." ext) trel-video-mpv-frame-directory)))
              (should (equal (trel-video-mpv-save-frame file) file))
              (package-test-check-image file 320 240)))
          ;; Paused, two frames in a row have the same position but not the same file.
          (trel-video-mpv-toggle-pause)
          (let ((one (trel-video-mpv-save-frame))
                (two (trel-video-mpv-save-frame)))
            (should (string-match-p "/lavfi-testsrc2-size-320x240-rate-30-at-0m[0-9.]+s\\.png\\'"
                                    one))
            (should (equal two (concat (file-name-sans-extension one) "-1.png")))
            (package-test-check-image one 320 240)
            (package-test-check-image two 320 240)))
      (delete-directory trel-video-mpv-frame-directory t))))

(ert-deftest package-test-window-path-needs-a-window-system ()
  "Without a frame of X or Windows for libmpv's window, the window path asked for, or
chosen by default, gives way to images."
  (pcase-dolist (`(,asked . ,got) '((window . ring) (auto . ring) (ppm . ppm)))
    (let ((trel-video-mpv-frame-path asked))
      (should (eq (trel-video-mpv--choose-path) got)))))

(ert-deftest package-test-max-size-is-the-modules ()
  "The package's largest frame side is the one the module takes, no more and no less."
  (trel-test-use-real)
  (let ((dir (make-temp-file "trel-max-size-" t))
        (p (trel-video-mpv--native-create)))
    (unwind-protect
        (let ((prefix (expand-file-name "ring" dir)))
          ;; One pixel high, so that a frame at the limit would still be small.
          (should-not (trel-video-mpv--native-async-start
                       p prefix (1+ trel-video-mpv--max-size) 1))
          (should (eq t (trel-video-mpv--native-async-start p prefix trel-video-mpv--max-size 1)))
          (should-not (trel-video-mpv--native-async-resize p 1 (1+ trel-video-mpv--max-size)))
          (should (eq t (trel-video-mpv--native-async-resize p 1 trel-video-mpv--max-size))))
      (trel-video-mpv--native-destroy p)
      (delete-directory dir t))))

(ert-deftest package-test-check-reports-error-pairs-only ()
  "What a primitive answers is reported only when it is an error pair."
  (dolist (row '((0 t nil) (t t nil) (nil t nil) ("text" t nil)
                 ((-4 . "no such thing") nil "seek: no such thing")))
    (ert-info ((format "%S" (car row)) :prefix "answer: ")
      (let (reported)
        (should (eq (trel-video-mpv--check (car row)
                                           (lambda (&rest args)
                                             (setq reported (apply #'format args)))
                                           "seek")
                    (nth 1 row)))
        (should (equal reported (nth 2 row))))))
  (should-error (trel-video-mpv--check '(-1 . "refused") #'error "set") :type 'error)
  (should-error (trel-video-mpv--check '(-1 . "refused") #'user-error "save") :type 'user-error))

(ert-deftest package-test-fit ()
  "Pictures keep their proportions inside the window and the module's limits."
  (dolist (c '(((320 . 240) (800 . 600) (800 . 600))
               ((1920 . 1080) (800 . 600) (800 . 450))
               ((1080 . 1920) (800 . 600) (338 . 600))
               ((100 . 100) (10000 . 10000) (8192 . 8192))
               ((640 . 480) (0 . 0) (1 . 1))))
    (ert-info ((format "%S" c) :prefix "row: ")
      (should (equal (trel-video-mpv--fit (nth 0 c) (nth 1 c)) (nth 2 c))))))

(ert-deftest package-test-play-reads-the-dired-entry ()
  "In Dired the file at point is the one to play."
  (let ((dir (make-temp-file "package-test-dired-" t)))
    (unwind-protect
        (let ((file (expand-file-name "clip.mkv" dir)))
          (write-region "" nil file)
          (with-current-buffer (dired-noselect dir)
            (unwind-protect
                (progn
                  (dired-goto-file file)
                  (should (equal (trel-video-mpv--read-source) file)))
              (kill-buffer))))
      (delete-directory dir t))))

(ert-deftest package-test-builds-the-module ()
  "A missing module is built with CMake from the source tree and then found."
  (let* ((build (make-temp-file "package-test-build-" t))
         (trel-video-mpv-module-file nil)
         (trel-video-mpv-build-directory build)
         ;; The compiler must not run under the sanitizer runtime the tests may preload.
         (process-environment (seq-remove (lambda (e) (string-prefix-p "LD_PRELOAD=" e))
                                          process-environment)))
    (unwind-protect
        (progn
          (should (equal (trel-video-mpv--source-directory)
                         (file-name-as-directory trel-test-source-dir)))
          (should (trel-video-mpv-build-module t))
          (should (equal (trel-video-mpv--find-module)
                         (expand-file-name (trel-video-mpv--module-name) build))))
      (delete-directory build t))))

(provide 'package-test)
;;; package-test.el ends here
