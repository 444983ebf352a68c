;;; bundle.el --- what a package of trel-video-mpv holds, read from its sources  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l scripts/bundle.el SOURCE-DIR COMMAND [DIR]
;;   version      print the version, from the Version header of the main file
;;   describe DIR write DIR/trel-video-mpv-pkg.el, package.el's description of the package
;;   autoloads DIR write DIR/trel-video-mpv-autoloads.el for the Lisp files in DIR, as package.el
;;                does when it installs a package
;;   files DIR    copy into DIR the files that the MELPA recipe (recipes/trel-video-mpv) names,
;;                laid out as MELPA lays them out: a file pattern's files at the top, a
;;                directory as itself
;; The main file's headers are the one place the version, the summary and the requirements are
;; written; the recipe is the one place the package's files are listed.

(require 'package)

(defconst bundle-name "trel-video-mpv")

(defun bundle-description (source)
  "The package description that the main file of SOURCE declares."
  (with-temp-buffer
    (insert-file-contents (expand-file-name (concat "lisp/" bundle-name ".el") source))
    (package-buffer-info)))

(defun bundle-recipe-files (source)
  "The :files of the MELPA recipe in SOURCE."
  (let ((recipe (with-temp-buffer
                  (insert-file-contents (expand-file-name (concat "recipes/" bundle-name) source))
                  (read (current-buffer)))))
    (unless (eq (car recipe) (intern bundle-name))
      (error "The recipe is not for %s: %S" bundle-name (car recipe)))
    (or (plist-get (cdr recipe) :files) (error "The recipe names no :files"))))

(defun bundle-copy-files (source dir)
  "Copy the files of the recipe in SOURCE into DIR."
  (make-directory dir t)
  (dolist (pattern (bundle-recipe-files source))
    ;; Plain patterns only: MELPA's other :files entries (:exclude, (DIR PATTERN...)) would
    ;; need its rules.
    (unless (stringp pattern)
      (error "The recipe's :files entry %S is not a plain pattern" pattern))
    (let ((matches (let ((default-directory (file-name-as-directory source)))
                     (file-expand-wildcards pattern))))
      (unless matches
        (error "The recipe's %S matches no file" pattern))
      (dolist (match matches)
        (let ((from (expand-file-name match source))
              (to (expand-file-name (file-name-nondirectory (directory-file-name match)) dir)))
          (if (file-directory-p from)
              (copy-directory from to nil t t)
            (copy-file from to t t)))))))

(let* ((source (file-name-as-directory (expand-file-name (pop command-line-args-left))))
       (command (pop command-line-args-left))
       (dir (pop command-line-args-left)))
  (pcase command
    ("version"
     (princ (package-version-join (package-desc-version (bundle-description source)))))
    ("describe"
     (make-directory dir t)
     (let ((file (expand-file-name (concat bundle-name "-pkg.el") dir)))
       (package-generate-description-file (bundle-description source) file)
       ;; Emacs 30 warns about a file without the lexical-binding cookie when it compiles a
       ;; package, even one it does not compile.
       (with-temp-file file
         (insert-file-contents file)
         (when (re-search-forward "-\\*- no-byte-compile: t -\\*-" (line-end-position) t)
           (replace-match "-*- no-byte-compile: t; lexical-binding: t -*-" t t)))))
    ("autoloads" (package-generate-autoloads bundle-name dir))
    ("files" (bundle-copy-files source dir))
    (_ (error "Unknown command %S" command))))

;;; bundle.el ends here
