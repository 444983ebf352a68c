;;; package-build-test.el --- the module's build on demand, as the build buffer shows it  -*- lexical-binding: t; -*-

;; The build runs in a compilation buffer on a terminal, where Make, Ninja and the compiler
;; colour their output unless asked not to.

(require 'package-helpers)

(ert-deftest package-build-buffer-has-no-colour-codes ()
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

(provide 'package-build-test)
;;; package-build-test.el ends here
