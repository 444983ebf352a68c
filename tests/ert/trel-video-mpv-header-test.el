;;; trel-video-mpv-header-test.el --- the header line  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-header-test-header-line-follows-the-player ()
  "The header line shows the title, the state, the position and the speed."
  (trel-test-use-real)
  (trel-test-with-player b pkg-source
    (pkg-prop "time-pos" 'float (lambda (v) (and v (>= v 1.0))))
    (trel-video-mpv-toggle-pause)
    (let* ((pos (trel-video-mpv-get "time-pos" 'float))
           (header (trel-video-mpv--header-line)))
      (should (string-match-p "\\` Paused " header))
      (should (string-match-p "lavfi" header))
      (should (string-match-p (regexp-quote (trel-video-mpv--time pos)) header))
      (should (string-match-p "1\\.00x" header)))
    (trel-video-mpv-faster)
    (trel-video-mpv-toggle-pause)
    (let ((header (trel-video-mpv--header-line)))
      (should (string-match-p "\\` Playing " header))
      (should (string-match-p "1\\.10x" header)))))


;;;; Header line and mouse

(ert-deftest trel-video-mpv-header-test-header-layout-and-duration ()
  "The progress bar stays where it is while the state, the sound and the chapter change, and
a source whose duration grows as it plays (the generated test pattern) shows none."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "chapters.mkv")
    (pkg-loaded)
    (let* ((header (trel-video-mpv--header-text))
           (start (pkg-bar-start header)))
      (should start)
      (dolist (key '("m" "SPC" "<prior>" "m" "]" "9" "SPC"))
        (ert-info (key :prefix "after key: ")
          (pkg-key key)
          (let ((h (trel-video-mpv--header-text)))
            (should (eql (pkg-bar-start h) start))
            (should (= (length h) (length header))))))))
  (trel-test-with-player b "av://lavfi:testsrc2=size=160x120:rate=30"
    (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 1.2))))
    (sleep-for 0.15)
    (let ((header (trel-video-mpv--header-line)))
      (should-not (pkg-bar-start header))
      (should-not (string-match-p " / " header)))))

(provide 'trel-video-mpv-header-test)
;;; trel-video-mpv-header-test.el ends here
