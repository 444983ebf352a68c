;;; package-lint-check.el --- run package-lint on the package  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l package-lint-check.el LISP-DIR
;; Lints every LISP-DIR/*.el with package-lint as Debian's elpa-package-lint installs it, the
;; other files as parts of the package whose main file is trel-video-mpv.el, and fails on any
;; error or warning.

(require 'cl-lib)
(require 'seq)

(defvar package-lint-main-file)
(declare-function package-lint-batch-and-exit "package-lint" ())

(let* ((lisp-dir (file-name-as-directory (expand-file-name (pop command-line-args-left))))
       (main (expand-file-name "trel-video-mpv.el" lisp-dir))
       ;; Debian compiles its Emacs packages for the Emacs it has installed (its compiled files
       ;; load in a later Emacs too) and keeps their sources for any other.
       (sources (or (file-expand-wildcards "/usr/share/emacs/site-lisp/elpa/package-lint-*")
                    (file-expand-wildcards "/usr/share/emacs/site-lisp/elpa-src/package-lint-*"))))
  (unless sources
    (message "package-lint is not installed (Debian: elpa-package-lint)")
    (kill-emacs 1))
  (push (car (last sources)) load-path)
  (require 'package-lint)
  (message "package-lint %s" (file-name-nondirectory (car (last sources))))
  ;; Debian 12's package-lint (0.16) predates Emacs 28 and calls any requirement of it
  ;; "uninstallable in all released Emacs versions". The Emacs running this has been released,
  ;; so a requirement it meets is not checked for that.
  (when (fboundp 'package-lint--check-emacs-version)
    (advice-add 'package-lint--check-emacs-version :filter-args
                (lambda (args)
                  (list (seq-remove (lambda (dep)
                                      (and (eq (car dep) 'emacs)
                                           (version-list-<= (cadr dep)
                                                            (version-to-list emacs-version))))
                                    (car args))))))
  ;; One warning is reviewed and kept: Org's link type is registered once Org is loaded, from
  ;; the package's autoloads, so that a link in a notes file plays before any video has been
  ;; played in the session; `with-eval-after-load' is how packages do that (Org's own manual
  ;; offers nothing else). Only that form, in the main file, is let through.
  (advice-add 'package-lint--check-eval-after-load :around
              (lambda (check &rest args)
                (cl-letf* ((report (symbol-function 'package-lint--error-at-point))
                           ((symbol-function 'package-lint--error-at-point)
                            (lambda (&rest problem)
                              (unless (and (equal (file-name-nondirectory
                                                   (or buffer-file-name ""))
                                                  "trel-video-mpv.el")
                                           (save-excursion
                                             (beginning-of-line)
                                             (looking-at-p "(with-eval-after-load 'org$")))
                                (apply report problem)))))
                  (apply check args))))
  (setq package-lint-main-file main)
  (let ((files (directory-files lisp-dir t "\\.el\\'")))
    (message "linting %s" (mapconcat #'file-name-nondirectory files " "))
    (setq command-line-args-left files)
    (package-lint-batch-and-exit)))

;;; package-lint-check.el ends here
