;;; loader-no-libmpv.el --- the loader where no libmpv is installed  -*- lexical-binding: t; -*-

;; Not a *-test.el file: tests/cmake/loader.cmake runs it through without-libmpv.sh, which
;; covers every installed libmpv for this process alone. TREL_VIDEO_MPV_LIBRARY is unset.

(require 'loader-helpers)

(ert-deftest loader-no-libmpv-every-search-fails-until-one-succeeds ()
  (should-not (getenv "TREL_VIDEO_MPV_LIBRARY"))
  (trel-test-load-module)
  (should-not (trel-video-mpv--native-version))
  (should-not (trel-video-mpv--native-available-p))
  (should-not (trel-video-mpv--native-available-p "/nonexistent-trel-dir/libmpv.so.2"))
  (should-not (trel-video-mpv--native-create))
  (should-not (trel-video-mpv--native-create-ovix))

  ;; The library that lacks an entry point is released and publishes nothing: the record stays
  ;; empty, as version shows.
  (should-not (trel-video-mpv--native-available-p trel-test-fake-missing-one))
  (should-not (loader-mapped-p trel-test-fake-missing-one))
  (should-not (trel-video-mpv--native-version))

  ;; A failed search is not remembered: the next one runs in full.
  (should (eq (trel-video-mpv--native-available-p trel-test-fake) t))
  (should (= (trel-video-mpv--native-version) loader-fake-version))
  (should-not (loader-mapped-p trel-test-fake-missing-one)))

(provide 'loader-no-libmpv)
;;; loader-no-libmpv.el ends here
