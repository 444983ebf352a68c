;;; package-helpers.el --- the package, loaded from the source tree for its suites  -*- lexical-binding: t; -*-

;; Every suite of the package loads it from this source tree with the module under test, plays
;; its sources silently, keeps its remembered positions in a directory of its own, and makes
;; the media files it needs with ffmpeg, each once, when a test first asks for it: chapters from
;; an ffmetadata file, two audio tracks and a subtitle track, an audio file with and without
;; cover art, a video far larger than a screen, a truncated file and a file of random bytes.

(require 'trel-helpers)
(require 'bookmark)
(require 'dired)

(defvar trel-video-mpv-module-file)
(setq trel-video-mpv-module-file trel-test-module)
(setq load-prefer-newer t)
(add-to-list 'load-path (expand-file-name "lisp" trel-test-source-dir))
(require 'trel-video-mpv)

(defconst pkg-source "av://lavfi:testsrc2=size=320x240:rate=30")
(defconst pkg-short-source "av://lavfi:testsrc2=size=320x240:rate=30:duration=1")
(defconst pkg-tiff-bytes (+ 128 (* 320 240 3)))
(defconst pkg-ppm-header "P6\n320 240\n255\n")

;; Positions are remembered in a directory of the suite's own, never in the user's.
(defconst pkg-dir (make-temp-file "package-test-" t))
(setq trel-video-mpv-resume-directory (expand-file-name "watch-later" pkg-dir))
(add-hook 'kill-emacs-hook (lambda () (delete-directory pkg-dir t)))

(defmacro pkg-with-player (buffer source options &rest body)
  "Play SOURCE silently with further OPTIONS in BUFFER, run BODY in it, then kill it."
  (declare (indent 3))
  `(let* ((trel-video-mpv-options (append '(("ao" . "null")) ,options trel-video-mpv-options))
          (,buffer (trel-video-mpv-play ,source)))
     (unwind-protect
         (with-current-buffer ,buffer ,@body)
       (when (buffer-live-p ,buffer)
         (kill-buffer ,buffer)))))

(defmacro trel-test-with-player (buffer source &rest body)
  "Play SOURCE silently in BUFFER, run BODY in it, then kill it."
  (declare (indent 2))
  `(pkg-with-player ,buffer ,source nil ,@body))

(defun pkg-stray-handles ()
  "Return the libmpv players still open that no player buffer owns."
  (seq-difference trel-video-mpv--handles
                  (mapcar #'trel-video-mpv--player-handle trel-video-mpv--players)))

;;;; Media files

(defun pkg-ffmpeg (&rest args)
  "Run ffmpeg quietly with ARGS in the suite's directory."
  (let ((default-directory (file-name-as-directory pkg-dir)))
    (with-temp-buffer
      (unless (eql 0 (apply #'call-process "ffmpeg" nil t nil "-nostdin" "-v" "error" "-y" args))
        (error "ffmpeg %S failed: %s" args (buffer-string))))))

(defun pkg-write (name text)
  "Write TEXT to the file NAME in the suite's directory, in UTF-8; return its name."
  (let ((file (expand-file-name name pkg-dir))
        (coding-system-for-write 'utf-8-unix))
    (make-directory (file-name-directory file) t)
    (write-region text nil file nil 'silent)
    file))

(defun pkg-write-bytes (name bytes)
  "Write the unibyte string BYTES to the file NAME in the suite's directory."
  (with-temp-file (expand-file-name name pkg-dir)
    (set-buffer-multibyte nil)
    (insert bytes)))

(defconst pkg-chapters-metadata ";FFMETADATA1
title=Chaptered clip
[CHAPTER]
TIMEBASE=1/1000
START=0
END=2000
title=Opening
[CHAPTER]
TIMEBASE=1/1000
START=2000
END=4000
title=Middle part
[CHAPTER]
TIMEBASE=1/1000
START=4000
END=6000
title=Ending
")

(defconst pkg-media
  `(("chapters.mkv"
     ,(lambda ()
        (pkg-write "meta.txt" pkg-chapters-metadata)
        (pkg-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=6"
                    "-i" "meta.txt" "-map_metadata" "1" "-map_chapters" "1"
                    "-c:v" "mpeg4" "chapters.mkv")))
    ("tracks.mkv"
     ,(lambda ()
        ;; The subtitle covers the whole picture's lower part, so that frames with and
        ;; without it differ.
        (pkg-write "sub.srt" "1\n00:00:00,000 --> 00:00:09,000\nHELLO SUBTITLE\n")
        (pkg-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=320x240:rate=10:duration=8"
                    "-f" "lavfi" "-i" "sine=frequency=440:duration=8"
                    "-f" "lavfi" "-i" "sine=frequency=880:duration=8" "-i" "sub.srt"
                    "-map" "0" "-map" "1" "-map" "2" "-map" "3"
                    "-c:v" "mpeg4" "-c:a" "aac" "-c:s" "srt"
                    "-metadata:s:a:0" "language=eng" "-metadata:s:a:0" "title=Main"
                    "-metadata:s:a:1" "language=fre" "-metadata:s:a:1" "title=Commentary"
                    "-metadata:s:s:0" "language=ger" "-metadata:s:s:0" "title=Full text"
                    "tracks.mkv")))
    ("full.mkv"
     ,(lambda ()
        (pkg-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=10"
                    "-c:v" "mpeg4" "full.mkv")))
    ("truncated.mkv"
     ,(lambda ()
        (let ((full (with-temp-buffer
                      (set-buffer-multibyte nil)
                      (insert-file-contents-literally (pkg-file "full.mkv"))
                      (buffer-string))))
          (pkg-write-bytes "truncated.mkv" (substring full 0 (/ (length full) 5))))))
    ;; Wider than any screen, in four frames of JPEG: quick to make and to decode.
    ("oversized.mkv"
     ,(lambda ()
        (pkg-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=9000x3000:rate=2:duration=2"
                    "-c:v" "mjpeg" "-q:v" "8" "oversized.mkv")))
    ("corrupt.mkv"
     ,(lambda ()
        (pkg-write-bytes "corrupt.mkv"
                         (apply #'unibyte-string
                                (mapcar (lambda (_) (random 256)) (make-list 65536 0))))))
    ;; Audio files live in directories of their own: libmpv takes a cover.png next to a file
    ;; as its cover art.
    ("audio/tune.flac"
     ,(lambda ()
        (make-directory (expand-file-name "audio" pkg-dir) t)
        (pkg-ffmpeg "-f" "lavfi" "-i" "sine=frequency=440:duration=5"
                    "-metadata" "title=Quiet tune" "-metadata" "artist=The Testers"
                    "-c:a" "flac" "audio/tune.flac")))
    ("covered/covered.flac"
     ,(lambda ()
        (pkg-file "audio/tune.flac")
        (make-directory (expand-file-name "covered" pkg-dir) t)
        (pkg-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=64x64:rate=1:duration=1"
                    "-frames:v" "1" "cover.png")
        (pkg-ffmpeg "-i" "audio/tune.flac" "-i" "cover.png" "-map" "0" "-map" "1"
                    "-c" "copy" "-disposition:v" "attached_pic" "covered/covered.flac"))))
  "The media files the suites play, each with the function that makes it.")

(defun pkg-video (name seconds &rest args)
  "Make the video NAME of SECONDS of testsrc2 at 320x240, 25 fps; return its file.
ARGS go before the output: further inputs, maps and codecs."
  (let ((file (expand-file-name name pkg-dir)))
    (unless (file-exists-p file)
      (apply #'pkg-ffmpeg "-f" "lavfi" "-i"
             (format "testsrc2=size=320x240:rate=25:duration=%s" seconds)
             (append args (list file))))
    file))

(defun pkg-file (name)
  "Return the absolute name of the file NAME in the suite's directory.
A media file of `pkg-media' is made first if it is not there yet."
  (let ((file (expand-file-name name pkg-dir))
        (maker (cadr (assoc name pkg-media))))
    (when (and maker (not (file-exists-p file)))
      (funcall maker))
    file))

;;;; Driving a player

(defun pkg-key (key)
  "Run the command that KEY runs in the current buffer."
  (let ((command (key-binding (kbd key))))
    (should (commandp command))
    (call-interactively command)))

(defun pkg-wait (pred &optional seconds)
  "Wait until PRED holds (the timer keeps serving the player) and return its value."
  (let ((value (trel-test-wait-until pred seconds)))
    (should value)
    value))

(defun pkg-prop (name type pred &optional seconds)
  "Wait until PRED holds for property NAME read as TYPE; return its value.
Wait at most SECONDS, by default 20."
  (let (value)
    (pkg-wait (lambda () (funcall pred (setq value (trel-video-mpv-get name type)))) seconds)
    value))

(defun pkg-loaded ()
  "Wait until the current player has loaded its file and is past its start."
  (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 0.05))))
  ;; Let the timer read the state the header line shows.
  (sleep-for 0.15))

(defun pkg-frames-at-least (n)
  "Wait until the current player has shown N frames."
  (let ((buffer (current-buffer)))
    (pkg-wait (lambda () (>= (trel-video-mpv-frames-shown buffer) n)))))

(defmacro pkg-messages (&rest body)
  "Run BODY; return the messages it shows, oldest first."
  `(let ((log nil))
     (cl-letf* ((real (symbol-function 'message))
                ((symbol-function 'message)
                 (lambda (fmt &rest args)
                   (when fmt (push (apply #'format-message fmt args) log))
                   (apply real fmt args))))
       ,@body)
     (nreverse log)))

(defun pkg-near (a b &optional tolerance)
  "Return non-nil when A and B are numbers less than TOLERANCE (default 0.05) apart."
  (and (numberp a) (numberp b) (< (abs (- a b)) (or tolerance 0.05))))

(defun pkg-click (window pos)
  "Return a mouse-1 click event at POS in WINDOW."
  (list 'mouse-1 (list window pos '(0 . 0) 0)))

;;;; What the buffer shows

(defun pkg-image ()
  "The image on the player buffer's screen, as its property list."
  (let ((image (get-char-property (point-min) 'display)))
    (and (eq (car-safe image) 'image) (cdr image))))

(defun pkg-screen-text ()
  "Return the text the player buffer shows in place of its picture, or nil."
  (let ((d (get-char-property (point-min) 'display)))
    (and (stringp d) d)))

(defun pkg-bar-start (header)
  "Return where the progress bar starts in HEADER, or nil when it has none."
  (text-property-any 0 (length header) 'trel-video-mpv-bar t header))

(defun pkg-ring-bytes ()
  "The length of a 320x240 file of the current player's ring."
  (if (eq (trel-video-mpv--ring-display-type (trel-video-mpv--player-display
                                              trel-video-mpv--current))
          'pbm)
      (+ (length pkg-ppm-header) (* 320 240 3))
    pkg-tiff-bytes))

(defun pkg-check-image (file width height)
  "Check that FILE is a PNG or JPEG image, a PNG one of WIDTH x HEIGHT."
  (let ((bytes (with-temp-buffer
                 (set-buffer-multibyte nil)
                 (insert-file-contents-literally file)
                 (buffer-string))))
    (pcase (file-name-extension file)
      ("png"
       (should (string-prefix-p "\211PNG\r\n\032\n" bytes))
       ;; IHDR: width and height, 4 bytes each, big-endian.
       (should (equal (substring bytes 16 24)
                      (unibyte-string 0 0 (ash width -8) (logand width 255)
                                      0 0 (ash height -8) (logand height 255)))))
      ("jpg"
       (should (string-prefix-p "\377\330\377" bytes))
       (should (string-suffix-p "\377\331" bytes)))
      (_ (ert-fail (format "unexpected image file %s" file))))))

(provide 'package-helpers)
;;; package-helpers.el ends here
