;;; module-test.el --- the module surface, before libmpv is loaded  -*- lexical-binding: t; -*-

(require 'trel-helpers)

(defconst module-test-names
  '("available-p" "version" "create" "register-ovix" "create-ovix" "destroy" "command"
    "set-property" "get-property" "poll-events" "frame-ready-p" "render-ppm" "render-tiff"
    "render-tiff-file" "async-start" "async-resize" "async-take" "render-canvas" "render-raw"))

(ert-deftest module-test-render-canvas-before-any-load ()
  (trel-test-load-module)
  (should-not (trel-video-mpv--native-render-canvas 1 "two" 'three nil))
  (should-not (trel-video-mpv--native-render-canvas nil nil nil nil)))

(ert-deftest module-test-defines-its-primitives ()
  (trel-test-load-module)
  (dolist (n module-test-names)
    (let ((sym (intern (concat "trel-video-mpv--native-" n))))
      (should (fboundp sym)))))

(ert-deftest module-test-arity-refused-by-emacs ()
  (trel-test-load-module)
  (should-error (trel-video-mpv--native-render-canvas 1 2 3) :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-render-canvas 1 2 3 4 5)
                :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-version 1) :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-available-p 1 2) :type 'wrong-number-of-arguments))

(provide 'module-test)
;;; module-test.el ends here
