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

(defun trel-test-deeply (fn)
  "Call FN 50 Lisp calls below this one and return its value.
Emacs's collector keeps a copy of the C stack, made with memcpy, whenever
the stack is less than 16000 bytes deep.  Under AddressSanitizer, preloaded
into an Emacs that was not built with it, that copy reads the redzones of
the module's instrumented frames (a collection can start inside any funcall
a primitive makes) and is reported as a stack-buffer-underflow: Emacs's own
read of its own stack.  This deep, no copy is made, so every Emacs that the
sanitizer pass runs does its work here."
  (trel-test--down 50 fn))

(defun trel-test--down (n fn)
  "Call FN N Lisp calls further down."
  ;; Not a tail call, so that each level keeps its frame.
  (prog1 (if (> n 0) (trel-test--down (1- n) fn) (funcall fn))
    (setq n nil)))

(defvar trel-test-child-seconds nil
  "Most seconds a child Emacs may run, or nil for no limit.
One that runs longer is ended by timeout(1), and its status tells so.")

(defun trel-test-emacs-command (form &rest args)
  "Return the command of a child Emacs started with ARGS that evaluates FORM.
The child is this Emacs's program, run with -Q --batch, and evaluates FORM
through `trel-test-deeply', then exits with status 0."
  (append (list (expand-file-name invocation-name invocation-directory) "-Q" "--batch")
          args
          (list "-L" (file-name-directory (locate-library "trel-helpers")) "-l" "trel-helpers"
                "--eval" (prin1-to-string `(trel-test-deeply (lambda () ,form (kill-emacs 0)))))))

(defun trel-test-emacs (form &rest args)
  "Evaluate FORM in a child Emacs started with ARGS; return (STATUS STDOUT STDERR).
See `trel-test-emacs-command'.  STATUS is the exit status, or a string
naming the signal that ended the child; with `trel-test-child-seconds',
a child that runs too long is ended and its status tells so."
  (let ((errors (make-temp-file "trel-test-stderr"))
        (command (apply #'trel-test-emacs-command form args)))
    (when trel-test-child-seconds
      (setq command (append (list "timeout" "-k" "5" (number-to-string trel-test-child-seconds))
                            command)))
    (unwind-protect
        (with-temp-buffer
          (let ((status (apply #'call-process (car command) nil (list t errors) nil
                               (cdr command))))
            (list status (buffer-string)
                  (with-temp-buffer
                    (insert-file-contents errors)
                    (buffer-string)))))
      (delete-file errors))))

(defmacro trel-test-showing (text-form &rest body)
  "Run BODY; a failure in it also shows the value of TEXT-FORM, taken then.
For the output of a child process that is still running."
  (declare (indent 1))
  `(condition-case err
       (progn ,@body)
     (ert-test-failed
      (signal (car err) (append (cdr err) (list (list :output ,text-form)))))))

(defun trel-test-child-report (child)
  "Return the text that tells how CHILD, a value of `trel-test-emacs', ended."
  (format "exit status %S\n--- stdout ---\n%s\n--- stderr ---\n%s"
          (nth 0 child) (nth 1 child) (nth 2 child)))

(defmacro trel-test-with-child (var form-and-args &rest body)
  "Run a child Emacs, bind VAR to (STATUS STDOUT STDERR) and run BODY.
FORM-AND-ARGS is a list (FORM ARGS...) for `trel-test-emacs'.  When BODY
fails, the test's report shows what the child printed."
  (declare (indent 2))
  `(let ((,var (apply #'trel-test-emacs ,form-and-args)))
     (ert-info ((trel-test-child-report ,var) :prefix "child Emacs: ")
               ,@body)))

(provide 'trel-helpers)
;;; trel-helpers.el ends here
