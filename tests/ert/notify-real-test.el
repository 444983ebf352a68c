;;; notify-real-test.el --- wake-ups through a pipe, and holding the ring, with the real libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; A player wired to a pipe process writes a byte when it has events, when an observed property
;; changed, and when a ring file is ready; Lisp then reads instead of polling.  These tests wait
;; only in `accept-process-output' on the pipe, never in a polling loop of their own, so a lost
;; wake-up shows as a time-out.

(require 'async-helpers)

(defconst notify-real-source "av://lavfi:testsrc2=size=320x240:rate=30")

(defvar notify-real-bytes 0 "Bytes the pipe has delivered.")
(defvar notify-real-last nil "The last byte the pipe delivered.")
(defvar notify-real-kinds nil "The bytes the pipe delivered, each once.")

(defun notify-real-pipe ()
  (setq notify-real-bytes 0 notify-real-kinds nil)
  (make-pipe-process :name "notify-test" :noquery t :coding 'binary :buffer nil
                     :sentinel #'ignore
                     :filter (lambda (_proc text)
                               (setq notify-real-bytes (+ notify-real-bytes (length text))
                                     notify-real-last (aref text (1- (length text))))
                               (dolist (c (string-to-list text))
                                 (cl-pushnew c notify-real-kinds)))))

(defun notify-real-wait-byte (proc &optional seconds)
  "Wait for the next byte on PROC for at most SECONDS (default 10); non-nil when one came."
  (let ((before notify-real-bytes)
        (deadline (+ (float-time) (or seconds 10))))
    (while (and (= before notify-real-bytes) (< (float-time) deadline))
      (accept-process-output proc 0.05))
    (> notify-real-bytes before)))

(defun notify-real-drain (proc)
  "Read what PROC has delivered so far."
  (while (accept-process-output proc 0.05)))

(defmacro notify-real-with-player (vars &rest body)
  "Bind (PLAYER PIPE) in VARS to a silent real player and a pipe process; clean up after BODY."
  (declare (indent 1))
  `(let ((,(car vars) (trel-video-mpv--native-create '(("ao" . "null"))))
         (,(cadr vars) (notify-real-pipe)))
     (should ,(car vars))
     (unwind-protect (progn ,@body)
       (trel-video-mpv--native-destroy ,(car vars))
       (delete-process ,(cadr vars)))))

(ert-deftest notify-real-frames-and-events-wake-lisp ()
  "Played through wake-ups alone: the events arrive and the ring's frames are taken, and
with nothing consumed at most one byte of each kind is outstanding."
  (trel-test-use-real)
  (async-test-with-dir dir
    (notify-real-with-player (p pipe)
      (should (eq t (trel-video-mpv--native-notify p pipe '("pause" "volume"))))
      ;; The first byte comes at once, for whatever came before the wiring.
      (should (notify-real-wait-byte pipe))
      (should (eq t (trel-video-mpv--native-async-start p (concat dir "w") 64 48)))
      (should (equal 0 (trel-video-mpv--native-command p (list "loadfile" notify-real-source))))
      (let ((events nil) (takes 0) (deadline (+ (float-time) 30)))
        (while (and (< takes 20) (< (float-time) deadline))
          (should (notify-real-wait-byte pipe))
          (setq events (append events (mapcar (lambda (e) (plist-get e :event))
                                              (trel-video-mpv--native-poll-events p))))
          (while (trel-video-mpv--native-async-take p)
            (setq takes (1+ takes))))
        (should (equal (sort notify-real-kinds #'<) '(?e ?f)))
        (should (>= takes 20))
        (should (memq 'file-loaded events))
        (should (memq 'playback-restart events)))
      ;; Nothing consumed from here on: frames keep coming, bytes do not.
      (notify-real-drain pipe)
      (setq notify-real-bytes 0)
      (let ((deadline (+ (float-time) 1)))
        (while (< (float-time) deadline)
          (accept-process-output pipe 0.05)))
      (should (<= notify-real-bytes 2))
      (should (>= (nth 2 (trel-video-mpv--native-async-take p)) 25)))))

(ert-deftest notify-real-observed-property-wakes ()
  "A change of an observed property wakes Lisp although poll-events lists nothing for it;
one not observed does not."
  (trel-test-use-real)
  (notify-real-with-player (p pipe)
    (should (eq t (trel-video-mpv--native-notify p pipe '("volume"))))
    ;; Observation sends the first value as a change. Read bytes and events away until a
    ;; poll is followed by quiet: a byte read without a poll after it would stay outstanding.
    (while (progn (notify-real-drain pipe)
                  (trel-video-mpv--native-poll-events p)
                  (notify-real-wait-byte pipe 0.5)))
    (should (eq t (trel-video-mpv--native-set-property p "volume" 50)))
    (should (notify-real-wait-byte pipe))
    (should (eq notify-real-last ?e))
    (should (null (trel-video-mpv--native-poll-events p)))
    (notify-real-drain pipe)
    (should (eq t (trel-video-mpv--native-set-property p "speed" 1.5)))
    (should-not (notify-real-wait-byte pipe 0.5))))

(ert-deftest notify-real-refusals ()
  "What notify refuses: no player, a closed player, a second wiring, a process that is not a
pipe (with Emacs's own type error)."
  (trel-test-use-real)
  (let ((pipe (notify-real-pipe)))
    (unwind-protect
        (progn
          (should-error (trel-video-mpv--native-notify nil pipe) :type 'wrong-type-argument)
          (let ((closed (trel-video-mpv--native-create '(("ao" . "null")))))
            (trel-video-mpv--native-destroy closed)
            (should-not (trel-video-mpv--native-notify closed pipe)))
          (notify-real-with-player (p other)
            (should-error (trel-video-mpv--native-notify p "not a process")
                          :type 'wrong-type-argument)
            (should (eq t (trel-video-mpv--native-notify p other)))
            (should-not (trel-video-mpv--native-notify p pipe))
            (should-not (trel-video-mpv--native-notify p other))))
      (delete-process pipe))))

(ert-deftest notify-real-reader-deleted-first ()
  "A pipe deleted while its player plays on: the player's writes fail quietly, and Emacs
lives on (the write must not raise SIGPIPE)."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((p (trel-video-mpv--native-create '(("ao" . "null"))))
          (pipe (notify-real-pipe)))
      (should (eq t (trel-video-mpv--native-notify p pipe)))
      (should (eq t (trel-video-mpv--native-async-start p (concat dir "d") 64 48)))
      (trel-video-mpv--native-command p (list "loadfile" notify-real-source))
      (should (notify-real-wait-byte pipe))
      (delete-process pipe)
      ;; Frames and events go on; each take and poll arms a new byte that cannot be written.
      (let ((n 0))
        (should (trel-test-wait-until
                 (lambda ()
                   (trel-video-mpv--native-poll-events p)
                   (when (trel-video-mpv--native-async-take p) (setq n (1+ n)))
                   (>= n 15)))))
      (trel-video-mpv--native-destroy p))))

(ert-deftest notify-real-hold-stops-rendering-not-playing ()
  "A held ring renders nothing while the video plays on; released, it renders again at once."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((p (trel-video-mpv--native-create '(("ao" . "null")))))
      (should-not (trel-video-mpv--native-async-hold p t)) ; no pipeline yet
      (should (eq t (trel-video-mpv--native-async-start p (concat dir "h") 64 48)))
      (trel-video-mpv--native-command p (list "loadfile" notify-real-source))
      (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
      (should (eq t (trel-video-mpv--native-async-hold p t)))
      ;; A frame already being rendered may still finish.
      (sleep-for 0.2)
      (trel-video-mpv--native-async-take p)
      ;; However slowly the video plays (a sanitizer, a loaded machine), no file comes while it
      ;; moves on by half a second.
      (let ((pos (trel-video-mpv--native-get-property p "time-pos" 'float))
            (taken nil))
        (should (trel-test-wait-until
                 (lambda ()
                   (when (trel-video-mpv--native-async-take p)
                     (setq taken t))
                   (> (trel-video-mpv--native-get-property p "time-pos" 'float) (+ pos 0.5)))
                 30))
        (should-not taken))
      (should (eq t (trel-video-mpv--native-async-hold p nil)))
      (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p)) 5))
      (trel-video-mpv--native-destroy p)
      (should-not (trel-video-mpv--native-async-hold p nil)))))

(provide 'notify-real-test)
;;; notify-real-test.el ends here
