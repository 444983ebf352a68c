;;; loader-missing-one-test.el --- a library lacking an entry point is released  -*- lexical-binding: t; -*-

;; TREL_VIDEO_MPV_LIBRARY names the complete fake libmpv; the explicit path names the one that
;; lacks mpv_render_context_free.

(require 'loader-helpers)

(ert-deftest loader-missing-one-released-and-skipped ()
  (should (equal (getenv "TREL_VIDEO_MPV_LIBRARY") trel-test-fake))
  (trel-test-load-module)
  (should (eq (trel-video-mpv--native-available-p trel-test-fake-missing-one) t))
  (should-not (loader-mapped-p trel-test-fake-missing-one))
  (should (loader-mapped-p trel-test-fake))
  (should (= (trel-video-mpv--native-version) loader-fake-version)))

(provide 'loader-missing-one-test)
;;; loader-missing-one-test.el ends here
