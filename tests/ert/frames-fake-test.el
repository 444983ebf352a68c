;;; frames-fake-test.el --- synchronous frames against the fake libmpv  -*- lexical-binding: t; -*-

;; What the real libmpv cannot show on demand: a render call that fails, the exact render
;; parameters, and frames of one exact colour whose fourth byte carries a marker (0xEE).

(require 'trel-helpers)

(defmacro frames-fake-with-player (var &rest body)
  "Run BODY with VAR bound to a player of the fake libmpv, destroyed afterwards."
  (declare (indent 1))
  `(progn
     (trel-test-use-fake)
     (let ((,var (trel-video-mpv--native-create)))
       (should ,var)
       (unwind-protect (progn ,@body)
         (trel-video-mpv--native-destroy ,var)))))

(ert-deftest frames-fake-render-parameters ()
  (frames-fake-with-player p
    (dolist (case '((17 3 "sw 17x3 rgb0 stride=128 block=0 aligned=1")
                    (1 1 "sw 1x1 rgb0 stride=64 block=0 aligned=1")
                    (16 2 "sw 16x2 rgb0 stride=64 block=0 aligned=1")
                    (2048 2 "sw 2048x2 rgb0 stride=8192 block=0 aligned=1")))
      (ert-info ((format "%S" case) :prefix "row: ")
        (should (trel-video-mpv--native-render-raw p (nth 0 case) (nth 1 case) 'rgb))
        (should (equal (fake-mpv-last-render) (nth 2 case)))))
    (should (= (fake-mpv-count "render") 4))
    (should (= (fake-mpv-count "report-swap") 4))))

(ert-deftest frames-fake-failed-render-answers-nil-without-a-swap ()
  (frames-fake-with-player p
    (let ((file (make-temp-name (expand-file-name "trel-frames-fake" temporary-file-directory))))
      (fake-mpv-set "render-result" -1)
      (should-not (trel-video-mpv--native-render-ppm p 8 8))
      (should-not (trel-video-mpv--native-render-tiff p 8 8))
      (should-not (trel-video-mpv--native-render-tiff-file p file 8 8))
      (should-not (trel-video-mpv--native-render-raw p 8 8 'rgb))
      (should-not (trel-video-mpv--native-render-raw p 8 8 'gray))
      (should (= (fake-mpv-count "render") 5))
      (should (= (fake-mpv-count "report-swap") 0))
      (should-not (file-exists-p file))
      ;; The player goes on once libmpv does.
      (fake-mpv-set "render-result" 0)
      (should (= (length (trel-video-mpv--native-render-raw p 8 8 'rgb)) 192))
      (should (= (fake-mpv-count "report-swap") 1)))))

(ert-deftest frames-fake-pure-colours ()
  (frames-fake-with-player p
    (dolist (case '((#xFFFFFF 255) (#xFF0000 76) (#x00FF00 149) (#x0000FF 28) (#x000000 0)))
      (ert-info ((format "%S" case) :prefix "row: ")
        (let ((fill (car case)) (grey (cadr case))
              (w 37) (h 3)) ; a vector step and a tail in every row
          (fake-mpv-set "fill" fill)
          (let ((rgb (trel-video-mpv--native-render-raw p w h 'rgb))
                (px (unibyte-string (ash fill -16) (logand (ash fill -8) 255) (logand fill 255))))
            (should (equal rgb (apply #'concat (make-list (* w h) px))))
            (should (equal (append (trel-video-mpv--native-render-raw p w h 'gray) nil)
                           (make-list (* w h) grey)))
            (should (equal (trel-video-mpv--native-render-ppm p w h)
                           (concat (format "P6\n%d %d\n255\n" w h) rgb)))
            (let ((tiff (trel-video-mpv--native-render-tiff p w h)))
              (should (equal (substring tiff 128) rgb))
              (should-not (seq-contains-p tiff #xEE)))))))))

(provide 'frames-fake-test)
;;; frames-fake-test.el ends here
