;;; trel-video-mpv-thumbnails-test.el --- the pictures of a video, on the real libmpv  -*- lexical-binding: t; -*-

;; The fixture has a keyframe every 5 seconds only, so most pictures cannot be had by the quick
;; keyframe seek and are sought exactly: each picture must still be the frame at its own time.

(require 'package-helpers)
(require 'trel-video-mpv-thumbnails)

(defconst thumbnails-test-count 6)

(defun thumbnails-test-video ()
  "Return a 10 s video with a keyframe every 5 s."
  (pkg-video "sparse-keys.mkv" 10 "-c:v" "libx264" "-preset" "ultrafast" "-g" "125"
                "-keyint_min" "125" "-sc_threshold" "0"))

(defun thumbnails-test-sheet (b)
  "Return the sheet of buffer B."
  (buffer-local-value 'trel-video-mpv-thumbnails--current b))

(defun thumbnails-test-wait-done (b)
  "Wait until the sheet of B has made its pictures."
  (should (trel-test-wait-until
           (lambda () (memq (trel-video-mpv-thumbnails--sheet-state (thumbnails-test-sheet b))
                            '(done failed)))
           60))
  (should (eq (trel-video-mpv-thumbnails--sheet-state (thumbnails-test-sheet b)) 'done)))

(defun thumbnails-test-shown (b)
  "Return the images shown in buffer B, in buffer order, as (INDEX . IMAGE)."
  (with-current-buffer b
    (let ((pos (point-min)) (shown nil))
      (while (setq pos (text-property-any pos (point-max) 'trel-video-mpv-picture-image t))
        (let ((display (get-text-property pos 'display)))
          (when (eq (car-safe display) 'image)
            (push (cons (get-text-property pos 'trel-video-mpv-picture) display) shown)))
        (setq pos (1+ pos)))
      (nreverse shown))))

(defun thumbnails-test-frame-of (file seconds size)
  "Return the frame of FILE at SECONDS as TIFF bytes of SIZE, made by a player of its own.
That player starts at SECONDS rather than seeking there."
  (let ((p (trel-video-mpv--native-create `(("ao" . "null") ("pause" . "yes") ("hwdec" . "no")
                                            ("start" . ,(number-to-string seconds))))))
    (unwind-protect
        (progn
          (trel-video-mpv--native-command p (list "loadfile" file))
          (should (trel-test-wait-until
                   (lambda ()
                     ;; A frame not rendered holds the start back for a fifth of a second.
                     (when (trel-video-mpv--native-frame-ready-p p)
                       (trel-video-mpv--native-render-ppm p 16 16))
                     (seq-find (lambda (e) (eq (plist-get e :event) 'playback-restart))
                               (trel-video-mpv--native-poll-events p)))))
          (trel-video-mpv--native-render-tiff p (car size) (cdr size)))
      (trel-video-mpv--native-destroy p))))

(defun thumbnails-test-record-puts (log)
  "Return a function that pushes onto the symbol LOG what each picture put in place shows.
Each entry is (INDEX TIME SHOWN HEADER): the picture's index and time, how many pictures
are then shown, and the header line."
  (lambda (sheet image)
    (unless (eq image 'failed)
      (let ((i (trel-video-mpv-thumbnails--sheet-next sheet)))
        (push (list i (aref (trel-video-mpv-thumbnails--sheet-times sheet) i)
                    (length (thumbnails-test-shown (current-buffer)))
                    (trel-video-mpv-thumbnails--header-line))
              (symbol-value log))))))

(defvar thumbnails-test-puts nil)

(defvar thumbnails-test-states nil
  "The state of the sheet after each picture, latest first.")

(defun thumbnails-test-record-state (sheet)
  "Push the state SHEET is in after a picture onto `thumbnails-test-states'."
  (push (trel-video-mpv-thumbnails--sheet-state sheet) thumbnails-test-states))

(ert-deftest trel-video-mpv-thumbnails-test-sheet-of-a-playing-video ()
  "The sheet shows its pictures, one per part of the video and each the frame at its time,
while the player plays on: first each at the keyframe before its time, then, one by one, the
exact frame in place of those whose keyframe is far from it. RET and mouse-1 on a picture
seek the player to its time; the hidden player is closed at the end."
  (trel-test-use-real)
  (let ((file (thumbnails-test-video))
        (record (thumbnails-test-record-puts 'thumbnails-test-puts)))
    (setq thumbnails-test-puts nil
          thumbnails-test-states nil)
    (advice-add 'trel-video-mpv-thumbnails--put :after record)
    (advice-add 'trel-video-mpv-thumbnails--next :after #'thumbnails-test-record-state)
    (pkg-with-player player file '(("cache" . "yes") ("loop-file" . "inf"))
      (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 0.2))))
      ;; c in the player buffer, with the count as prefix argument.
      (let ((b (save-window-excursion
                 (let ((current-prefix-arg thumbnails-test-count))
                   (call-interactively (key-binding "C")))))
            (frames (trel-video-mpv-frames-shown player)))
        (unwind-protect
            (let* ((sheet (thumbnails-test-sheet b))
                   (handle (trel-video-mpv-thumbnails--sheet-handle sheet)))
              (should (eq (trel-video-mpv-thumbnails--sheet-player sheet) player))
              (should (equal (trel-video-mpv-thumbnails--sheet-source sheet) file))
              ;; The hidden player wakes Emacs through a pipe, which goes with it.
              (let ((wake (trel-video-mpv-thumbnails--sheet-wake sheet)))
                (should (process-live-p wake))
                (thumbnails-test-wait-done b)
                (should-not (process-live-p wake))
                (should-not (get-buffer trel-video-mpv-thumbnails--wake-buffer)))
              ;; The pictures came one by one, and the header line counted them. Every part's
              ;; time is more than a quarter part from the keyframes at 0 and 5 s: each picture
              ;; was first that keyframe's, then its exact frame.
              (let ((puts (reverse thumbnails-test-puts))
                    (n thumbnails-test-count))
                (should (= (length puts) (* 2 n)))
                (dotimes (k n)
                  (ert-info ((format "keyframe picture %d: %S" k (nth k puts)))
                    (pcase-let ((`(,i ,time ,shown ,header) (nth k puts)))
                      (should (= i k))
                      (should (memql time '(0.0 5.0)))
                      (should (= shown (1+ k)))
                      (should (string-match-p (format "making pictures: %d of %d" (1+ k) n)
                                              header)))))
                (dotimes (k n)
                  (ert-info ((format "exact picture %d: %S" k (nth (+ n k) puts)))
                    (pcase-let ((`(,i ,time ,shown ,header) (nth (+ n k) puts)))
                      (should (= i k))
                      (should-not (memql time '(0.0 5.0)))
                      (should (= shown n))
                      (should (string-match-p (format "%d pictures; seeking the exact frames: %d to go"
                                                      n (- n k))
                                              header)))))
                ;; The keyframe pass goes straight on; the exact pass rests after each picture,
                ;; for the video plays.
                (should (equal (reverse thumbnails-test-states)
                               (append (make-list n 'seeking) (make-list (1- n) 'resting)
                                       '(done)))))
              (should (string-match-p (format "%d pictures" thumbnails-test-count)
                                      (with-current-buffer b
                                        (trel-video-mpv-thumbnails--header-line))))
              ;; The player played on all along.
              (should-not (trel-video-mpv-get "pause" 'bool))
              (should (> (trel-video-mpv-frames-shown player) frames))
              ;; The hidden player is closed.
              (should (equal (trel-video-mpv--mpv-command handle '("stop"))
                             '(-3 . "uninitialized")))
              (should-not (pkg-stray-handles))
              (let* ((shown (thumbnails-test-shown b))
                     (times (trel-video-mpv-thumbnails--sheet-times sheet))
                     (size (trel-video-mpv-thumbnails--sheet-size sheet)))
                (should (equal size '(192 . 144)))
                (should (equal (mapcar #'car shown) (number-sequence 0 (1- thumbnails-test-count))))
                ;; One picture in the middle of each sixth, at most a frame away.
                (dotimes (i thumbnails-test-count)
                  (ert-info ((format "picture %d at %s" i (aref times i)))
                    (should (pkg-near (aref times i) (/ (* 10.0 (+ i 0.5)) thumbnails-test-count)
                                         0.041))
                    (let ((data (plist-get (cdr (cdr (nth i shown))) :data)))
                      (should (= (length data) (+ 128 (* 3 192 144))))
                      ;; Compared by digest: a failure prints two lines, not two pictures.
                      (should (equal (md5 data)
                                     (md5 (thumbnails-test-frame-of file (aref times i) size)))))))
                (should (= (length (delete-dups (mapcar (lambda (s) (plist-get (cddr s) :data))
                                                        shown)))
                           thumbnails-test-count))
                ;; RET on the fifth picture, a click on the second.
                (with-current-buffer b
                  (goto-char (point-min))
                  (trel-video-mpv-thumbnails-next 4)
                  (should (eq (trel-video-mpv-thumbnails-play) player)))
                (pkg-prop "time-pos" 'float
                                      (lambda (v) (and v (>= v (aref times 4))
                                                       (< v (+ 0.5 (aref times 4))))))
                (with-current-buffer b
                  (let ((w (display-buffer b '(nil (inhibit-same-window . t)))))
                    (trel-video-mpv-thumbnails-mouse-play
                     (pkg-click w (trel-video-mpv-thumbnails--place 1)))))
                (pkg-prop "time-pos" 'float
                                      (lambda (v) (and v (>= v (aref times 1))
                                                       (< v (+ 0.5 (aref times 1))))))))
          (advice-remove 'trel-video-mpv-thumbnails--put record)
          (advice-remove 'trel-video-mpv-thumbnails--next #'thumbnails-test-record-state)
          (kill-buffer b))))))

(ert-deftest trel-video-mpv-thumbnails-test-from-dired ()
  "In Dired the sheet is of the file at point; RET on a picture plays the file from its time
in a new player, and a second RET seeks that player."
  (trel-test-use-real)
  (let* ((file (thumbnails-test-video))
         (dired (dired-noselect pkg-dir))
         (trel-video-mpv-options '(("ao" . "null") ("pause" . "yes")))
         (b nil) (player nil))
    (unwind-protect
        (progn
          (with-current-buffer dired
            (dired-goto-file file)
            (setq b (save-window-excursion
                      (let ((current-prefix-arg 4))
                        (call-interactively #'trel-video-mpv-thumbnails)))))
          (should (equal (trel-video-mpv-thumbnails--sheet-source (thumbnails-test-sheet b)) file))
          (thumbnails-test-wait-done b)
          (should (= (length (thumbnails-test-shown b)) 4))
          (let ((times (trel-video-mpv-thumbnails--sheet-times (thumbnails-test-sheet b))))
            (with-current-buffer b
              (goto-char (trel-video-mpv-thumbnails--place 2))
              (setq player (trel-video-mpv-thumbnails-play)))
            (should (buffer-live-p player))
            (with-current-buffer player
              (pkg-prop "time-pos" 'float (lambda (v) (pkg-near v (aref times 2))))
              ;; Files loaded later in this player start at their beginning.
              (pkg-prop "start" 'string (lambda (v) (equal v "none"))))
            (with-current-buffer b
              (goto-char (trel-video-mpv-thumbnails--place 0 t))
              (should (eq (trel-video-mpv-thumbnails-play) player)))
            (with-current-buffer player
              (pkg-prop "time-pos" 'float
                                    (lambda (v) (pkg-near v (aref times 0)))))))
      (when (buffer-live-p b) (kill-buffer b))
      (when (buffer-live-p player) (kill-buffer player))
      (kill-buffer dired))))

(ert-deftest trel-video-mpv-thumbnails-test-oversized-video ()
  "The sheet of a video far larger than a screen makes every picture, each from a frame that
libmpv has scaled down to `trel-video-mpv-max-video-size' first."
  (trel-test-use-real)
  (let* ((file (pkg-file "oversized.mkv"))
         (sizes nil)
         (note (lambda (sheet)
                 (let ((params (trel-video-mpv--mpv-get
                                (trel-video-mpv-thumbnails--sheet-handle sheet)
                                "video-out-params")))
                   (push (cons (cdr (assoc "w" params)) (cdr (assoc "h" params))) sizes)))))
    (advice-add 'trel-video-mpv-thumbnails--take :before note)
    (unwind-protect
        (let ((b (save-window-excursion (trel-video-mpv-thumbnails file nil 4))))
          (unwind-protect
              (let ((sheet (thumbnails-test-sheet b)))
                (thumbnails-test-wait-done b)
                (should (equal (trel-video-mpv-thumbnails--sheet-size sheet) '(192 . 64)))
                (should (equal (mapcar #'car (thumbnails-test-shown b)) '(0 1 2 3)))
                (dolist (shown (thumbnails-test-shown b))
                  (should (= (length (plist-get (cddr shown) :data)) (+ 128 (* 3 192 64)))))
                (should sizes)
                (should (equal (delete-dups sizes) '((4096 . 1364))))
                (should-not (pkg-stray-handles)))
            (kill-buffer b)))
      (advice-remove 'trel-video-mpv-thumbnails--take note))))

(ert-deftest trel-video-mpv-thumbnails-test-kill-while-making ()
  "Killing the sheet while it is being made closes its hidden player and stops its timer."
  (trel-test-use-real)
  (let* ((file (thumbnails-test-video))
         (b (save-window-excursion (trel-video-mpv-thumbnails file nil 50)))
         (sheet (thumbnails-test-sheet b))
         (handle (trel-video-mpv-thumbnails--sheet-handle sheet)))
    (should (trel-test-wait-until (lambda () (thumbnails-test-shown b))))
    (kill-buffer b)
    (should-not (trel-video-mpv-thumbnails--sheet-handle sheet))
    (should-not (trel-video-mpv-thumbnails--sheet-wake sheet))
    (should-not (get-buffer trel-video-mpv-thumbnails--wake-buffer))
    (should (equal (trel-video-mpv--mpv-command handle '("stop")) '(-3 . "uninitialized")))
    (should-not (pkg-stray-handles))
    (should-not (trel-video-mpv-thumbnails--sheet-timer sheet))))

(ert-deftest trel-video-mpv-thumbnails-test-refusals ()
  "A file libmpv cannot play, or one without video, stops the sheet with the reason and closes
its hidden player; a missing file is refused at once."
  (trel-test-use-real)
  (pkg-ffmpeg "-f" "lavfi" "-i" "sine=frequency=440:duration=2" "sound.mka")
  (pcase-dolist (`(,file ,why)
                 `((,(pkg-write "not-a-video.mkv" "just text\n")
                    "not-a-video.mkv cannot be played")
                   (,(pkg-file "sound.mka") "sound.mka has no pictures: it has no video")
                   (,(pkg-file "missing.mkv") nil)))
    (ert-info (file :prefix "file: ")
      (if (null why)
          (should-error (trel-video-mpv-thumbnails file) :type 'user-error)
        (let ((b (save-window-excursion (trel-video-mpv-thumbnails file))))
          (unwind-protect
              (progn
                (should (trel-test-wait-until
                         (lambda () (eq (trel-video-mpv-thumbnails--sheet-state
                                         (thumbnails-test-sheet b))
                                        'failed))))
                (should (string-match-p why (with-current-buffer b
                                              (trel-video-mpv-thumbnails--header-line))))
                (should-not (pkg-stray-handles)))
            (kill-buffer b)))))))

(ert-deftest trel-video-mpv-thumbnails-test-labels-tell-close-pictures-apart ()
  "A picture that shares its second with a neighbour is labelled in tenths, others in seconds."
  (let ((sheet (trel-video-mpv-thumbnails--make :times (vector 0.0 0.8 1.7 2.5 10.0 75.0))))
    (should (equal (mapcar (lambda (i) (trel-video-mpv-thumbnails--label sheet i))
                           (number-sequence 0 5))
                   '("0:00.0" "0:00.8" "0:01" "0:02" "0:10" "1:15")))))

(provide 'trel-video-mpv-thumbnails-test)
;;; trel-video-mpv-thumbnails-test.el ends here
