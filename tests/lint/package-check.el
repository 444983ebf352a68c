;;; package-check.el --- byte-compile the package strictly and run checkdoc on it  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l package-check.el LISP-DIR OUTPUT-DIR
;; Compiles every LISP-DIR/*.el into OUTPUT-DIR with warnings as errors (the source tree stays
;; free of .elc files that could shadow newer sources) and fails on any checkdoc complaint.

(require 'bytecomp)
(require 'checkdoc)

(let* ((lisp-dir (file-name-as-directory (expand-file-name (pop command-line-args-left))))
       (out-dir (file-name-as-directory (expand-file-name (pop command-line-args-left))))
       (files (directory-files lisp-dir t "\\.el\\'"))
       (failures 0)
       (complaints nil))
  (make-directory out-dir t)
  (push lisp-dir load-path)
  (setq byte-compile-error-on-warn t
        byte-compile-dest-file-function
        (lambda (f) (concat out-dir (file-name-nondirectory f) "c")))
  (advice-add 'checkdoc-error :override
              (lambda (point msg)
                (push (format "%s:%d: %s" (file-name-nondirectory (buffer-file-name))
                              (line-number-at-pos (or point (point-min))) msg)
                      complaints)))
  (dolist (f files)
    (message "byte-compiling %s" (file-name-nondirectory f))
    (unless (byte-compile-file f)
      (setq failures (1+ failures)))
    (message "checkdoc %s" (file-name-nondirectory f))
    (setq complaints nil)
    (checkdoc-file f)
    (dolist (c (reverse complaints))
      (message "checkdoc: %s" c)
      (setq failures (1+ failures))))
  (message "%d file(s), %d failure(s)" (length files) failures)
  (kill-emacs (if (zerop failures) 0 1)))

;;; package-check.el ends here
