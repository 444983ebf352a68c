;;; package-helpers.el --- the package, loaded from the source tree for its suites  -*- lexical-binding: t; -*-

;; Every suite of the package loads it from this source tree with the module under test, and
;; plays its sources silently.

(require 'trel-helpers)

(defvar trel-video-mpv-module-file)
(setq trel-video-mpv-module-file trel-test-module)
(setq load-prefer-newer t)
(add-to-list 'load-path (expand-file-name "lisp" trel-test-source-dir))
(require 'trel-video-mpv)

(defmacro trel-test-with-player (buffer source &rest body)
  "Play SOURCE silently in BUFFER, run BODY in it, then kill it."
  (declare (indent 2))
  `(let* ((trel-video-mpv-options (cons '("ao" . "null") trel-video-mpv-options))
          (,buffer (trel-video-mpv-play ,source)))
     (unwind-protect
         (with-current-buffer ,buffer ,@body)
       (when (buffer-live-p ,buffer)
         (kill-buffer ,buffer)))))

(provide 'package-helpers)
;;; package-helpers.el ends here
