;;; trel-helpers.el --- shared helpers of the ERT suites  -*- lexical-binding: t; -*-

;; Each suite runs in its own Emacs process (libmpv, once loaded, stays for the process), started
;; by CTest with the paths of the built module and the fake libmpv in the environment.

(require 'ert)
(require 'cl-lib)

(defconst trel-test-module (getenv "TREL_TEST_MODULE"))
(defconst trel-test-fake (getenv "TREL_TEST_FAKE"))
(defconst trel-test-fake-missing-one (getenv "TREL_TEST_FAKE_MISSING_ONE"))
(defconst trel-test-source-dir (getenv "TREL_TEST_SOURCE_DIR"))

(defun trel-test-load-module ()
  "Load the built module once."
  (unless (fboundp 'trel-video-mpv--native-version)
    (module-load trel-test-module)))

(defun trel-test-use-fake ()
  "Load the module, script it against the fake libmpv, and reset the fake."
  (trel-test-load-module)
  (unless (fboundp 'fake-mpv-reset)
    (module-load trel-test-fake))
  (should (trel-video-mpv--native-available-p trel-test-fake))
  (fake-mpv-reset))

(defun trel-test-use-real ()
  "Load the module against the system's libmpv."
  (trel-test-load-module)
  (should (trel-video-mpv--native-available-p)))

(defun trel-test-wait-until (pred &optional seconds)
  "Poll PRED every 10 ms for at most SECONDS (default 20); return its last value."
  (let ((deadline (+ (float-time) (or seconds 20)))
        value)
    (while (and (not (setq value (funcall pred)))
                (< (float-time) deadline))
      (sleep-for 0.01))
    value))

(defun trel-test-in-thread (fn)
  "Call FN on a Lisp thread of its own, wait for it and return its value.
An error in FN is signalled again here. Objects that only FN's stack referred to are
unreachable once this returns: the collector scans the stacks of live threads only, and
conservatively, so a value dropped on the caller's own stack may stay reachable through a
stale slot until the caller returns."
  (thread-last-error t)
  (let* ((result nil)
         (thread (make-thread (lambda () (setq result (funcall fn))) "trel-test")))
    (thread-join thread)
    (let ((err (thread-last-error t)))
      (when err (signal (car err) (cdr err))))
    result))

(provide 'trel-helpers)
;;; trel-helpers.el ends here
