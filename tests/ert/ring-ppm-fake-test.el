;;; ring-ppm-fake-test.el --- the background ring in PPM files, against the fake libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

(require 'async-helpers)

(defun ring-ppm-read (file)
  "FILE as (WIDTH HEIGHT R G B) when it is a whole binary PPM, else nil."
  (when (file-regular-p file)
    (with-temp-buffer
      (set-buffer-multibyte nil)
      (insert-file-contents-literally file)
      (goto-char (point-min))
      (when (looking-at "P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n")
        (let ((w (string-to-number (match-string 1)))
              (h (string-to-number (match-string 2)))
              (start (match-end 0)))
          (when (= (- (point-max) start) (* w h 3))
            (list w h (char-after start) (char-after (+ start 1)) (char-after (+ start 2)))))))))

(ert-deftest ring-ppm-fake-files-names-and-refusals ()
  "A ring switched to PPM before its start writes whole PPM files named .ppm, also after a
resize to a smaller size; it cannot be switched once running; destroy deletes its files."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let* ((p (trel-video-mpv--native-create))
           (prefix (concat dir "p"))
           (ppm-files (mapcar (lambda (k) (format "%s-%d.ppm" prefix k)) (number-sequence 0 11))))
      (should-not (trel-video-mpv--native-async-format p 'png))
      (should (eq t (trel-video-mpv--native-async-format p 'tiff)))
      (should (eq t (trel-video-mpv--native-async-format p 'ppm)))
      (should (eq t (trel-video-mpv--native-async-start p prefix 16 8)))
      (should-not (trel-video-mpv--native-async-format p 'tiff))
      (fake-mpv-set "fill" #x102030)
      (should (fake-mpv-fire-update p 1 t))
      (let ((taken (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p)))))
        (should (equal (nth 1 taken) (format "%s-%d.ppm" prefix (car taken))))
        (should (equal (ring-ppm-read (nth 1 taken)) '(16 8 #x10 #x20 #x30))))
      ;; Every slot once at 16x8, then again, smaller: each rewritten file has its new length.
      (dotimes (_ 11)
        (should (fake-mpv-fire-update p 1 t))
        (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
      (should (eq t (trel-video-mpv--native-async-resize p 4 2)))
      (dotimes (_ 12)
        (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
        (should (fake-mpv-fire-update p 1 t)))
      ;; Two slots may stay unwritten (the last two taken); every file is a whole PPM.
      (should (trel-test-wait-until
               (lambda () (>= (cl-count-if (lambda (f) (equal (seq-take (ring-ppm-read f) 2) '(4 2)))
                                           ppm-files)
                              10))))
      (should (cl-every (lambda (f) (member (seq-take (ring-ppm-read f) 2) '((4 2) (16 8))))
                        ppm-files))
      (should (async-test-no-ring-files prefix))
      (trel-video-mpv--native-destroy p)
      (should-not (cl-some #'file-exists-p ppm-files)))))

(provide 'ring-ppm-fake-test)
;;; ring-ppm-fake-test.el ends here
