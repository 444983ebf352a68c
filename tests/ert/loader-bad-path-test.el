;;; loader-bad-path-test.el --- a bad explicit path does not end the search  -*- lexical-binding: t; -*-

;; TREL_VIDEO_MPV_LIBRARY names the fake libmpv.

(require 'loader-helpers)

(ert-deftest loader-bad-path-search-goes-on-to-the-environment ()
  (should (equal (getenv "TREL_VIDEO_MPV_LIBRARY") trel-test-fake))
  (trel-test-load-module)
  (should (eq (trel-video-mpv--native-available-p "/nonexistent-trel-dir/libmpv.so.2") t))
  (should (loader-mapped-p trel-test-fake))
  (should (= (trel-video-mpv--native-version) loader-fake-version)))

(provide 'loader-bad-path-test)
;;; loader-bad-path-test.el ends here
