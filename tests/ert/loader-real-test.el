;;; loader-real-test.el --- the loader finds the installed libmpv and keeps it  -*- lexical-binding: t; -*-

;; TREL_VIDEO_MPV_LIBRARY is unset: the search runs through the module's directory (the build
;; directory, which holds no libmpv) to the fixed candidates.

(require 'loader-helpers)

(ert-deftest loader-real-found-then-kept ()
  (trel-test-load-module)
  (should-not (loader-any-libmpv-mapped-p))

  ;; A non-string path: the copy fails, the search runs without it while Emacs holds the
  ;; wrong-type-argument error, and Emacs raises it when the primitive returns.
  (should-error (trel-video-mpv--native-available-p 42) :type 'wrong-type-argument)
  (should (loader-any-libmpv-mapped-p))

  (should (eq (trel-video-mpv--native-available-p) t))
  (should (eq (trel-video-mpv--native-available-p nil) t))
  (let ((version (trel-video-mpv--native-version)))
    (should (loader-real-version-p version))
    ;; libmpv-dev and libmpv come from one source: the header states the library's version.
    (should (= version (loader-header-version)))

    ;; Once loaded, an explicit path is ignored, whether it names nothing or another library.
    (should (eq (trel-video-mpv--native-available-p "/nonexistent-trel-dir/libmpv.so.2") t))
    (should (eq (trel-video-mpv--native-available-p trel-test-fake) t))
    (should-not (loader-mapped-p trel-test-fake))
    (should (= (trel-video-mpv--native-version) version))

    (dolist (not-a-string (list 'libmpv '("libmpv.so.2") [1] 2.5))
      (should-error (trel-video-mpv--native-available-p not-a-string)
                    :type 'wrong-type-argument))
    (should (= (trel-video-mpv--native-version) version))))

(provide 'loader-real-test)
;;; loader-real-test.el ends here
