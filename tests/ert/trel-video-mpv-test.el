;;; trel-video-mpv-test.el --- the player buffer driven by its keys, mouse and commands  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-test-keys-drive-the-player ()
  "The keys of the mode reach the player's properties and commands."
  (trel-test-use-real)
  ;; A generated source cannot seek back by itself: the cache holds what was played.
  (let ((trel-video-mpv-options '(("cache" . "yes"))))
    (trel-test-with-player b pkg-source
      (pkg-prop "time-pos" 'float (lambda (v) (and v (>= v 1.0))))
      ;; SPC pauses and resumes.
      (pkg-key "SPC")
      (should (trel-video-mpv-get "pause" 'bool))
      (pkg-key "SPC")
      (should-not (trel-video-mpv-get "pause" 'bool))
      (pkg-key "SPC")
      ;; Seeking moves the position, forward and back.
      (let ((p0 (trel-video-mpv-get "time-pos" 'float)))
        (pkg-key "<right>")
        (let ((p1 (pkg-prop "time-pos" 'float (lambda (v) (and v (> v p0))))))
          (pkg-key "<left>")
          (pkg-prop "time-pos" 'float (lambda (v) (and v (< v p1))))))
      ;; A frame step moves one frame on and stays paused. time-pos shows a seek's target at once,
      ;; and a step asked for before the seek has ended is taken into it, so wait for the end.
      (pkg-prop "seeking" 'bool #'not)
      (let ((p0 (pkg-prop "time-pos" 'float #'identity)))
        (pkg-key ".")
        (pkg-prop "time-pos" 'float (lambda (v) (and v (> v p0))))
        ;; libmpv plays the frame, then pauses again.
        (pkg-prop "pause" 'bool #'identity))
      ;; Speed, volume, mute and subtitles.
      (dolist (c '(("]" "speed" float 1.1) ("]" "speed" float 1.21) ("[" "speed" float 1.1)
                   ("DEL" "speed" float 1.0) ("0" "volume" float 102.0) ("9" "volume" float 100.0)
                   ("m" "mute" bool t) ("m" "mute" bool nil) ("j" "sid" string "no")
                   ("J" "sid" string "no")))
        (ert-info ((format "%S" c) :prefix "row: ")
          (pcase-let ((`(,key ,name ,type ,want) c))
            (pkg-key key)
            (let ((got (trel-video-mpv-get name type)))
              (if (floatp want)
                  (should (< (abs (- got want)) 1e-6))
                (should (equal got want))))))))))


(ert-deftest trel-video-mpv-test-save-frame-writes-an-image ()
  "`s' saves the current frame at the video's size: to the file asked for, in the type its
name asks for, or else to a new file named after the title and the position."
  (trel-test-use-real)
  (let ((trel-video-mpv-frame-directory (make-temp-file "package-test-frames-" t)))
    (unwind-protect
        (trel-test-with-player b pkg-source
          (pkg-frames-at-least 1)
          (should (eq (key-binding "s") #'trel-video-mpv-save-frame))
          (dolist (ext '("png" "jpg"))
            (let ((file (expand-file-name (concat "asked." ext) trel-video-mpv-frame-directory)))
              (should (equal (trel-video-mpv-save-frame file) file))
              (pkg-check-image file 320 240)))
          ;; Paused, two frames in a row have the same position but not the same file.
          (trel-video-mpv-toggle-pause)
          (let ((one (trel-video-mpv-save-frame))
                (two (trel-video-mpv-save-frame)))
            (should (string-match-p "/lavfi-testsrc2-size-320x240-rate-30-at-0m[0-9.]+s\\.png\\'"
                                    one))
            (should (equal two (concat (file-name-sans-extension one) "-1.png")))
            (pkg-check-image one 320 240)
            (pkg-check-image two 320 240)))
      (delete-directory trel-video-mpv-frame-directory t))))


(ert-deftest trel-video-mpv-test-play-reads-the-dired-entry ()
  "In Dired the file at point is the one to play."
  (let ((dir (make-temp-file "package-test-dired-" t)))
    (unwind-protect
        (let ((file (expand-file-name "clip.mkv" dir)))
          (write-region "" nil file)
          (with-current-buffer (dired-noselect dir)
            (unwind-protect
                (progn
                  (dired-goto-file file)
                  (should (equal (trel-video-mpv--read-source) file)))
              (kill-buffer))))
      (delete-directory dir t))))


(ert-deftest trel-video-mpv-test-dired-reads-marks-and-urls ()
  "In Dired the marked files are played, or the file at point; C-u asks for a URL."
  (let ((dir (pkg-file "dired/")))
    (dolist (f '("a.mkv" "b.mkv" "c.mkv"))
      (pkg-write (concat "dired/" f) ""))
    (with-current-buffer (dired-noselect dir)
      (unwind-protect
          (progn
            (dired-goto-file (expand-file-name "b.mkv" dir))
            (should (equal (trel-video-mpv--read-source) (expand-file-name "b.mkv" dir)))
            (dired-mark 1)
            (dired-goto-file (expand-file-name "a.mkv" dir))
            (dired-mark 1)
            (should (equal (trel-video-mpv--read-source)
                           (list (expand-file-name "a.mkv" dir) (expand-file-name "b.mkv" dir))))
            (cl-letf (((symbol-function 'read-string) (lambda (&rest _) "https://example.org/v")))
              (let ((current-prefix-arg '(4)))
                (should (equal (trel-video-mpv--read-source) "https://example.org/v")))))
        (kill-buffer)))))


;;;; Chapters, tracks, loops

(ert-deftest trel-video-mpv-test-chapters ()
  "PgUp and PgDn move between chapters as in mpv, a chapter can be picked by its title, and
the header line shows the current chapter's title."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "chapters.mkv")
    (pkg-loaded)
    (trel-video-mpv-toggle-pause)
    (should (string-match-p "Opening" (trel-video-mpv--header-line)))
    (let ((log (pkg-messages (pkg-key "<prior>"))))
      (should (member "Chapter 2 of 3: Middle part" log)))
    (pkg-prop "chapter" 'int (lambda (v) (eql v 1)))
    (pkg-wait (lambda () (string-match-p "Middle part" (trel-video-mpv--header-line))))
    (pkg-key "<next>")
    (pkg-prop "chapter" 'int (lambda (v) (eql v 0)))
    (cl-letf (((symbol-function 'completing-read)
               (lambda (_prompt choices &rest _)
                 (should (equal choices '("1. Opening (0:00)" "2. Middle part (0:02)"
                                          "3. Ending (0:04)")))
                 "3. Ending (0:04)")))
      (pkg-key "c"))
    (pkg-prop "chapter" 'int (lambda (v) (eql v 2)))
    (pkg-wait (lambda () (string-match-p "Ending" (trel-video-mpv--header-line))))))


(ert-deftest trel-video-mpv-test-tracks ()
  "# cycles the audio tracks, _ the video tracks, j and J the subtitles and v their
visibility; the messages name each track's title and language."
  (trel-test-use-real)
  ;; Tracks chosen before are remembered with the position: this test starts afresh.
  (let ((trel-video-mpv-resume nil))
    (trel-test-with-player b (pkg-file "tracks.mkv")
      (pkg-loaded)
      (dolist (c '(("#" "aid" "2" "Audio track 2 \"Commentary\" (fre), 2 of 2")
                   ("#" "aid" "no" "Audio off")
                   ("#" "aid" "1" "Audio track 1 \"Main\" (eng), 1 of 2")
                   ("j" "sid" "1" "Subtitles track 1 \"Full text\" (ger), 1 of 1")
                   ("J" "sid" "no" "Subtitles off")
                   ("J" "sid" "1" "Subtitles track 1 \"Full text\" (ger), 1 of 1")
                   ("v" "sub-visibility" "no" "Subtitles hidden")
                   ("v" "sub-visibility" "yes" "Subtitles shown")
                   ("_" "vid" "no" "Video off")))
        (ert-info ((format "%S" c) :prefix "row: ")
          (ert-info ((format "%s -> %s" (nth 0 c) (nth 3 c)) :prefix "key: ")
            (let ((log (pkg-messages (pkg-key (nth 0 c)))))
              (should (equal (trel-video-mpv-get (nth 1 c) 'string) (nth 2 c)))
              (should (member (nth 3 c) log))))))
      ;; Without its video track the file shows the placeholder; with it again, the picture.
      (pkg-wait (lambda () (pkg-screen-text)))
      (should (string-match-p "No video" (pkg-screen-text)))
      (let ((n (trel-video-mpv-frames-shown)))
        (pkg-key "_")
        (should (equal (trel-video-mpv-get "vid" 'string) "1"))
        (pkg-wait (lambda () (> (trel-video-mpv-frames-shown) n)))
        (should-not (pkg-screen-text))))))


(ert-deftest trel-video-mpv-test-loops ()
  "l sets A, then B, then clears the A-B loop; L loops the file and stops; the header line
shows both without moving its progress bar."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "chapters.mkv")
    (pkg-loaded)
    (let ((start (pkg-bar-start (trel-video-mpv--header-line))))
      (should start)
      (pkg-key "l")
      (should (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-a"))
      (should (string-match-p " A-  " (trel-video-mpv--header-line)))
      (sleep-for 0.3)
      (pkg-key "l")
      (should (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-b"))
      (should (string-match-p " A-B " (trel-video-mpv--header-line)))
      (pkg-key "L")
      (should (equal (trel-video-mpv-get "loop-file" 'string) "inf"))
      (let ((header (trel-video-mpv--header-line)))
        (should (string-match-p " A-B loop " header))
        (should (eql (pkg-bar-start header) start)))
      (pkg-key "l")
      (should-not (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-a"))
      (pkg-key "L")
      (should (equal (trel-video-mpv-get "loop-file" 'string) "no"))
      (should-not (string-match-p "A-\\|loop" (trel-video-mpv--header-line))))))


(ert-deftest trel-video-mpv-test-mouse ()
  "A click on the progress bar seeks there, a click on the picture pauses and resumes, and
the wheel seeks as in mpv instead of scrolling."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "full.mkv")
    (pkg-loaded)
    (trel-video-mpv-toggle-pause)
    (let* ((window (selected-window))
           (header (trel-video-mpv--header-line))
           (start (pkg-bar-start header))
           (end (next-single-property-change start 'trel-video-mpv-bar header))
           (middle (/ (+ start end) 2))
           (posn (lambda (area object)
                   (list window area '(0 . 0) 0 object (and (null area) (point-min))
                         '(0 . 0) nil '(0 . 0) '(1 . 1)))))
      (should (eq (lookup-key (get-text-property middle 'local-map header) [header-line mouse-1])
                  #'trel-video-mpv-mouse-seek))
      (trel-video-mpv-mouse-seek (list 'mouse-1 (funcall posn 'header-line (cons header middle))))
      (pkg-prop "time-pos" 'float (lambda (v) (and v (< 4.0 v 6.0))))
      (dolist (c '(([mouse-4] 2.0) ([mouse-5] -2.0) ([wheel-up] 2.0)))
        (ert-info ((format "%s" (car c)) :prefix "wheel: ")
          (let ((trel-video-mpv-wheel-seek-step 2)
                (before (pkg-prop "time-pos" 'float #'identity)))
            (funcall (key-binding (car c)) (list (aref (car c) 0) (funcall posn nil nil)))
            (pkg-prop "time-pos" 'float
                              (lambda (v) (and v (< (abs (- v before (cadr c))) 0.5)))))))
      (should (trel-video-mpv-get "pause" 'bool))
      (funcall (key-binding [mouse-1]) (list 'mouse-1 (funcall posn nil nil)))
      (should-not (trel-video-mpv-get "pause" 'bool)))))


(ert-deftest trel-video-mpv-test-space-at-end-and-reload ()
  "SPC at the end plays again from the start; g loads the file again where it was."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "chapters.mkv")
    (pkg-loaded)
    (trel-video-mpv-seek 10)
    (pkg-prop "eof-reached" 'bool #'identity)
    (pkg-key "SPC")
    (pkg-prop "time-pos" 'float (lambda (v) (and v (< 0.05 v 2.0))))
    (should-not (trel-video-mpv-get "pause" 'bool))
    (trel-video-mpv-set "pause" t)
    (trel-video-mpv-command "seek" "3" "absolute")
    (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 2.9))))
    (let ((loads 0))
      (add-hook 'trel-video-mpv-file-loaded-functions (lambda (_) (cl-incf loads)) nil t)
      (pkg-key "g")
      (pkg-wait (lambda () (= loads 1)))
      (pkg-prop "time-pos" 'float (lambda (v) (and v (< 2.8 v 3.5)))))))


(ert-deftest trel-video-mpv-test-save-frame-with-and-without-subtitles ()
  "s saves the frame with the subtitles on the screen, S without them."
  (trel-test-use-real)
  (let ((trel-video-mpv-frame-directory (make-temp-file "player-test-frames-" t)))
    (unwind-protect
        (trel-test-with-player b (pkg-file "tracks.mkv")
          (pkg-loaded)
          (trel-video-mpv-toggle-pause)
          (pkg-key "j")
          (should (equal (trel-video-mpv-get "sid" 'string) "1"))
          ;; Let the subtitle reach the frame.
          (trel-video-mpv-command "seek" "1" "absolute")
          (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 0.9))))
          (sleep-for 0.3)
          (let* ((dir trel-video-mpv-frame-directory)
                 (with (progn (pkg-key "s")
                              (car (directory-files dir t "\\.png\\'"))))
                 (without (progn (delete-file with)
                                 (pkg-key "S")
                                 (car (directory-files dir t "\\.png\\'"))))
                 (read (lambda (f) (with-temp-buffer
                                     (set-buffer-multibyte nil)
                                     (insert-file-contents-literally f)
                                     (buffer-string)))))
            (should without)
            (copy-file without (concat with ".bak"))
            (pkg-key "s")
            (let ((again (car (directory-files dir t "-1\\.png\\'"))))
              ;; Same frame, same size; only the subtitle tells them apart.
              (should again)
              (should (equal (substring (funcall read again) 16 24)
                             (substring (funcall read without) 16 24)))
              (should-not (equal (funcall read again) (funcall read without))))))
      (delete-directory trel-video-mpv-frame-directory t))))

(provide 'trel-video-mpv-test)
;;; trel-video-mpv-test.el ends here
