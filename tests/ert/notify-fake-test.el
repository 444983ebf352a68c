;;; notify-fake-test.el --- wake-ups and holding against the fake libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; The fake offers the 20 entry points only: no wake-up callback and no property observation.
;; It announces frames on demand, so holding can be shown frame by frame.

(require 'async-helpers)

(defvar notify-fake-bytes 0)
(defvar notify-fake-text "" "What the pipe has delivered.")

(defun notify-fake-pipe ()
  (setq notify-fake-bytes 0 notify-fake-text "")
  (make-pipe-process :name "notify-fake" :noquery t :coding 'binary :buffer nil
                     :sentinel #'ignore
                     :filter (lambda (_proc text)
                               (setq notify-fake-bytes (+ notify-fake-bytes (length text))
                                     notify-fake-text (concat notify-fake-text text)))))

(defun notify-fake-bytes-after (proc seconds)
  "Bytes PROC delivers within SECONDS."
  (let ((before notify-fake-bytes) (deadline (+ (float-time) seconds)))
    (while (< (float-time) deadline)
      (accept-process-output proc 0.02))
    (- notify-fake-bytes before)))

(ert-deftest notify-fake-frames-only-without-the-callback ()
  "A libmpv without the wake-up callback still loads; frames wake Lisp, events do not, and
observing is skipped.  Without a pipeline, frame-ready-p arms the next byte."
  (trel-test-use-fake)
  (let ((p (trel-video-mpv--native-create))
        (pipe (notify-fake-pipe)))
    (unwind-protect
        (progn
          (should (eq 'frames (trel-video-mpv--native-notify p pipe '("pause"))))
          ;; The byte of the wiring itself, for events that came before; then one for a frame.
          (should (= 1 (notify-fake-bytes-after pipe 0.2)))
          (should (fake-mpv-fire-update p 1 t))
          (should (= 1 (notify-fake-bytes-after pipe 0.2)))
          (should (equal notify-fake-text "ef"))
          ;; Not armed again by a frame-ready-p: one byte stays outstanding.
          (should (fake-mpv-fire-update p 2 t))
          (should (= 0 (notify-fake-bytes-after pipe 0.2)))
          (trel-video-mpv--native-frame-ready-p p)
          (should (fake-mpv-fire-update p 3 t))
          (should (= 1 (notify-fake-bytes-after pipe 0.3)))
          (fake-mpv-push-event 8) ; file-loaded
          (trel-video-mpv--native-frame-ready-p p)
          (should (= 0 (notify-fake-bytes-after pipe 0.2))))
      (trel-video-mpv--native-destroy p)
      (delete-process pipe))))

(ert-deftest notify-fake-names-not-all-strings-wire-nothing ()
  "OBSERVE other than a proper list of strings answers nil, signals nothing and leaves the
player unwired, so that a right list can still wire it; every name of a long list is checked."
  (trel-test-use-fake)
  (let ((circular (list "pause" "speed")))
    (setcdr (cdr circular) circular)
    (dolist (observe `(("pause" 7) "pause" ("pause" . "speed") ,circular ("pa\0use")
                       ,(append (make-list 70 "pause") '(7))))
      (ert-info ((format "%S" (if (eq observe circular) "a circular list" observe))
                 :prefix "OBSERVE: ")
        (let ((p (trel-video-mpv--native-create))
              (pipe (notify-fake-pipe)))
          (unwind-protect
              (progn
                (should-not (trel-video-mpv--native-notify p pipe observe))
                (should (= 0 (notify-fake-bytes-after pipe 0.2)))
                (should (eq 'frames (trel-video-mpv--native-notify p pipe '("pause"))))
                (should (= 1 (notify-fake-bytes-after pipe 0.2))))
            (trel-video-mpv--native-destroy p)
            (delete-process pipe)))))))

(ert-deftest notify-fake-long-lists-wire ()
  "A list of more than 64 names wires the player as a short one does."
  (trel-test-use-fake)
  (let ((p (trel-video-mpv--native-create))
        (pipe (notify-fake-pipe)))
    (unwind-protect
        (should (eq 'frames (trel-video-mpv--native-notify
                             p pipe (mapcar (lambda (i) (format "user-data/x%d" i))
                                            (number-sequence 1 100)))))
      (trel-video-mpv--native-destroy p)
      (delete-process pipe))))

(ert-deftest notify-fake-hold-frame-by-frame ()
  "Frames announced while held are not rendered; release renders the newest at once; a
resize renders even while held; the ring's byte comes only after a file is written."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (trel-video-mpv--native-create))
          (pipe (notify-fake-pipe)))
      (unwind-protect
          (progn
            (should (eq 'frames (trel-video-mpv--native-notify p pipe)))
            (notify-fake-bytes-after pipe 0.1)
            (should (eq t (trel-video-mpv--native-async-start p (concat dir "f") 8 8)))
            (should (fake-mpv-fire-update p 1 t))
            (should (= 1 (notify-fake-bytes-after pipe 0.5)))
            (should (equal 1 (nth 2 (trel-video-mpv--native-async-take p))))
            (should (eq t (trel-video-mpv--native-async-hold p t)))
            (let ((renders (fake-mpv-count "render")))
              (should (fake-mpv-fire-update p 5 t))
              (should (= 0 (notify-fake-bytes-after pipe 0.3)))
              (should (= renders (fake-mpv-count "render")))
              (should-not (trel-video-mpv--native-async-take p))
              (should (eq t (trel-video-mpv--native-async-resize p 4 4)))
              (should (= 1 (notify-fake-bytes-after pipe 0.5)))
              (should (equal '(4 4) (seq-take (async-test-tiff
                                              (nth 1 (trel-video-mpv--native-async-take p)))
                                             2)))
              (should (= (1+ renders) (fake-mpv-count "render")))
              (should (fake-mpv-fire-update p 2 t))
              (should (= 0 (notify-fake-bytes-after pipe 0.3)))
              (should (= (1+ renders) (fake-mpv-count "render")))
              (should (eq t (trel-video-mpv--native-async-hold p nil)))
              (should (= 1 (notify-fake-bytes-after pipe 0.5)))
              (should (= (+ 2 renders) (fake-mpv-count "render")))
              (should (equal 3 (nth 2 (trel-video-mpv--native-async-take p))))))
        (trel-video-mpv--native-destroy p)
        (delete-process pipe)))))

(provide 'notify-fake-test)
;;; notify-fake-test.el ends here
