;;; trel-video-mpv-picture-test.el --- choosing the display path, and where the picture goes  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-picture-test-window-path-needs-a-window-system ()
  "Without a frame of X or Windows for libmpv's window, the window path asked for, or
chosen by default, gives way to images."
  (pcase-dolist (`(,asked . ,got) '((window . ring) (auto . ring) (ppm . ppm)))
    (let ((trel-video-mpv-frame-path asked))
      (should (eq (trel-video-mpv--choose-path) got)))))


(ert-deftest trel-video-mpv-picture-test-max-size-is-the-modules ()
  "The package's largest frame side is the one the module takes, no more and no less."
  (trel-test-use-real)
  (let ((dir (make-temp-file "trel-max-size-" t))
        (p (trel-video-mpv--native-create)))
    (unwind-protect
        (let ((prefix (expand-file-name "ring" dir)))
          ;; One pixel high, so that a frame at the limit would still be small.
          (should-not (trel-video-mpv--native-async-start
                       p prefix (1+ trel-video-mpv--max-size) 1))
          (should (eq t (trel-video-mpv--native-async-start p prefix trel-video-mpv--max-size 1)))
          (should-not (trel-video-mpv--native-async-resize p 1 (1+ trel-video-mpv--max-size)))
          (should (eq t (trel-video-mpv--native-async-resize p 1 trel-video-mpv--max-size))))
      (trel-video-mpv--native-destroy p)
      (delete-directory dir t))))


(ert-deftest trel-video-mpv-picture-test-hidden-buffer-draws-nothing ()
  "A buffer that no window shows gets no frames; shown again, it gets full-size ones."
  (trel-test-use-real)
  (trel-test-with-player b pkg-source
    (pkg-frames-at-least 2)
    (switch-to-buffer (get-buffer-create "package-test-other"))
    (sleep-for 0.2)
    (let ((n (trel-video-mpv-frames-shown b)))
      (sleep-for 0.5)
      (should (= n (trel-video-mpv-frames-shown b)))
      ;; The first frame shown again is one for the window, not one made while hidden.
      (switch-to-buffer b)
      (pkg-frames-at-least (1+ n))
      (should (= (file-attribute-size (file-attributes (plist-get (pkg-image) :file)))
                 (pkg-ring-bytes))))))

(provide 'trel-video-mpv-picture-test)
;;; trel-video-mpv-picture-test.el ends here
