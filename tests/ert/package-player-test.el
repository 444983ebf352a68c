;;; package-player-test.el --- the player's features on real files  -*- lexical-binding: t; -*-

;; The player buffer driven by its keys in batch Emacs against the real libmpv, on small files
;; that ffmpeg makes when the suite starts: chapters from an ffmetadata file, two audio tracks
;; and a subtitle track, an audio file with and without cover art, a truncated file and a file
;; of random bytes.

(require 'package-helpers)
(require 'bookmark)
(require 'dired)

;; Positions are remembered in a directory of the suite's own, never in the user's.
(defconst player-test-dir (make-temp-file "player-test-" t))
(setq trel-video-mpv-resume-directory (expand-file-name "watch-later" player-test-dir))
(add-hook 'kill-emacs-hook (lambda () (delete-directory player-test-dir t)))

(defun player-test-ffmpeg (&rest args)
  "Run ffmpeg quietly with ARGS in the suite's directory."
  (let ((default-directory (file-name-as-directory player-test-dir)))
    (with-temp-buffer
      (unless (eql 0 (apply #'call-process "ffmpeg" nil t nil "-v" "error" "-y" args))
        (error "ffmpeg %S failed: %s" args (buffer-string))))))

(defun player-test-write (name text)
  "Write TEXT to the file NAME in the suite's directory; return its name."
  (let ((file (expand-file-name name player-test-dir)))
    (make-directory (file-name-directory file) t)
    (with-temp-file file (insert text))
    file))

(defun player-test-file (name)
  "Return the absolute name of fixture NAME."
  (expand-file-name name player-test-dir))

(defvar player-test-made nil)

(defun player-test-fixtures ()
  "Make the fixtures once."
  (unless player-test-made
    (player-test-write "meta.txt" ";FFMETADATA1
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
    (player-test-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=6"
                        "-i" "meta.txt" "-map_metadata" "1" "-map_chapters" "1"
                        "-c:v" "mpeg4" "chapters.mkv")
    ;; The subtitle covers the whole picture's lower part, so that frames with and
    ;; without it differ.
    (player-test-write "sub.srt" "1\n00:00:00,000 --> 00:00:09,000\nHELLO SUBTITLE\n")
    (player-test-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=320x240:rate=10:duration=8"
                        "-f" "lavfi" "-i" "sine=frequency=440:duration=8"
                        "-f" "lavfi" "-i" "sine=frequency=880:duration=8" "-i" "sub.srt"
                        "-map" "0" "-map" "1" "-map" "2" "-map" "3"
                        "-c:v" "mpeg4" "-c:a" "aac" "-c:s" "srt"
                        "-metadata:s:a:0" "language=eng" "-metadata:s:a:0" "title=Main"
                        "-metadata:s:a:1" "language=fre" "-metadata:s:a:1" "title=Commentary"
                        "-metadata:s:s:0" "language=ger" "-metadata:s:s:0" "title=Full text"
                        "tracks.mkv")
    (player-test-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=10"
                        "-c:v" "mpeg4" "full.mkv")
    (let ((full (with-temp-buffer
                  (set-buffer-multibyte nil)
                  (insert-file-contents-literally (player-test-file "full.mkv"))
                  (buffer-string))))
      (with-temp-file (player-test-file "truncated.mkv")
        (set-buffer-multibyte nil)
        (insert (substring full 0 (/ (length full) 5)))))
    (with-temp-file (player-test-file "corrupt.mkv")
      (set-buffer-multibyte nil)
      (dotimes (_ 65536) (insert (random 256))))
    ;; Audio files live in directories of their own: libmpv takes a cover.png next to a file
    ;; as its cover art.
    (make-directory (player-test-file "audio") t)
    (player-test-ffmpeg "-f" "lavfi" "-i" "sine=frequency=440:duration=5"
                        "-metadata" "title=Quiet tune" "-metadata" "artist=The Testers"
                        "-c:a" "flac" "audio/tune.flac")
    (make-directory (player-test-file "covered") t)
    (player-test-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=64x64:rate=1:duration=1"
                        "-frames:v" "1" "cover.png")
    (player-test-ffmpeg "-i" "audio/tune.flac" "-i" "cover.png" "-map" "0" "-map" "1"
                        "-c" "copy" "-disposition:v" "attached_pic" "covered/covered.flac")
    (setq player-test-made t)))

(defun player-test-key (key)
  "Run the command that KEY runs in the current buffer."
  (let ((command (key-binding (kbd key))))
    (should (commandp command))
    (call-interactively command)))

(defun player-test-wait (pred &optional seconds)
  "Wait until PRED holds (the timer keeps serving the player) and return its value."
  (let ((value (trel-test-wait-until pred seconds)))
    (should value)
    value))

(defun player-test-prop (name type pred)
  "Wait until PRED holds for property NAME read as TYPE; return its value."
  (let (value)
    (player-test-wait (lambda () (funcall pred (setq value (trel-video-mpv-get name type)))))
    value))

(defun player-test-loaded ()
  "Wait until the current player has loaded its file and is past its start."
  (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 0.05))))
  ;; Let the timer read the state the header line shows.
  (sleep-for 0.15))

(defmacro player-test-messages (&rest body)
  "Run BODY; return the messages it shows, oldest first."
  `(let ((log nil))
     (cl-letf* ((real (symbol-function 'message))
                ((symbol-function 'message)
                 (lambda (fmt &rest args)
                   (when fmt (push (apply #'format-message fmt args) log))
                   (apply real fmt args))))
       ,@body)
     (nreverse log)))

(defun player-test-screen-text ()
  "Return the text the player buffer shows in place of its picture, or nil."
  (let ((d (get-char-property (point-min) 'display)))
    (and (stringp d) d)))

(defun player-test-bar-start (header)
  "Return where the progress bar starts in HEADER, or nil when it has none."
  (text-property-any 0 (length header) 'trel-video-mpv-bar t header))

;;;; Playlists

(ert-deftest player-test-directory-and-playlist-files ()
  "A directory gives its media files in name order and nothing else; M3U and PLS files
give their entries, relative ones taken from the playlist's directory."
  (let ((dir (player-test-file "dir/")))
    (dolist (f '("clip10.mkv" "clip2.MP4" "song.flac" "notes.txt" "clip2.srt" "cover.png"
                 ".hidden.mkv" "list.m3u"))
      (player-test-write (concat "dir/" f) ""))
    (make-directory (expand-file-name "sub.mkv" dir) t)
    (should (equal (mapcar #'file-name-nondirectory (trel-video-mpv--expand-sources dir))
                   '("clip2.MP4" "clip10.mkv" "song.flac")))
    (dolist (c `(("a.m3u" "#EXTM3U\n#EXTINF:12,First\nclip2.MP4\r\n\n/abs/b.mkv\nhttp://h/x.mp4\n"
                  (,(expand-file-name "clip2.MP4" dir) "/abs/b.mkv" "http://h/x.mp4"))
                 ("b.pls" ,(concat "[playlist]\nFile2=two.mkv\nTitle2=Two\nFile1=/abs/one.mkv\n"
                                   "NumberOfEntries=2\n")
                  ("/abs/one.mkv" ,(expand-file-name "two.mkv" dir)))
                 ("c.m3u8" "file:///abs/with%20space.mkv\n" ("/abs/with space.mkv"))))
      (ert-info ((car c) :prefix "playlist: ")
        (let ((file (player-test-write (concat "dir/" (nth 0 c)) (nth 1 c))))
          (should (equal (trel-video-mpv--expand-sources file) (nth 2 c))))))
    (should-error (trel-video-mpv--expand-sources (player-test-file "dir/sub.mkv"))
                  :type 'user-error)))

(ert-deftest player-test-dired-reads-marks-and-urls ()
  "In Dired the marked files are played, or the file at point; C-u asks for a URL."
  (let ((dir (player-test-file "dired/")))
    (dolist (f '("a.mkv" "b.mkv" "c.mkv"))
      (player-test-write (concat "dired/" f) ""))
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

(ert-deftest player-test-playlist-keys-and-view ()
  "A directory plays as a playlist: > and < move in it, the header line shows N/M, the
append command adds to it, and RET in the playlist view plays the entry at point."
  (trel-test-use-real)
  (player-test-fixtures)
  (let ((dir (player-test-file "list/")))
    (make-directory dir t)
    (dolist (f '("one.mkv" "two.mkv"))
      (copy-file (player-test-file "chapters.mkv") (expand-file-name f dir) t))
    (player-test-write "list/readme.txt" "not a video")
    (trel-test-with-player b dir
      (player-test-loaded)
      (should (= (trel-video-mpv-get "playlist-count" 'int) 2))
      (should (string-match-p "  1/2 " (trel-video-mpv--header-line)))
      (player-test-key ">")
      (player-test-prop "path" 'string (lambda (v) (string-match-p "two\\.mkv\\'" v)))
      (player-test-wait (lambda () (string-match-p "  2/2 " (trel-video-mpv--header-line))))
      (player-test-key "<")
      (player-test-prop "playlist-pos" 'int (lambda (v) (eql v 0)))
      (trel-video-mpv-append (player-test-file "tracks.mkv"))
      (should (= (trel-video-mpv-get "playlist-count" 'int) 3))
      (let ((view (trel-video-mpv-playlist b)))
        (unwind-protect
            (with-current-buffer view
              (should (equal (mapcar (lambda (e) (aref (cadr e) 2)) tabulated-list-entries)
                             '("one.mkv" "two.mkv" "tracks.mkv")))
              (goto-char (point-min))
              (forward-line 2)
              (player-test-key "RET")
              (with-current-buffer b
                (player-test-prop "playlist-pos" 'int (lambda (v) (eql v 2)))
                (player-test-wait
                 (lambda () (string-match-p "  3/3 " (trel-video-mpv--header-line)))))
              ;; The view follows the player: the entry playing is marked.
              (player-test-wait
               (lambda () (equal (aref (cadr (nth 2 tabulated-list-entries)) 0) ">"))))
          (kill-buffer view))))))

;;;; Chapters, tracks, loops

(ert-deftest player-test-chapters ()
  "PgUp and PgDn move between chapters as in mpv, a chapter can be picked by its title, and
the header line shows the current chapter's title."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "chapters.mkv")
    (player-test-loaded)
    (trel-video-mpv-toggle-pause)
    (should (string-match-p "Opening" (trel-video-mpv--header-line)))
    (let ((log (player-test-messages (player-test-key "<prior>"))))
      (should (member "Chapter 2 of 3: Middle part" log)))
    (player-test-prop "chapter" 'int (lambda (v) (eql v 1)))
    (player-test-wait (lambda () (string-match-p "Middle part" (trel-video-mpv--header-line))))
    (player-test-key "<next>")
    (player-test-prop "chapter" 'int (lambda (v) (eql v 0)))
    (cl-letf (((symbol-function 'completing-read)
               (lambda (_prompt choices &rest _)
                 (should (equal choices '("1. Opening (0:00)" "2. Middle part (0:02)"
                                          "3. Ending (0:04)")))
                 "3. Ending (0:04)")))
      (player-test-key "c"))
    (player-test-prop "chapter" 'int (lambda (v) (eql v 2)))
    (player-test-wait (lambda () (string-match-p "Ending" (trel-video-mpv--header-line))))))

(ert-deftest player-test-tracks ()
  "# cycles the audio tracks, _ the video tracks, j and J the subtitles and v their
visibility; the messages name each track's title and language."
  (trel-test-use-real)
  (player-test-fixtures)
  ;; Tracks chosen before are remembered with the position: this test starts afresh.
  (let ((trel-video-mpv-resume nil))
    (trel-test-with-player b (player-test-file "tracks.mkv")
      (player-test-loaded)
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
            (let ((log (player-test-messages (player-test-key (nth 0 c)))))
              (should (equal (trel-video-mpv-get (nth 1 c) 'string) (nth 2 c)))
              (should (member (nth 3 c) log))))))
      ;; Without its video track the file shows the placeholder; with it again, the picture.
      (player-test-wait (lambda () (player-test-screen-text)))
      (should (string-match-p "No video" (player-test-screen-text)))
      (let ((n (trel-video-mpv-frames-shown)))
        (player-test-key "_")
        (should (equal (trel-video-mpv-get "vid" 'string) "1"))
        (player-test-wait (lambda () (> (trel-video-mpv-frames-shown) n)))
        (should-not (player-test-screen-text))))))

(ert-deftest player-test-loops ()
  "l sets A, then B, then clears the A-B loop; L loops the file and stops; the header line
shows both without moving its progress bar."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "chapters.mkv")
    (player-test-loaded)
    (let ((start (player-test-bar-start (trel-video-mpv--header-line))))
      (should start)
      (player-test-key "l")
      (should (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-a"))
      (should (string-match-p " A-  " (trel-video-mpv--header-line)))
      (sleep-for 0.3)
      (player-test-key "l")
      (should (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-b"))
      (should (string-match-p " A-B " (trel-video-mpv--header-line)))
      (player-test-key "L")
      (should (equal (trel-video-mpv-get "loop-file" 'string) "inf"))
      (let ((header (trel-video-mpv--header-line)))
        (should (string-match-p " A-B loop " header))
        (should (eql (player-test-bar-start header) start)))
      (player-test-key "l")
      (should-not (trel-video-mpv--time-property trel-video-mpv--current "ab-loop-a"))
      (player-test-key "L")
      (should (equal (trel-video-mpv-get "loop-file" 'string) "no"))
      (should-not (string-match-p "A-\\|loop" (trel-video-mpv--header-line))))))

;;;; Header line and mouse

(ert-deftest player-test-header-layout-and-duration ()
  "The progress bar stays where it is while the state, the sound and the chapter change, and
a source whose duration grows as it plays (the generated test pattern) shows none."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "chapters.mkv")
    (player-test-loaded)
    (let* ((header (trel-video-mpv--header-text))
           (start (player-test-bar-start header)))
      (should start)
      (dolist (key '("m" "SPC" "<prior>" "m" "]" "9" "SPC"))
        (ert-info (key :prefix "after key: ")
          (player-test-key key)
          (let ((h (trel-video-mpv--header-text)))
            (should (eql (player-test-bar-start h) start))
            (should (= (length h) (length header))))))))
  (trel-test-with-player b "av://lavfi:testsrc2=size=160x120:rate=30"
    (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 1.2))))
    (sleep-for 0.15)
    (let ((header (trel-video-mpv--header-line)))
      (should-not (player-test-bar-start header))
      (should-not (string-match-p " / " header)))))

(ert-deftest player-test-mouse ()
  "A click on the progress bar seeks there, a click on the picture pauses and resumes, and
the wheel seeks as in mpv instead of scrolling."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "full.mkv")
    (player-test-loaded)
    (trel-video-mpv-toggle-pause)
    (let* ((window (selected-window))
           (header (trel-video-mpv--header-line))
           (start (player-test-bar-start header))
           (end (next-single-property-change start 'trel-video-mpv-bar header))
           (middle (/ (+ start end) 2))
           (posn (lambda (area object)
                   (list window area '(0 . 0) 0 object (and (null area) (point-min))
                         '(0 . 0) nil '(0 . 0) '(1 . 1)))))
      (should (eq (lookup-key (get-text-property middle 'local-map header) [header-line mouse-1])
                  #'trel-video-mpv-mouse-seek))
      (trel-video-mpv-mouse-seek (list 'mouse-1 (funcall posn 'header-line (cons header middle))))
      (player-test-prop "time-pos" 'float (lambda (v) (and v (< 4.0 v 6.0))))
      (dolist (c '(([mouse-4] 2.0) ([mouse-5] -2.0) ([wheel-up] 2.0)))
        (ert-info ((format "%s" (car c)) :prefix "wheel: ")
          (let ((trel-video-mpv-wheel-seek-step 2)
                (before (player-test-prop "time-pos" 'float #'identity)))
            (funcall (key-binding (car c)) (list (aref (car c) 0) (funcall posn nil nil)))
            (player-test-prop "time-pos" 'float
                              (lambda (v) (and v (< (abs (- v before (cadr c))) 0.5)))))))
      (should (trel-video-mpv-get "pause" 'bool))
      (funcall (key-binding [mouse-1]) (list 'mouse-1 (funcall posn nil nil)))
      (should-not (trel-video-mpv-get "pause" 'bool)))))

;;;; States

(ert-deftest player-test-clear-states ()
  "Loading shows a note; a file libmpv cannot play shows its error and says it failed; a
file cut short says it ended early; an audio file shows its title and artist, or its
cover art."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "chapters.mkv")
    (should (string-match-p "Loading\\.\\.\\." (player-test-screen-text))))
  (let ((log nil))
    (setq log (player-test-messages
               (trel-test-with-player b (player-test-file "corrupt.mkv")
                 (player-test-wait (lambda () (string-match-p "\\` Failed "
                                                              (trel-video-mpv--header-line))))
                 (let ((text (player-test-screen-text)))
                   (should (string-match-p "Cannot play corrupt\\.mkv" text))
                   (should (string-match-p "unrecognized file format" text)))
                 (sleep-for 0.3)
                 (should (string-match-p "\\` Failed " (trel-video-mpv--header-line))))))
    (should (member "Cannot play corrupt.mkv: unrecognized file format" log)))
  (let ((log (player-test-messages
              (trel-test-with-player b (player-test-file "truncated.mkv")
                (player-test-wait (lambda () (string-match-p "\\` Cut off "
                                                             (trel-video-mpv--header-line))))))))
    (should (seq-find (lambda (m) (string-match-p "ended early, at 0:0[0-9] of 0:10" m)) log)))
  (trel-test-with-player b (player-test-file "full.mkv")
    (player-test-loaded)
    (trel-video-mpv-seek 9)
    (player-test-wait (lambda () (string-match-p "\\` Ended  " (trel-video-mpv--header-line))))
    ;; A position read before the seek took the file to its end is not where it ended: a
    ;; loaded machine reads none between the two.
    (let ((p trel-video-mpv--current))
      (setf (trel-video-mpv--player-position p) 4.0
            (trel-video-mpv--player-ended-early p) nil)
      (trel-video-mpv--check-early-end p)
      (should-not (trel-video-mpv--player-ended-early p))))
  (trel-test-with-player b (player-test-file "audio/tune.flac")
    (player-test-wait (lambda () (let ((text (player-test-screen-text)))
                                   (and text (string-match-p "No video" text)))))
    (let ((text (player-test-screen-text)))
      (should (string-match-p "Quiet tune" text))
      (should (string-match-p "The Testers" text))
      (should (eq (get-text-property (string-match "Quiet tune" text) 'face text)
                  'trel-video-mpv-placeholder-title))))
  ;; Reached from a video in a playlist, the placeholder names the audio file, not the video.
  (trel-test-with-player b (list (player-test-file "full.mkv")
                                (player-test-file "audio/tune.flac"))
    (player-test-loaded)
    (player-test-key ">")
    (player-test-wait (lambda () (let ((text (player-test-screen-text)))
                                   (and text (string-match-p "No video" text)))))
    (let ((text (player-test-screen-text)))
      (should (string-match-p "Quiet tune" text))
      (should (string-match-p "The Testers" text))
      (should-not (string-match-p "full\\.mkv" text))))
  (trel-test-with-player b (player-test-file "covered/covered.flac")
    (player-test-wait (lambda () (> (trel-video-mpv-frames-shown) 0)))
    (should-not (player-test-screen-text))))

(ert-deftest player-test-space-at-end-and-reload ()
  "SPC at the end plays again from the start; g loads the file again where it was."
  (trel-test-use-real)
  (player-test-fixtures)
  (trel-test-with-player b (player-test-file "chapters.mkv")
    (player-test-loaded)
    (trel-video-mpv-seek 10)
    (player-test-prop "eof-reached" 'bool #'identity)
    (player-test-key "SPC")
    (player-test-prop "time-pos" 'float (lambda (v) (and v (< 0.05 v 2.0))))
    (should-not (trel-video-mpv-get "pause" 'bool))
    (trel-video-mpv-set "pause" t)
    (trel-video-mpv-command "seek" "3" "absolute")
    (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 2.9))))
    (let ((loads 0))
      (add-hook 'trel-video-mpv-file-loaded-functions (lambda (_) (cl-incf loads)) nil t)
      (player-test-key "g")
      (player-test-wait (lambda () (= loads 1)))
      (player-test-prop "time-pos" 'float (lambda (v) (and v (< 2.8 v 3.5)))))))

(ert-deftest player-test-save-frame-with-and-without-subtitles ()
  "s saves the frame with the subtitles on the screen, S without them."
  (trel-test-use-real)
  (player-test-fixtures)
  (let ((trel-video-mpv-frame-directory (make-temp-file "player-test-frames-" t)))
    (unwind-protect
        (trel-test-with-player b (player-test-file "tracks.mkv")
          (player-test-loaded)
          (trel-video-mpv-toggle-pause)
          (player-test-key "j")
          (should (equal (trel-video-mpv-get "sid" 'string) "1"))
          ;; Let the subtitle reach the frame.
          (trel-video-mpv-command "seek" "1" "absolute")
          (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 0.9))))
          (sleep-for 0.3)
          (let* ((dir trel-video-mpv-frame-directory)
                 (with (progn (player-test-key "s")
                              (car (directory-files dir t "\\.png\\'"))))
                 (without (progn (delete-file with)
                                 (player-test-key "S")
                                 (car (directory-files dir t "\\.png\\'"))))
                 (read (lambda (f) (with-temp-buffer
                                     (set-buffer-multibyte nil)
                                     (insert-file-contents-literally f)
                                     (buffer-string)))))
            (should without)
            (copy-file without (concat with ".bak"))
            (player-test-key "s")
            (let ((again (car (directory-files dir t "-1\\.png\\'"))))
              ;; Same frame, same size; only the subtitle tells them apart.
              (should again)
              (should (equal (substring (funcall read again) 16 24)
                             (substring (funcall read without) 16 24)))
              (should-not (equal (funcall read again) (funcall read without))))))
      (delete-directory trel-video-mpv-frame-directory t))))

;;;; Resume, bookmarks, Org

(ert-deftest player-test-resume-after-emacs-exits ()
  "The position is remembered when Emacs exits with the file playing."
  (trel-test-use-real)
  (player-test-fixtures)
  (let ((file (player-test-file "exit.mkv"))
        (script (player-test-write "exit.el" "")))
    (copy-file (player-test-file "full.mkv") file t)
    (with-temp-file script
      (prin1 `(progn
                (setq trel-video-mpv-module-file ,trel-test-module
                      trel-video-mpv-options '(("ao" . "null"))
                      trel-video-mpv-resume-directory ,trel-video-mpv-resume-directory)
                (add-to-list 'load-path ,(expand-file-name "lisp" trel-test-source-dir))
                (require 'trel-video-mpv)
                (with-current-buffer (trel-video-mpv-play ,file)
                  (let ((deadline (+ (float-time) 20)))
                    (while (and (< (float-time) deadline)
                                (not (trel-video-mpv-get "time-pos" 'float)))
                      (sleep-for 0.05))
                    (trel-video-mpv-command "seek" "7" "absolute")
                    (while (and (< (float-time) deadline)
                                (< (or (trel-video-mpv-get "time-pos" 'float) 0) 6.9))
                      (sleep-for 0.05))))
                (kill-emacs 0))
             (current-buffer)))
    (trel-test-with-child child (list `(load ,script nil t))
      (should (eql 0 (car child))))
    (trel-test-with-player b file
      (should (< 6.5 (player-test-prop "time-pos" 'float #'identity) 8.0)))))

(ert-deftest player-test-resume ()
  "A file starts where its buffer was killed; one watched to its end, or played with the
option off, starts from its beginning; a position asked for wins over the remembered one."
  (trel-test-use-real)
  (player-test-fixtures)
  (let ((file (player-test-file "resume.mkv")))
    (copy-file (player-test-file "full.mkv") file t)
    (trel-test-with-player b file
      (player-test-loaded)
      (trel-video-mpv-command "seek" "6" "absolute")
      (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 5.9)))))
    (should (directory-files trel-video-mpv-resume-directory nil "\\`[^.]"))
    (trel-test-with-player b file
      (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 5.5))))
      (let ((trel-video-mpv-resume nil))
        (kill-buffer b)))
    (let ((trel-video-mpv-resume nil))
      (trel-test-with-player b file
        (should (< (player-test-prop "time-pos" 'float #'identity) 1.0))))
    (let ((b (trel-video-mpv--open file 2.0)))
      (unwind-protect
          (with-current-buffer b
            (should (< 1.9 (player-test-prop "time-pos" 'float #'identity) 3.0))
            (trel-video-mpv-command "seek" "20" "absolute")
            (player-test-prop "eof-reached" 'bool #'identity))
        (kill-buffer b)))
    (trel-test-with-player b file
      (should (< (player-test-prop "time-pos" 'float #'identity) 1.0)))))

(ert-deftest player-test-bookmark ()
  "`bookmark-set' records the file and the position; jumping to it plays from there."
  (trel-test-use-real)
  (player-test-fixtures)
  (let ((record nil)
        (file (player-test-file "full.mkv")))
    (trel-test-with-player b file
      (player-test-loaded)
      (trel-video-mpv-set "pause" t)
      (trel-video-mpv-command "seek" "4.5" "absolute")
      (player-test-prop "time-pos" 'float (lambda (v) (and v (> v 4.4))))
      (setq record (funcall bookmark-make-record-function))
      (should (equal (bookmark-prop-get record 'filename) file))
      (should (< 4.4 (bookmark-prop-get record 'trel-video-mpv-position) 4.7))
      (should (string-match-p "\\`full\\.mkv 0:04" (car record))))
    (let ((trel-video-mpv-options '(("ao" . "null")))
          (trel-video-mpv-resume nil))
      (bookmark-jump record)
      (unwind-protect
          (progn
            (should trel-video-mpv--current)
            (should (< 4.3 (player-test-prop "time-pos" 'float #'identity) 5.5)))
        (kill-buffer)))))

(ert-deftest player-test-org-link-string ()
  "Links are \"trel-video-mpv:FILE::SECONDS\", to a tenth of a second, and read back."
  (dolist (c '(("/home/u/a.mkv" 83.5 "trel-video-mpv:/home/u/a.mkv::83.5")
               ("/home/u/a.mkv" 83 "trel-video-mpv:/home/u/a.mkv::83")
               ("/home/u/a::b.mkv" 0.04 "trel-video-mpv:/home/u/a::b.mkv::0")
               ("https://h/v?t=1" 3723.456 "trel-video-mpv:https://h/v?t=1::3723.5")))
    (ert-info ((nth 2 c) :prefix "link: ")
      (let ((link (trel-video-mpv-org-link-string (nth 0 c) (nth 1 c))))
        (should (equal link (nth 2 c)))
        (let ((back (trel-video-mpv--parse-link (substring link (length "trel-video-mpv:")))))
          (should (equal (car back) (nth 0 c)))
          (should (< (abs (- (cdr back) (nth 1 c))) 0.051))))))
  (should (equal (trel-video-mpv--parse-link "/a.mkv") '("/a.mkv"))))

(ert-deftest player-test-org-links ()
  "Once Org is loaded, `org-store-link' stores the file at the current time; following a
link plays from its time, or seeks there in the buffer that plays the file; the insert
command puts the link in the notes."
  (trel-test-use-real)
  (player-test-fixtures)
  (require 'org)
  (should (assoc "trel-video-mpv" org-link-parameters))
  (let ((file (player-test-file "full.mkv"))
        (trel-video-mpv-options '(("ao" . "null")))
        (trel-video-mpv-resume nil)
        (org-stored-links nil))
    (org-link-open-from-string (format "[[trel-video-mpv:%s::3.5]]" file))
    ;; Org follows links from a buffer of its own: the player is in the selected window.
    (let ((b (window-buffer (selected-window))))
      (unwind-protect
          (with-current-buffer b
            (should trel-video-mpv--current)
            (should (< 3.4 (player-test-prop "time-pos" 'float #'identity) 4.5))
            (trel-video-mpv-set "pause" t)
            (player-test-prop "pause" 'bool #'identity)
            (let ((pos (trel-video-mpv-get "time-pos" 'float)))
              (org-store-link nil t)
              (should (equal (car (car org-stored-links))
                             (trel-video-mpv-org-link-string file pos)))
              (should (string-match-p "\\`full\\.mkv 0:0[34]\\'" (cadr (car org-stored-links)))))
            ;; Following a link to the file playing seeks in its buffer.
            (with-temp-buffer
              (org-link-open-from-string (format "[[trel-video-mpv:%s::7]]" file))
              (should (eq (window-buffer (selected-window)) b)))
            (with-current-buffer b
              (player-test-prop "time-pos" 'float (lambda (v) (and v (< 6.9 v 7.2)))))
            (should (= (length trel-video-mpv--players) 1))
            ;; Notes: from the notes buffer, and from the player into the other window.
            (with-temp-buffer
              (org-mode)
              (trel-video-mpv-insert-org-link)
              (should (string-match-p
                       (concat "\\`\\[\\[trel-video-mpv:" (regexp-quote file)
                               "::7\\(\\.[0-9]\\)?\\]\\[full\\.mkv 0:07\\]\\]\\'")
                       (buffer-string)))
              (let ((notes (current-buffer)))
                (delete-other-windows)
                (switch-to-buffer b)
                (set-window-buffer (split-window) notes)
                (player-test-key "n")
                (with-current-buffer notes
                  (should (= 2 (how-many "\\[\\[trel-video-mpv:" (point-min) (point-max))))))))
        (delete-other-windows)
        (kill-buffer b)))))

(provide 'package-player-test)
;;; package-player-test.el ends here
