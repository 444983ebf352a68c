;;; trel-video-mpv-native-test.el --- the module found, built and loaded, and its players closed at exit  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-native-test-builds-the-module ()
  "A missing module is built with CMake from the source tree and then found."
  (let* ((build (make-temp-file "package-test-build-" t))
         (trel-video-mpv-module-file nil)
         (trel-video-mpv-build-directory build)
         ;; The compiler must not run under the sanitizer runtime the tests may preload.
         (process-environment (seq-remove (lambda (e) (string-prefix-p "LD_PRELOAD=" e))
                                          process-environment)))
    (unwind-protect
        (progn
          (should (equal (trel-video-mpv--source-directory)
                         (file-name-as-directory trel-test-source-dir)))
          (should (trel-video-mpv-build-module t))
          (should (equal (trel-video-mpv--find-module)
                         (expand-file-name (trel-video-mpv--module-name) build))))
      (delete-directory build t))))


(ert-deftest trel-video-mpv-native-test-build-buffer-has-no-colour-codes ()
  "The build buffer shows the build tools' output without terminal escape codes, even when
Emacs runs under a terminal that has colours. CMake's own coloured echo stands in for the
build, as Makefiles print each step through it."
  (let ((process-environment (append '("TERM=xterm-256color" "CLICOLOR_FORCE")
                                     (seq-remove (lambda (e) (string-prefix-p "LD_PRELOAD=" e))
                                                 process-environment)))
        (noninteractive nil)            ; the build in a compilation buffer, as in a session
        (finished nil))
    (cl-letf (((symbol-function 'trel-video-mpv--build-commands)
               (lambda (_source _build)
                 (list (list trel-video-mpv-cmake-program "-E" "cmake_echo_color" "--green"
                             "--bold" "Building the module"))))
              ((symbol-function 'trel-video-mpv--build-finished)
               (lambda (_buffer status) (setq finished status))))
      (should-not (trel-video-mpv-build-module))
      (should (trel-test-wait-until (lambda () (accept-process-output nil 0.05) finished) 60))
      (should (string-prefix-p "finished" finished))
      (with-current-buffer trel-video-mpv--build-buffer-name
        (should (string-match-p "^Building the module$" (buffer-string)))
        (should-not (string-match-p "\e" (buffer-string))))
      (kill-buffer trel-video-mpv--build-buffer-name))))


(ert-deftest trel-video-mpv-native-test-check-reports-error-pairs-only ()
  "What a primitive answers is reported only when it is an error pair."
  (dolist (row '((0 t nil) (t t nil) (nil t nil) ("text" t nil)
                 ((-4 . "no such thing") nil "seek: no such thing")))
    (ert-info ((format "%S" (car row)) :prefix "answer: ")
      (let (reported)
        (should (eq (trel-video-mpv--check (car row)
                                           (lambda (&rest args)
                                             (setq reported (apply #'format args)))
                                           "seek")
                    (nth 1 row)))
        (should (equal reported (nth 2 row))))))
  (should-error (trel-video-mpv--check '(-1 . "refused") #'error "set") :type 'error)
  (should-error (trel-video-mpv--check '(-1 . "refused") #'user-error "save") :type 'user-error))

(provide 'trel-video-mpv-native-test)
;;; trel-video-mpv-native-test.el ends here
