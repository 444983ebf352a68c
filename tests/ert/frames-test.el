;;; frames-test.el --- synchronous frames from the real libmpv  -*- lexical-binding: t; -*-

;; Generated sources, paused on their first frame so that every primitive sees the same picture;
;; the files and strings the module writes are read back by libtiff's tools, Python's PIL and
;; ImageMagick, which must see the pixels that render-raw gives.

(require 'trel-helpers)

(defun frames-test-open (source)
  "A real player paused on the first frame of SOURCE, once that frame is there."
  (trel-test-use-real)
  (let ((p (trel-video-mpv--native-create
            '(("ao" . "null") ("hwdec" . "no") ("pause" . "yes")))))
    (should p)
    (trel-video-mpv--native-command p (list "loadfile" source))
    (should (trel-test-wait-until
             (lambda ()
               (let ((px (trel-video-mpv--native-render-raw p 16 16 'rgb)))
                 (and px (cl-some #'cl-plusp (append px nil)))))
             60))
    p))

(defmacro frames-test-with-player (var source &rest body)
  "Run BODY with VAR bound to a player paused on SOURCE, and destroy it afterwards."
  (declare (indent 2))
  `(let ((,var (frames-test-open ,source)))
     (unwind-protect (progn ,@body)
       (trel-video-mpv--native-destroy ,var))))

(defmacro frames-test-with-dir (var &rest body)
  "Run BODY with VAR bound to a new temporary directory, deleted afterwards."
  (declare (indent 1))
  `(let ((,var (file-name-as-directory (make-temp-file "trel-frames" t))))
     (unwind-protect (progn ,@body)
       (delete-directory ,var t))))

(defconst frames-test-red "av://lavfi:color=c=red:size=64x64")
(defconst frames-test-testsrc "av://lavfi:testsrc2=size=320x240:rate=30")

(defun frames-test-ppm-header (w h)
  (format "P6\n%d %d\n255\n" w h))

(defun frames-test-grey (rgb)
  "The grey bytes of the RGB string, by the module's weights."
  (let ((out (make-string (/ (length rgb) 3) 0)))
    (dotimes (i (length out))
      (aset out i (ash (+ (* 77 (aref rgb (* 3 i)))
                          (* 150 (aref rgb (+ 1 (* 3 i))))
                          (* 29 (aref rgb (+ 2 (* 3 i)))))
                       -8)))
    (string-to-unibyte out)))

(defun frames-test-write (file bytes)
  (let ((coding-system-for-write 'no-conversion))
    (write-region bytes nil file nil 'silent)))

(defun frames-test-read (file)
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun frames-test-run (program &rest args)
  "Run PROGRAM with ARGS; its exit status and output as (STATUS . TEXT)."
  (with-temp-buffer
    (let ((status (apply #'call-process program nil t nil args)))
      (cons status (buffer-string)))))

(defun frames-test-python ()
  "A Python that has PIL: the system's own is tried when the first on PATH lacks it."
  (cl-find-if (lambda (py)
                (and py (file-executable-p py)
                     (eql 0 (call-process py nil nil nil "-c" "import PIL"))))
              (list (executable-find "python3") "/usr/bin/python3")))

(ert-deftest frames-test-red-through-every-primitive ()
  (frames-test-with-player p frames-test-red
    (let ((rgb (trel-video-mpv--native-render-raw p 64 64 'rgb))
          (grey (trel-video-mpv--native-render-raw p 64 64 'gray)))
      (should-not (multibyte-string-p rgb))
      (should (= (length rgb) (* 64 64 3)))
      ;; Red through the YUV round trip: within a few steps of (255, 0, 0).
      (dotimes (i (* 64 64))
        (let ((r (aref rgb (* 3 i))) (g (aref rgb (+ 1 (* 3 i)))) (b (aref rgb (+ 2 (* 3 i)))))
          (unless (and (>= r 248) (<= g 6) (<= b 6))
            (ert-fail (list 'pixel i r g b)))))
      (should (equal grey (frames-test-grey rgb)))
      (should (cl-every (lambda (v) (<= 73 v 77)) grey))
      ;; The same frame as PPM and TIFF: a header and then exactly the raw RGB bytes.
      (let ((ppm (trel-video-mpv--native-render-ppm p 64 64))
            (tiff (trel-video-mpv--native-render-tiff p 64 64)))
        (should (equal ppm (concat (frames-test-ppm-header 64 64) rgb)))
        (should (= (length tiff) (+ 128 (length rgb))))
        (should (equal (substring tiff 0 4) "II*\0"))
        (should (equal (substring tiff 128) rgb))
        (frames-test-with-dir dir
          (let ((file (concat dir "red.tif")))
            (should (eq (trel-video-mpv--native-render-tiff-file p file 64 64) t))
            (should (equal (frames-test-read file) tiff))))))))

(ert-deftest frames-test-smallest-frames ()
  (frames-test-with-player p frames-test-red
    (let ((ppm (trel-video-mpv--native-render-ppm p 1 1))
          (tiff (trel-video-mpv--native-render-tiff p 1 1)))
      (should (= (length ppm) 14))
      (should (equal (substring ppm 0 11) "P6\n1 1\n255\n"))
      (should (= (length tiff) 131)))
    (should (= (length (trel-video-mpv--native-render-raw p 2 2 'gray)) 4))
    (dolist (format '(rgb nil "gray" grey))
      (ert-info ((format "%S" format) :prefix "row: ")
        (should (= (length (trel-video-mpv--native-render-raw p 2 2 format)) 12))))))

(ert-deftest frames-test-independent-readers-see-the-raw-pixels ()
  (frames-test-with-player p frames-test-testsrc
    (frames-test-with-dir dir
      (let* ((w 320) (h 240)
             (raw (trel-video-mpv--native-render-raw p w h 'rgb))
             (tiff-file (concat dir "file.tif"))
             (tiff-string (concat dir "string.tif"))
             (ppm-string (concat dir "string.ppm"))
             (files (list tiff-file tiff-string ppm-string))
             (python (frames-test-python)))
        ;; A picture, not a blank: testsrc2 has many colours.
        (should (> (length (delete-dups (append raw nil))) 50))
        (should (eq (trel-video-mpv--native-render-tiff-file p tiff-file w h) t))
        (frames-test-write tiff-string (trel-video-mpv--native-render-tiff p w h))
        (frames-test-write ppm-string (trel-video-mpv--native-render-ppm p w h))
        (should (equal (frames-test-read tiff-file) (frames-test-read tiff-string)))

        (dolist (tif (list tiff-file tiff-string))
          (let ((info (frames-test-run "tiffinfo" tif)))
            (should (eql (car info) 0))
            (should-not (string-match-p "[Ee]rror\\|[Ww]arning" (cdr info)))
            (should (string-match-p "Image Width: 320 Image Length: 240" (cdr info)))
            (should (string-match-p "Bits/Sample: 8" (cdr info)))
            (should (string-match-p "Samples/Pixel: 3" (cdr info)))
            (should (string-match-p "Photometric Interpretation: RGB" (cdr info))))
          (let ((dump (frames-test-run "tiffdump" tif)))
            (should (eql (car dump) 0))
            (should (string-match-p "StripByteCounts (279) LONG (4) 1<230400>" (cdr dump)))))

        (should python)
        (dolist (f files)
          (let ((out (concat f ".pil")))
            (should (eql 0 (call-process
                            python nil nil nil "-c"
                            "import sys; from PIL import Image
im = Image.open(sys.argv[1]); assert im.size == (320, 240), im.size
open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())"
                            f out)))
            (should (equal (frames-test-read out) raw))))

        (dolist (f files)
          (let ((id (frames-test-run "identify" f))
                (out (concat f ".im")))
            (should (eql (car id) 0))
            (should (string-match-p " 320x240 " (cdr id)))
            (should (eql 0 (call-process "stream" nil nil nil "-map" "rgb" "-storage-type" "char"
                                         f out)))
            (should (equal (frames-test-read out) raw))))))))

(ert-deftest frames-test-grey-follows-the-rgb-of-the-same-frame ()
  (frames-test-with-player p frames-test-testsrc
    (dolist (size '((320 240) (77 31) (1 1) (2048 16)))
      (ert-info ((format "%S" size) :prefix "row: ")
        (let ((rgb (apply #'trel-video-mpv--native-render-raw p (append size '(rgb))))
              (grey (apply #'trel-video-mpv--native-render-raw p (append size '(gray)))))
          (should (= (length grey) (apply #'* size)))
          (should (equal grey (frames-test-grey rgb))))))))

(ert-deftest frames-test-ranges ()
  (frames-test-with-player p frames-test-red
    (frames-test-with-dir dir
      (let ((file (concat dir "range.tif")))
        (dolist (size '((0 10) (10 0) (8193 10) (10 8193) (10 -1) (-5 10)))
          (ert-info ((format "%S" size) :prefix "row: ")
            (let ((w (car size)) (h (cadr size)))
              (should-not (trel-video-mpv--native-render-ppm p w h))
              (should-not (trel-video-mpv--native-render-tiff p w h))
              (should-not (trel-video-mpv--native-render-tiff-file p file w h))
              (should-not (trel-video-mpv--native-render-raw p w h 'rgb))
              (should-not (trel-video-mpv--native-render-raw p w h 'gray)))))
        (should-not (file-exists-p file))
        ;; Raw stops at 2048; the encoders go on.
        (should-not (trel-video-mpv--native-render-raw p 2049 10 'rgb))
        (should-not (trel-video-mpv--native-render-raw p 10 2049 'gray))
        (should (= (length (trel-video-mpv--native-render-raw p 2048 10 'gray)) 20480))
        (should (= (length (trel-video-mpv--native-render-ppm p 2049 10))
                   (+ (length (frames-test-ppm-header 2049 10)) (* 2049 10 3))))
        (should (= (length (trel-video-mpv--native-render-tiff p 10 2049))
                   (+ 128 (* 2049 10 3))))))))

(ert-deftest frames-test-tiff-file-paths ()
  (frames-test-with-player p frames-test-red
    (frames-test-with-dir dir
      (should-not (trel-video-mpv--native-render-tiff-file p (concat dir "no/such/dir/f.tif") 8 8))
      (should-not (file-exists-p (concat dir "no")))
      ;; An existing, longer file is replaced whole.
      (let ((file (concat dir "existing.tif")))
        (frames-test-write file (make-string 100000 ?x))
        (should (eq (trel-video-mpv--native-render-tiff-file p file 8 8) t))
        (should (equal (frames-test-read file) (trel-video-mpv--native-render-tiff p 8 8))))
      ;; A name that is not ASCII goes to the file system as its UTF-8 bytes.
      (let ((file (concat dir "caf\u00e9.tif")))
        (should (eq (trel-video-mpv--native-render-tiff-file p file 4 4) t))
        (should (= (file-attribute-size (file-attributes file)) (+ 128 48)))))))

(defun frames-test-all-four (p dir)
  "The answers of the four primitives for P, as a list."
  (list (trel-video-mpv--native-render-ppm p 16 16)
        (trel-video-mpv--native-render-tiff p 16 16)
        (trel-video-mpv--native-render-tiff-file p (concat dir "refused.tif") 16 16)
        (trel-video-mpv--native-render-raw p 16 16 'rgb)
        (trel-video-mpv--native-render-raw p 16 16 'gray)))

(ert-deftest frames-test-refused-players ()
  (frames-test-with-dir dir
    ;; Closed.
    (let ((p (frames-test-open frames-test-red)))
      (should (cl-every #'identity (frames-test-all-four p dir)))
      (delete-file (concat dir "refused.tif"))
      (trel-video-mpv--native-destroy p)
      (should (equal (frames-test-all-four p dir) '(nil nil nil nil nil))))
    ;; Made for the graphics host: a core but no render context of its own.
    (let ((host (trel-video-mpv--native-create-ovix '(("ao" . "null")))))
      (should (consp host))
      (unwind-protect
          (should (equal (frames-test-all-four (car host) dir) '(nil nil nil nil nil)))
        (trel-video-mpv--native-destroy (car host))))
    ;; Its background pipeline has started: the worker owns the buffers from then on.
    (frames-test-with-player p frames-test-red
      (should (eq (trel-video-mpv--native-async-start p (concat dir "ring") 32 32) t))
      (should (equal (frames-test-all-four p dir) '(nil nil nil nil nil)))
      ;; Still refused once the worker has written frames.
      (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p)) 30)
      (should (equal (frames-test-all-four p dir) '(nil nil nil nil nil))))
    (should-not (file-exists-p (concat dir "refused.tif")))))

(ert-deftest frames-test-wrong-argument-types-signal ()
  (frames-test-with-player p frames-test-red
    (should-error (trel-video-mpv--native-render-ppm 42 8 8) :type 'wrong-type-argument)
    (should-error (trel-video-mpv--native-render-raw p "8" 8 'rgb) :type 'wrong-type-argument)
    (should-error (trel-video-mpv--native-render-tiff-file p 'file 8 8)
                  :type 'wrong-type-argument)
    ;; And the player still works afterwards.
    (should (trel-video-mpv--native-render-tiff p 8 8))))

(provide 'frames-test)
;;; frames-test.el ends here
