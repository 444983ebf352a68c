;;; loader-helpers.el --- shared by the loader's suites  -*- lexical-binding: t; -*-

;; Every loader suite is a process of its own: the loader keeps the first library it publishes
;; for the rest of the process. CTest sets TREL_VIDEO_MPV_LIBRARY for each of them (Emacs's
;; `setenv' would not reach the C environment the module reads).

(require 'trel-helpers)

(defconst loader-fake-version #x200FA
  "What the fake libmpv answers to mpv_client_api_version: 2.250, a version no libmpv has.")

(defconst loader-module-file (file-name-nondirectory trel-test-module))

(defun loader-maps ()
  "This process's memory map.
Read by cat: `insert-file-contents' stops after the first 16 KiB of a /proc file."
  (with-temp-buffer
    (should (eq 0 (call-process "cat" nil t nil (format "/proc/%d/maps" (emacs-pid)))))
    (buffer-string)))

(defun loader-mapped-p (file)
  "Whether FILE is mapped into this process."
  (string-match-p (concat " " (regexp-quote (file-truename file)) "$") (loader-maps)))

(defun loader-any-libmpv-mapped-p ()
  "Whether any file named like a libmpv is mapped into this process."
  (string-match-p "/libmpv[^/\n]*$" (loader-maps)))

(defun loader-header-version ()
  "The client API version that the installed mpv/client.h declares."
  (with-temp-buffer
    (insert-file-contents "/usr/include/mpv/client.h")
    (re-search-forward
     "^#define MPV_CLIENT_API_VERSION MPV_MAKE_VERSION(\\([0-9]+\\), *\\([0-9]+\\))")
    (logior (ash (string-to-number (match-string 1)) 16) (string-to-number (match-string 2)))))

(defun loader-real-version-p (version)
  "Whether VERSION is the installed libmpv's, not the fake's."
  (and (integerp version) (= (ash version -16) 2) (/= version loader-fake-version)))

(defvar loader--temporary nil "The temporary directory a suite made.")

(defun loader-directory-for-module-path (length)
  "Make a temporary directory in which the module's copy has a path of LENGTH bytes.
Return the directory; `loader-delete-temporary' deletes it."
  (let* ((dir (directory-file-name (file-truename (make-temp-file "trel-loader-" t))))
         (need (- length (string-bytes dir) 1 (string-bytes loader-module-file))))
    ;; Components stay well below the file system's 255-byte limit on a name.
    (setq loader--temporary dir)
    (should (>= need 2))
    (while (> need 0)
      (let ((part (if (> need 201) (min 200 (- need 3)) (1- need))))
        (setq dir (concat dir "/" (make-string part ?d))
              need (- need part 1))))
    (make-directory dir t)
    dir))

(defun loader-load-module-copy (dir)
  "Copy the built module and the fake libmpv into DIR, under their installed names.
Load the copy of the module and return its path; the fake is not loaded."
  (let ((module (concat dir "/" loader-module-file)))
    (copy-file trel-test-module module)
    (copy-file trel-test-fake (concat dir "/libmpv.so.2"))
    (module-load module)
    (should (loader-mapped-p module))
    (should-not (loader-mapped-p trel-test-module))
    module))

(defun loader-delete-temporary ()
  "Delete the temporary directory made by `loader-directory-for-module-path'."
  (when loader--temporary
    (delete-directory loader--temporary t)
    (setq loader--temporary nil)))

(provide 'loader-helpers)
;;; loader-helpers.el ends here
