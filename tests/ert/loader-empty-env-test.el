;;; loader-empty-env-test.el --- an empty TREL_VIDEO_MPV_LIBRARY is passed over  -*- lexical-binding: t; -*-

(require 'loader-helpers)

(ert-deftest loader-empty-env-search-goes-on ()
  (should (equal (getenv "TREL_VIDEO_MPV_LIBRARY") ""))
  (trel-test-load-module)
  (should (eq (trel-video-mpv--native-available-p) t))
  (should (loader-real-version-p (trel-video-mpv--native-version))))

(provide 'loader-empty-env-test)
;;; loader-empty-env-test.el ends here
