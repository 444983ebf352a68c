;;; trel-video-mpv-util-test.el --- the small helpers  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-util-test-fit ()
  "Pictures keep their proportions inside the window and within a limit."
  (dolist (c '(((320 . 240) (800 . 600) (800 . 600))
               ((1920 . 1080) (800 . 600) (800 . 450))
               ((1080 . 1920) (800 . 600) (338 . 600))
               ((100 . 100) (10000 . 10000) (8192 . 8192) 8192)
               ((100 . 100) (10000 . 10000) (10000 . 10000))
               ((640 . 480) (0 . 0) (1 . 1))))
    (ert-info ((format "%S" c) :prefix "row: ")
      (should (equal (trel-video-mpv--fit (nth 0 c) (nth 1 c) (nth 3 c)) (nth 2 c))))))

(provide 'trel-video-mpv-util-test)
;;; trel-video-mpv-util-test.el ends here
