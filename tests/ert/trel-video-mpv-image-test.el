;;; trel-video-mpv-image-test.el --- the picture as Emacs images of the ring  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-image-test-frames-reach-the-buffer ()
  "Both frame paths, and the ring in both its file types, put moving frames at the video's
size into the buffer's image."
  (trel-test-use-real)
  (pcase-dolist (`(,path ,ring-type) '((ring tiff) (ring pbm) (ppm nil)))
    (cl-letf ((trel-video-mpv-frame-path path)
              ((symbol-function 'trel-video-mpv--image-type) (lambda () ring-type)))
      (trel-test-with-player b pkg-source
        (pkg-frames-at-least 2)
        (let* ((img (pkg-image))
               (picture (lambda (s)
                          (if (eq path 'ring)
                              (with-temp-buffer
                                (set-buffer-multibyte nil)
                                (insert-file-contents-literally (plist-get s :file))
                                (buffer-string))
                            (plist-get s :data))))
               (first (funcall picture img)))
          (should (eql (plist-get img :scale) 1))
          (pcase path
            ('ring
             (should (eq (plist-get img :type) ring-type))
             (should (string-prefix-p (trel-video-mpv--ring-display-dir (trel-video-mpv--player-display trel-video-mpv--current))
                                      (plist-get img :file)))
             (should (string-suffix-p (if (eq ring-type 'pbm) ".ppm" ".tif")
                                      (plist-get img :file)))
             (when (eq ring-type 'pbm)
               (should (string-prefix-p pkg-ppm-header first)))
             (should (= (length first) (pkg-ring-bytes))))
            ('ppm
             (should (eq (plist-get img :type) 'pbm))
             (should (string-prefix-p pkg-ppm-header first))
             (should (= (length first) (+ (length pkg-ppm-header) (* 320 240 3))))))
          ;; The picture moves: a later frame holds other pixels.
          (should (trel-test-wait-until
                   (lambda () (not (equal first (funcall picture (pkg-image))))))))))))

(provide 'trel-video-mpv-image-test)
;;; trel-video-mpv-image-test.el ends here
