;;; loader-module-dir-test.el --- libmpv beside the module is found  -*- lexical-binding: t; -*-

;; TREL_VIDEO_MPV_LIBRARY is unset. A copy of the module sits in a directory with a copy of the
;; fake named as an installed libmpv; the module's path is 259 bytes, the longest the loader
;; takes the directory from.

(require 'loader-helpers)

(ert-deftest loader-module-dir-fake-beside-the-module ()
  (should-not (getenv "TREL_VIDEO_MPV_LIBRARY"))
  (unwind-protect
      (let* ((dir (loader-directory-for-module-path 259))
             (module (loader-load-module-copy dir)))
        (should (= (string-bytes module) 259))
        (should (eq (trel-video-mpv--native-available-p) t))
        (should (loader-mapped-p (concat dir "/libmpv.so.2")))
        (should (= (trel-video-mpv--native-version) loader-fake-version)))
    (loader-delete-temporary)))

(provide 'loader-module-dir-test)
;;; loader-module-dir-test.el ends here
