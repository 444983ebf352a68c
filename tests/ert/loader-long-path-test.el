;;; loader-long-path-test.el --- a module path too long for the directory step  -*- lexical-binding: t; -*-

;; TREL_VIDEO_MPV_LIBRARY is unset. As in loader-module-dir-test, the fake sits beside a copy of
;; the module, but the module's path is 260 bytes: Windows would have truncated it, so the
;; directory step is skipped and the candidates find the installed libmpv.

(require 'loader-helpers)

(ert-deftest loader-long-path-skips-the-module-directory ()
  (should-not (getenv "TREL_VIDEO_MPV_LIBRARY"))
  (unwind-protect
      (let* ((dir (loader-directory-for-module-path 260))
             (module (loader-load-module-copy dir)))
        (should (= (string-bytes module) 260))
        (should (eq (trel-video-mpv--native-available-p) t))
        (should-not (loader-mapped-p (concat dir "/libmpv.so.2")))
        (should (loader-real-version-p (trel-video-mpv--native-version))))
    (loader-delete-temporary)))

(provide 'loader-long-path-test)
;;; loader-long-path-test.el ends here
