;;; trel-video-mpv-notes-test.el --- notes on a video, with libmpv, ffmpeg and tesseract  -*- lexical-binding: t; -*-

;; The fixture, which ffmpeg makes: 8 s of a white picture with two lines of large black text
;; ("HELLO NOTES" at the top left, "FRAME TEXT" at the bottom right), a subtitle track of two
;; cues, three chapters and a sound. The commands are driven by their keys in a buffer of
;; notes beside the player, and each result waited for as a user would: the video plays on.

(require 'package-helpers)
(require 'org)
(require 'trel-video-mpv-notes)

(defconst notes-test-font "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
  "The font of the text drawn on the fixture (Debian: fonts-dejavu-core).")

(defconst notes-test-srt
  "1\n00:00:01,000 --> 00:00:03,000\nFIRST CUE\n\n\
2\n00:00:04,000 --> 00:00:06,500\nSECOND <i>cue</i>\nline two\n")

(defconst notes-test-chapters ";FFMETADATA1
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
END=8000
title=Ending
")

(defun notes-test-video ()
  "Return the fixture, made once."
  (let ((file (expand-file-name "notes video.mkv" pkg-dir)))
    (unless (file-exists-p file)
      (unless (file-exists-p notes-test-font)
        (error "The font %s is missing (Debian: fonts-dejavu-core)" notes-test-font))
      (pkg-write "notes.srt" notes-test-srt)
      (pkg-write "notes-chapters.txt" notes-test-chapters)
      (pkg-ffmpeg "-f" "lavfi" "-i" "color=c=white:size=640x360:rate=25:duration=8"
                  "-f" "lavfi" "-i" "sine=frequency=440:duration=8"
                  "-i" "notes.srt" "-i" "notes-chapters.txt"
                  "-map" "0" "-map" "1" "-map" "2" "-map_chapters" "3"
                  "-vf" (format "drawtext=fontfile=%s:text='HELLO NOTES':fontsize=48:\
fontcolor=black:x=30:y=40,drawtext=fontfile=%s:text='FRAME TEXT':fontsize=48:\
fontcolor=black:x=300:y=250" notes-test-font notes-test-font)
                  "-c:v" "libx264" "-preset" "ultrafast" "-qp" "10" "-g" "25"
                  "-c:a" "aac" "-c:s" "srt" "notes video.mkv"))
    file))

(defmacro notes-test-with (player notes mode &rest body)
  "Play the fixture in PLAYER, paused, beside a buffer NOTES in MODE with the notes mode.
Run BODY in NOTES, in the selected window, then kill both."
  (declare (indent 3))
  `(let ((trel-video-mpv-resume nil)
         (trel-video-mpv-notes-media-directory (expand-file-name "media-%s" pkg-dir)))
     (pkg-with-player ,player (notes-test-video) '(("pause" . "yes"))
       (pkg-prop "time-pos" 'float #'identity)
       ;; The position can come before the video output knows the picture's size.
       (pkg-prop "dwidth" 'int #'identity)
       (let ((,notes (generate-new-buffer "notes-test")))
         (unwind-protect
             (progn
               (delete-other-windows)
               (switch-to-buffer ,player)
               (select-window (split-window))
               (switch-to-buffer ,notes)
               (funcall ,mode)
               (trel-video-mpv-notes-mode 1)
               ,@body)
           (with-current-buffer ,notes (set-buffer-modified-p nil))
           (kill-buffer ,notes)
           (delete-other-windows))))))

(defun notes-test-at (player seconds)
  "Seek PLAYER, paused, to SECONDS and wait until it is there, its frame shown.
A seek libmpv takes up together with one of its own, such as the one that
reads a subtitle track just chosen, can end elsewhere: it is asked for again.
The position comes before the frame: until libmpv's video output has the
frame, the player has no picture to save (`dwidth')."
  (with-current-buffer player
    (pkg-wait
     (lambda ()
       (trel-video-mpv-command "seek" (number-to-string seconds) "absolute+exact")
       (trel-test-wait-until
        (lambda () (pkg-near (trel-video-mpv-get "time-pos" 'float) seconds 0.05))
        5)))
    (pkg-wait (lambda () (trel-video-mpv-get "dwidth" 'int)))))

(defun notes-test-play (player from to &optional out-of-cue)
  "Choose PLAYER's subtitle track, play it from FROM (nil: from where it is) to TO, pause.
Wait until it shows a cue, or with OUT-OF-CUE until it shows none.  Played through, as a
user would, rather than sought into: a paused player that has sought shows the cue of
where it was, or none if the seek landed past the cue's packet in the file."
  (with-current-buffer player
    (trel-video-mpv-set "sid" 1)
    (when from
      (notes-test-at player from))
    (trel-video-mpv-set "pause" nil)
    (pkg-prop "time-pos" 'float (lambda (v) (and v (>= v to))))
    (trel-video-mpv-set "pause" t)
    ;; Between cues libmpv's text is empty.
    (pkg-wait (lambda () (eq (and (member (trel-video-mpv-get "sub-text" 'string) '(nil "")) t)
                             (and out-of-cue t))))))

(defun notes-test-key (keys)
  "Run the command of KEYS, such as \"C-c _ f\", in the current buffer."
  (pkg-key keys))

(defun notes-test-wait-jobs (notes &optional seconds)
  "Wait until NOTES have nothing being made, for at most SECONDS (default 60)."
  (pkg-wait (lambda () (null (buffer-local-value 'trel-video-mpv-notes--jobs notes)))
            (or seconds 60)))

(defun notes-test-lines (notes)
  "Return the lines of NOTES."
  (split-string (with-current-buffer notes (buffer-string)) "\n"))

(defun notes-test-link-regexp (seconds &optional org)
  "Return a regexp of the link to the fixture at SECONDS, in Org's brackets if ORG.
SECONDS is whole, or nil for any time: the link may be a few hundredths later, where libmpv
has the frame or the cue (the sound's encoder delay shifts the fixture's times)."
  (let ((link (concat (regexp-quote (string-remove-suffix
                                      "0" (trel-video-mpv-org-link-string (notes-test-video) 0)))
                      (if seconds
                          (concat (number-to-string seconds) "\\(?:\\.0[0-9]*\\)?")
                        "[0-9.]+"))))
    (if org
        (concat "\\[\\[" link "\\]\\[notes video\\.mkv 0:0[0-9]\\]\\]")
      link)))

(ert-deftest trel-video-mpv-notes-test-tied-and-links ()
  "The mode ties the notes to the player shown beside them; its key inserts the link to the
moment on a line of its own, in Org an Org link; n in the player puts the link there without
asking; Markdown notes get a Markdown link."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (should (eq trel-video-mpv--notes-player player))
    (notes-test-at player 2)
    (insert "* Notes\nSome text")
    (notes-test-key "C-c _ n")
    (with-current-buffer player
      (cl-letf (((symbol-function 'read-buffer) (lambda (&rest _) (ert-fail "asked"))))
        (pkg-key "n")))
    (let ((lines (notes-test-lines notes)))
      (should (equal (length lines) 4))
      ;; The space left to type after the first link goes once the second comes.
      (should (string-match-p (concat "\\`" (notes-test-link-regexp 2 t) "\\'") (nth 2 lines)))
      (should (string-match-p (concat "\\`" (notes-test-link-regexp 2 t) " \\'") (nth 3 lines))))
    (erase-buffer)
    (setq buffer-file-name (expand-file-name "notes.md" pkg-dir))
    (unwind-protect
        (progn
          (text-mode)
          (trel-video-mpv-notes-mode 1)
          (notes-test-key "C-c _ n")
          (should (string-match-p
                   "\\`\\[notes video\\.mkv 0:02\\](trel-video-mpv:[^ ]*/notes%20video\\.mkv::2) \\'"
                   (buffer-string))))
      (setq buffer-file-name nil))))

(ert-deftest trel-video-mpv-notes-test-frame ()
  "The frame goes into a file beside the notes, written by libmpv while Emacs goes on, and
into the notes where point was, after the link to its moment: an Org image link, whatever
was typed meanwhile staying after it. With C-u the subtitles on the screen are left out."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (notes-test-play player 0.8 1.6)
    (let ((trel-video-mpv-notes-frame-subtitles t))
      (notes-test-key "C-c _ f")
      (should (string-match-p "frame" (trel-video-mpv-notes--lighter)))
      (insert "typed meanwhile")
      (notes-test-wait-jobs notes)
      (let ((current-prefix-arg '(4)))
        (call-interactively (key-binding (kbd "C-c _ f"))))
      (notes-test-wait-jobs notes))
    (let* ((lines (notes-test-lines notes))
           (files (directory-files (expand-file-name "media-notes-test" pkg-dir) t "\\.png\\'")))
      (ert-info ((format "%S" lines))
        (should (= (length lines) 7))
        (should (string-match-p (concat "\\`" (notes-test-link-regexp nil t) "\\'") (nth 0 lines)))
        (should (equal (nth 1 lines) "#+attr_org: :width 480"))
        (should (string-match-p "\\`\\[\\[file:.*media-notes-test/notes-video-0h00m0[12]\\.[0-9]+s\\.png\\]\\]\\'"
                                (nth 2 lines)))
        (should (equal (nth 3 lines) "typed meanwhile"))
        (should (equal (nth 4 lines) (nth 0 lines)))
        (should (string-match-p "\\`\\[\\[file:.*\\.png\\]\\]\\'" (nth 6 lines))))
      (should (= (length files) 2))
      (dolist (f files) (pkg-check-image f 640 360))
      ;; No half-written file is left beside them.
      (should-not (directory-files (expand-file-name "media-notes-test" pkg-dir) nil "\\`\\.[^.]"))
      ;; With and without the cue on the screen.
      (should-not (equal (md5 (with-temp-buffer (insert-file-contents-literally (nth 0 files))
                                                (buffer-string)))
                         (md5 (with-temp-buffer (insert-file-contents-literally (nth 1 files))
                                                (buffer-string))))))))

(ert-deftest trel-video-mpv-notes-test-cue ()
  "The cue being spoken goes in with the link to its start, to the millisecond; without a
subtitle track chosen, or between cues, the command says why."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (notes-test-at player 4.5)
    (let ((err (should-error (notes-test-key "C-c _ c") :type 'user-error)))
      (should (string-match-p "No subtitle track is chosen" (cadr err))))
    (notes-test-play player 0.1 0.3 t)
    (let ((err (should-error (notes-test-key "C-c _ c") :type 'user-error)))
      (should (string-match-p "No cue is spoken at 0:00" (cadr err))))
    (notes-test-play player nil 4.4)
    (notes-test-key "C-c _ c")
    (should (string-match-p (concat "\\`" (notes-test-link-regexp 4 t)
                                    " SECOND cue line two \\'")
                            (buffer-string)))))

(defun notes-test-duration (file)
  "Return the duration of FILE as ffprobe reads it."
  (with-temp-buffer
    (should (eql 0 (call-process "ffprobe" nil t nil "-v" "error" "-show_entries"
                                 "format=duration" "-of" "csv=p=0" file)))
    (string-to-number (buffer-string))))

(ert-deftest trel-video-mpv-notes-test-clips ()
  "The A-B loop is cut into a WebM clip, the cue's span into a GIF, by ffmpeg in the
background while the mode line counts; each is linked after the link to its start. ffmpeg's
own message is shown when it fails, and a missing ffmpeg is named with its package."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (with-current-buffer player
      (trel-video-mpv-set "ab-loop-a" 1.0)
      (trel-video-mpv-set "ab-loop-b" 2.5))
    (notes-test-key "C-c _ v")
    (should (string-match-p "clip" (trel-video-mpv-notes--lighter)))
    (notes-test-wait-jobs notes)
    (let ((clip (car (directory-files (expand-file-name "media-notes-test" pkg-dir) t
                                      "\\.webm\\'"))))
      (should clip)
      (should (pkg-near (notes-test-duration clip) 1.5 0.15))
      (should (string-match-p (concat "\\`" (notes-test-link-regexp 1 t) "\n\\[\\[file:[^]]*"
                                      (regexp-quote (file-name-nondirectory clip)) "\\]\\]\\'")
                              (buffer-string))))
    (erase-buffer)
    (with-current-buffer player
      (trel-video-mpv-set "ab-loop-a" "no")
      (trel-video-mpv-set "ab-loop-b" "no"))
    (notes-test-play player 3.7 4.4)
    (let ((trel-video-mpv-notes-clip-format 'gif))
      (notes-test-key "C-c _ v")
      (notes-test-wait-jobs notes))
    (let ((clip (car (directory-files (expand-file-name "media-notes-test" pkg-dir) t
                                      "\\.gif\\'"))))
      (should clip)
      (should (string-prefix-p "GIF89a" (with-temp-buffer
                                          (insert-file-contents-literally clip nil 0 6)
                                          (buffer-string))))
      (should (pkg-near (notes-test-duration clip) 2.5 0.2))
      (should (string-match-p (concat "\\`" (notes-test-link-regexp 4 t)) (buffer-string))))
    (erase-buffer)
    ;; ffmpeg fails: its message is shown, nothing is inserted, no file is left.
    (let ((before (directory-files (expand-file-name "media-notes-test" pkg-dir)))
          (trel-video-mpv-notes-clip-format 'gif)
          (trel-video-mpv-notes-gif-rate -1))
      (should (cl-some (lambda (m) (string-match-p "ffmpeg failed (exit 1): .*timebase" m))
                       (pkg-messages
                        (notes-test-key "C-c _ v")
                        (notes-test-wait-jobs notes))))
      (should (equal (buffer-string) ""))
      (should (equal (directory-files (expand-file-name "media-notes-test" pkg-dir)) before)))
    (let* ((trel-video-mpv-ffmpeg-program "no-such-ffmpeg")
           (err (should-error (notes-test-key "C-c _ v") :type 'user-error)))
      (should (string-match-p "needs no-such-ffmpeg.*sudo apt install ffmpeg" (cadr err))))))

(ert-deftest trel-video-mpv-notes-test-text ()
  "tesseract reads the text on the frame, which goes in after the link to the moment; a
rectangle in the video's pixels limits it to what is inside; a missing tesseract is named
with its packages."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (notes-test-at player 1)
    (notes-test-key "C-c _ t")
    (should (string-match-p "text" (trel-video-mpv-notes--lighter)))
    (notes-test-wait-jobs notes)
    (let ((lines (notes-test-lines notes)))
      (ert-info ((format "%S" lines))
        (should (string-match-p (concat "\\`" (notes-test-link-regexp 1 t) "\\'") (nth 0 lines)))
        (should (member "HELLO NOTES" lines))
        (should (member "FRAME TEXT" lines))))
    (goto-char (point-max))
    (insert "\n")
    (let ((start (point)))
      (trel-video-mpv-notes-text-in-rectangle '(280 230 360 100))
      (notes-test-wait-jobs notes)
      (should (string-match-p (concat "\\`" (notes-test-link-regexp 1 t) "\nFRAME TEXT\\'")
                              (buffer-substring start (point-max)))))
    (let* ((trel-video-mpv-tesseract-program "no-such-tesseract")
           (err (should-error (notes-test-key "C-c _ t") :type 'user-error)))
      (should (string-match-p "sudo apt install tesseract-ocr tesseract-ocr-eng" (cadr err))))))

(ert-deftest trel-video-mpv-notes-test-rectangles ()
  "A drag on a picture maps to the video's pixels, through the picture's place and size
on the screen, read from the drag's start; a corner outside the picture is taken to its edge,
and a drag that does not start on a picture is refused."
  (pcase-dolist (`(,xy ,origin ,shown ,video ,want)
                 '(((10 . 20) (10 . 20) (320 . 180) (640 . 360) (0 . 0))
                   ((170 . 110) (10 . 20) (320 . 180) (640 . 360) (320 . 180))
                   ((330 . 200) (10 . 20) (320 . 180) (640 . 360) (640 . 360))
                   ((0 . 500) (10 . 20) (320 . 180) (640 . 360) (0 . 360))
                   ((100 . 100) (0 . 0) (1280 . 720) (640 . 360) (50 . 50))))
    (should (equal (trel-video-mpv-notes--to-video xy origin shown video) want)))
  (should (equal (trel-video-mpv-notes--rectangle '(300 . 40) '(20 . 90)) '(20 40 280 50)))
  ;; A drag that starts on a picture of 320x180 with margins of 20 and 10, whose top left
  ;; corner is at (30 . 20) in the window, and ends on it or outside the window.
  (let* ((w (selected-window))
         (image '(image :type png :file "x.png" :margin (20 . 10)))
         (start (list w 1 '(110 . 60) 0 nil 1 '(0 . 0) image '(100 . 50) '(320 . 180)))
         (inside (list w 1 '(190 . 140) 0 nil 1 '(0 . 0) image '(180 . 130) '(320 . 180)))
         (outside (list (next-window) 1 '(5000 . -3) 0)))
    (should (equal (trel-video-mpv-notes--picture-geometry start) '((30 . 20) . (320 . 180))))
    (should (equal (trel-video-mpv-notes--drag-rectangle (list 'drag-mouse-1 start inside)
                                                         '(640 . 360))
                   '(160 80 160 160)))
    (should (equal (trel-video-mpv-notes--drag-rectangle (list 'drag-mouse-1 start outside)
                                                         '(640 . 360))
                   '(160 0 480 80)))
    (should-error (trel-video-mpv-notes--picture-geometry (list w 1 '(10 . 10) 0 nil 5))
                  :type 'user-error)))

(ert-deftest trel-video-mpv-notes-test-follow ()
  "Following the video, the note of the latest moment at or before the position is
highlighted (notes of another video left out); another window of the notes shows it, while
point in the selected one stays where the user types. The jump key plays the video from the
note at point."
  (trel-test-use-real)
  (notes-test-with player notes #'org-mode
    (let ((link (lambda (s) (trel-video-mpv--org-link-text
                             (trel-video-mpv-org-link-string (notes-test-video) s) "x"))))
      (insert "* Notes\n"
              (funcall link 1) " first\nmore of the first\n\n"
              (funcall link 5) " on the ending\n"
              (trel-video-mpv--org-link-text (trel-video-mpv-org-link-string "/other.mkv" 4) "o")
              " another video\n"
              (funcall link 3) " the middle\n"
              "* Later\n"
              (make-string 80 ?\n)
              "typing here"))
    (let ((other (save-selected-window
                   (select-window (split-window))
                   (switch-to-buffer notes)
                   (set-window-start (selected-window) (point-max))
                   (selected-window)))
          (typing (point-max)))
      (trel-video-mpv-notes-follow-mode 1)
      (let ((highlighted
             (lambda ()
               (let ((o (plist-get trel-video-mpv-notes--follow :overlay)))
                 (and (< (overlay-start o) (overlay-end o))
                      (buffer-substring-no-properties (overlay-start o) (overlay-end o)))))))
        (notes-test-at player 0.5)
        (pkg-wait (lambda () (null (funcall highlighted))))
        (notes-test-at player 1.2)
        (pkg-wait (lambda () (equal (funcall highlighted)
                                    (concat (funcall #'trel-video-mpv--org-link-text
                                                     (trel-video-mpv-org-link-string
                                                      (notes-test-video) 1)
                                                     "x")
                                            " first\nmore of the first\n"))))
        (notes-test-at player 4.2)
        (pkg-wait (lambda () (string-suffix-p " the middle\n" (or (funcall highlighted) ""))))
        (should (= (point) typing))
        (let ((start (overlay-start (plist-get trel-video-mpv-notes--follow :overlay))))
          (should (= (window-point other) start))
          (should (<= (window-start other) start))
          (should (< (count-lines (window-start other) start) (window-body-height other))))
        ;; The jump key on the note of the ending.
        (goto-char (point-min))
        (search-forward "on the ending")
        (notes-test-key "C-c _ j")
        (with-current-buffer player
          (pkg-prop "time-pos" 'float (lambda (v) (pkg-near v 5 0.1)))
          (should (equal (trel-video-mpv-get "chapter" 'int) 2)))
        (should (string-suffix-p " on the ending\n" (funcall highlighted)))
        (trel-video-mpv-notes-follow-mode -1)
        (should-not (plist-get trel-video-mpv-notes--follow :timer))))))

(ert-deftest trel-video-mpv-notes-test-links-read-back ()
  "Notes read their moments back from Org links, Markdown links and bare links, a full stop
after a bare link included, and one note per line."
  (with-temp-buffer
    (insert "[[trel-video-mpv:/v/a \\[1\\].mkv::12.5][d]] and [[trel-video-mpv:/v/b.mkv::3]]\n"
            "[d](trel-video-mpv:/v/a%20b.mkv::7) text\n"
            "See trel-video-mpv:/v/c.mkv::9.25.\n")
    (org-mode)
    (should (equal (mapcar #'cdr (trel-video-mpv-notes--scan))
                   '(("/v/a [1].mkv" 12.5) ("/v/a b.mkv" 7) ("/v/c.mkv" 9.25))))))

(provide 'trel-video-mpv-notes-test)
;;; trel-video-mpv-notes-test.el ends here
