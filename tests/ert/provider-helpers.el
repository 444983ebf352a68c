;;; provider-helpers.el --- helpers of the graphics-host provider suites  -*- lexical-binding: t; -*-

;; The provider suites drive the module through the stand-in ovix host (tests/host), a second
;; module whose functions are named ovix-test-*.

(require 'trel-helpers)

(defconst ptest-host-module (getenv "TREL_TEST_HOST"))

(defvar ptest-tokens nil
  "Every token this process was handed, newest first; `spent' for one spent without a pair.")

(defun ptest-load-host ()
  "Load the stand-in host once and register the provider type with it."
  (unless (fboundp 'ovix-test-make-api)
    (module-load ptest-host-module))
  (should (eq t (trel-video-mpv--native-register-ovix (ovix-test-make-api 3 88 t)))))

(defun ptest-create-ovix (&optional options)
  "Create a waiting player with OPTIONS; answer (PLAYER . TOKEN) and remember the token."
  (let ((pair (trel-video-mpv--native-create-ovix options)))
    (when pair
      (push (cdr pair) ptest-tokens))
    pair))

(defun ptest-host-stat (host key)
  (plist-get (ovix-test-host-stats host) key))

(defun ptest-chain-stat (chain key)
  (plist-get (ovix-test-swap-chain-stats chain) key))

(defmacro ptest-with-players (binding &rest body)
  "Bind (VAR N) to a list of N waiting players (pairs); destroy them all when BODY ends."
  (declare (indent 1))
  (let ((var (car binding)))
    `(let ((,var (cl-loop repeat ,(cadr binding) collect (ptest-create-ovix))))
       (unwind-protect (progn ,@body)
         (dolist (pair ,var)
           (when pair (trel-video-mpv--native-destroy (car pair))))))))

(provide 'provider-helpers)
;;; provider-helpers.el ends here
