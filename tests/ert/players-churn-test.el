;;; players-churn-test.el --- many players made, used and closed both ways  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; A long create/use/close loop against the scripted libmpv, meant above all for the sanitizer
;; builds: half the players are destroyed, half are left to the garbage collector (some with a
;; background pipeline still running), creation fails now and then, and at the end every core and
;; render context must have been released exactly once.

(require 'trel-helpers)

(defun players-churn--use (p i dir)
  "Drive player P, the I-th of the loop, through the primitives; pipelines write under DIR."
  (trel-video-mpv--native-command p '("loadfile" "av://lavfi:testsrc2"))
  (trel-video-mpv--native-set-property p "pause" (cl-oddp i))
  (trel-video-mpv--native-set-property p "speed" 1.25)
  (trel-video-mpv--native-get-property p "fake-nodes")
  (trel-video-mpv--native-get-property p "fake-latin1-metadata")
  (trel-video-mpv--native-get-property p "pause" 'bool)
  (fake-mpv-push-event 6)
  (fake-mpv-push-event 7 4 -13)
  (trel-video-mpv--native-poll-events p)
  (fake-mpv-fire-update p 2 (= 0 (% i 3)))
  (trel-video-mpv--native-frame-ready-p p)
  (when (= 0 (% i 25))
    (trel-video-mpv--native-async-start p (expand-file-name (format "p%d" i) dir) 8 8)
    (fake-mpv-fire-update p 3 'threaded)))

(defun players-churn--run (n dir)
  "Make N players and use each; destroy the even ones, drop the odd ones. Keep none."
  (dotimes (i n)
    (let ((p (trel-video-mpv--native-create '(("ao" . "null") ("hwdec" . "no")))))
      (should (eq (type-of p) 'user-ptr))
      (players-churn--use p i dir)
      (when (cl-evenp i) (trel-video-mpv--native-destroy p)))
    (when (= 0 (% i 20))
      ;; Creations that fail: a refused render context, and a type error in the options.
      (fake-mpv-set "fail-render-create" 1)
      (should-not (trel-video-mpv--native-create))
      (fake-mpv-set "fail-render-create" 0)
      (should-error (trel-video-mpv--native-create '((bad . "1"))) :type 'wrong-type-argument))
    (when (= 0 (% i 50))
      (garbage-collect)))
  nil)

(ert-deftest players-churn-every-core-released-once ()
  "500 players, half destroyed and half collected: every core and render context is released
exactly once, and no ring file is left."
  (garbage-collect)
  (trel-test-use-fake)
  (let ((dir (make-temp-file "players-churn" t)))
    (unwind-protect
        (progn
          (trel-test-in-thread (lambda () (players-churn--run 500 dir)))
          (should (trel-test-wait-until
                   (lambda () (garbage-collect) (= 0 (fake-mpv-count "live-cores")))
                   30))
          (let ((failed-renders 25))
            (should (= (fake-mpv-count "create") (+ 500 (* 2 failed-renders))))
            (should (= (fake-mpv-count "terminate-destroy") (fake-mpv-count "create")))
            (should (= (fake-mpv-count "render-create") (+ 500 (* 2 failed-renders))))
            (should (= (fake-mpv-count "render-free") (+ 500 failed-renders))))
          (should (= 0 (fake-mpv-count "live-render-contexts")))
          (should (= (fake-mpv-count "set-update-callback")
                     (fake-mpv-count "clear-update-callback")))
          (should (= 0 (fake-mpv-count "destroy-unknown-core")))
          (should (= 0 (fake-mpv-count "free-unknown-render-context")))
          (should-not (directory-files dir nil "\\.tif\\'")))
      (delete-directory dir t))))

(provide 'players-churn-test)
;;; players-churn-test.el ends here
