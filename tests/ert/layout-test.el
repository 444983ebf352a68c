;;; layout-test.el --- the source tree is laid out as the README says  -*- lexical-binding: t; -*-

;; Read from the sources alone: nothing here loads the module.

(require 'trel-helpers)

(defun layout-test-read (file)
  "The text of FILE, relative to the source tree."
  (with-temp-buffer
    (insert-file-contents (expand-file-name file trel-test-source-dir))
    (buffer-string)))

(defun layout-test-primitive-rows ()
  "The README's primitive table as a list of (NAMES . FILES)."
  (let ((readme (layout-test-read "README.md"))
        rows)
    (with-temp-buffer
      (insert readme)
      (goto-char (point-min))
      (re-search-forward "^| primitive | what it does | file |$")
      (forward-line 2)
      (while (looking-at "^| \\(.*\\) | .* | \\(.*\\) |$")
        (let ((names-col (match-string 1))
              (files-col (match-string 2))
              names files (start 0))
          (while (string-match "`\\([a-z-]+\\)[^`]*`" names-col start)
            (push (match-string 1 names-col) names)
            (setq start (match-end 0)))
          (setq start 0)
          (while (string-match "`\\(src/[^`]+\\)`" files-col start)
            (push (match-string 1 files-col) files)
            (setq start (match-end 0)))
          (push (cons (nreverse names) (nreverse files)) rows))
        (forward-line 1)))
    (nreverse rows)))

(ert-deftest layout-test-readme-names-each-primitives-file ()
  "A primitive's Lisp name leads to its file through the README's table."
  (let ((rows (layout-test-primitive-rows))
        (seen 0))
    (should (> (length rows) 0))
    (dolist (row rows)
      (dolist (name (car row))
        (ert-info (name :prefix "primitive: ")
          (setq seen (1+ seen))
          (let ((definition (format "^emacs_value f_%s(" (replace-regexp-in-string "-" "_" name))))
            (should (cl-some (lambda (file)
                               (string-match-p definition (layout-test-read file)))
                             (cdr row)))))))
    ;; The 19 and the nine beside them.
    (should (= seen 28))))

(provide 'layout-test)
;;; layout-test.el ends here
