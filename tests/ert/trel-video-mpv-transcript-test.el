;;; trel-video-mpv-transcript-test.el --- a video's transcript, with libmpv and ffmpeg  -*- lexical-binding: t; -*-

;; The same three cues reach the transcript from a SubRip, an ASS and a WebVTT track inside a
;; video file (read out by ffmpeg), from a WebVTT file that mpv loads beside the video, and from
;; a SubRip file beside a video that mpv was told not to look for subtitles for.

(require 'package-helpers)
(require 'trel-video-mpv-transcript)

(defconst transcript-test-srt
  "1\r\n00:00:00,500 --> 00:00:01,500\r\nFirst <i>cue</i>\r\n\r\n\
2\r\n00:00:02,000 --> 00:00:03,000\r\nSecond cue\r\non two lines\r\n\r\n\
3\r\n00:00:04,000 --> 00:00:05,500\r\nThird cue\r\n"
  "The cues as a SubRip file, with the line ends of Windows.")

(defconst transcript-test-vtt
  "WEBVTT

NOTE a note is not a cue,
even over two lines

first
00:00.500 --> 00:01.500 align:start
<v Ann>First</v> <c.loud>cue</c>

00:02.000 --> 00:03.000
Second cue
on two lines

00:00:04.000 --> 00:00:05.500
Third cue
"
  "The cues as a WebVTT file, with a note, an id, settings and voice tags.")

(defconst transcript-test-lines
  "0:00  First cue\n0:02  Second cue on two lines\n0:04  Third cue\n"
  "The transcript of the three cues.")

(defun transcript-test-embedded (codec)
  "Return a 6 s video with the cues inside as a track of CODEC."
  (pkg-write "cues.srt" transcript-test-srt)
  (pkg-video (format "embedded-%s.mkv" codec) 6
                "-i" "cues.srt" "-map" "0" "-map" "1"
                "-c:v" "libx264" "-preset" "ultrafast" "-g" "25" "-c:s" codec))

(defun transcript-test-beside (name ext text)
  "Return a 6 s video NAME.mkv with the subtitle file NAME.EXT of TEXT beside it."
  (pkg-write (concat name "." ext) text)
  (pkg-video (concat name ".mkv") 6 "-c:v" "libx264" "-preset" "ultrafast" "-g" "25"))

(defun transcript-test-wait-loaded ()
  "Wait until the current player knows its tracks."
  (pkg-prop "duration" 'float #'identity))

(defun transcript-test-open ()
  "Open the transcript of the current player with its key, t, and wait for its cues.
Return its buffer."
  (let ((b (save-window-excursion (call-interactively (key-binding "t")))))
    (should (trel-test-wait-until
             (lambda () (null (trel-video-mpv-transcript--view-status
                               (buffer-local-value 'trel-video-mpv-transcript--this b))))))
    b))

(defun transcript-test-highlighted (b)
  "Return the 1-based line the highlight of transcript B is on, or nil."
  (with-current-buffer b
    (let ((o (trel-video-mpv-transcript--view-overlay trel-video-mpv-transcript--this)))
      (and o (< (overlay-start o) (overlay-end o))
           (line-number-at-pos (overlay-start o))))))

(defun transcript-test-line (b n)
  "Return the position of line N of transcript B."
  (with-current-buffer b
    (save-excursion (goto-char (point-min)) (forward-line (1- n)) (point))))

(ert-deftest trel-video-mpv-transcript-test-cue-lines ()
  "Each source of cues gives the same lines: one per cue, its start time, its text in one line."
  (trel-test-use-real)
  (dolist (c `(("SubRip inside" ,(transcript-test-embedded "srt") nil)
               ("ASS inside" ,(transcript-test-embedded "ass") nil)
               ("WebVTT inside" ,(transcript-test-embedded "webvtt") nil)
               ("WebVTT file loaded by mpv"
                ,(transcript-test-beside "clip" "vtt" transcript-test-vtt) nil)
               ("SubRip file beside, not loaded"
                ,(transcript-test-beside "plain" "en.srt" transcript-test-srt)
                (("sub-auto" . "no")))))
    (ert-info ((car c))
      (pkg-with-player player (nth 1 c) (append '(("pause" . "yes")) (nth 2 c))
        (transcript-test-wait-loaded)
        (let ((b (transcript-test-open)))
          (unwind-protect
              (with-current-buffer b
                (should (equal (buffer-substring-no-properties (point-min) (point-max))
                               transcript-test-lines))
                (should (eq (trel-video-mpv-transcript--view-player trel-video-mpv-transcript--this) player))
                ;; Every character of a line, its time included, belongs to its cue.
                (should (equal (mapcar (lambda (n)
                                         (let ((line (transcript-test-line b n)))
                                           (list (trel-video-mpv-transcript--index-at-pos line)
                                                 (trel-video-mpv-transcript--index-at-pos
                                                  (1- (transcript-test-line b (1+ n)))))))
                                       '(1 2 3))
                               '((0 0) (1 1) (2 2))))
                (should (equal (trel-video-mpv-transcript--view-starts trel-video-mpv-transcript--this)
                               [500 2000 4000]))
                ;; No line carries text properties until it is about to be shown; then its
                ;; time has its face, and the mouse highlights that line alone.
                (should-not (next-property-change (point-min)))
                (jit-lock-fontify-now (point-min) (point-max))
                (should (eq (get-text-property (transcript-test-line b 3) 'face)
                            'trel-video-mpv-transcript-time))
                (should-not (get-text-property (+ 6 (transcript-test-line b 3)) 'face))
                (should (equal (mapcar (lambda (n) (next-single-property-change
                                                    (transcript-test-line b n) 'mouse-face))
                                       '(1 2))
                               (mapcar (lambda (n) (transcript-test-line b n)) '(2 3)))))
            (kill-buffer b)))))))

(defconst transcript-test-many 10000
  "The cues of the big transcript: 470 kB of SubRip.")

(defun transcript-test-many-cues (n)
  "Return N cues in SubRip, one a second, each 47 bytes long."
  (mapconcat (lambda (i)
               (let ((stamp (lambda (ms) (format "%02d:%02d:%02d,%03d" (/ ms 3600000)
                                                 (% (/ ms 60000) 60) (% (/ ms 1000) 60)
                                                 (% ms 1000)))))
                 (format "%05d\n%s --> %s\nCue %05d\n\n" (1+ i) (funcall stamp (* i 1000))
                         (funcall stamp (+ (* i 1000) 500)) i)))
             (number-sequence 0 (1- n)) ""))

(defun transcript-test-many-sources ()
  "Return the videos with the big transcript: ((NAME VIDEO OPTIONS) ...).
One has the cues in a SubRip file beside it, one inside, for ffmpeg."
  (let ((text (transcript-test-many-cues transcript-test-many)))
    (list (list "a file beside" (transcript-test-beside "many" "en.srt" text)
                '(("pause" . "yes") ("sub-auto" . "no")))
          (list "a track inside"
                (progn (pkg-write "many-cues.srt" text)
                       (pkg-video "many-inside.mkv" 6 "-i" "many-cues.srt" "-map" "0" "-map" "1"
                                  "-c:v" "libx264" "-preset" "ultrafast" "-g" "25" "-c:s" "srt"))
                '(("pause" . "yes"))))))

(defun transcript-test-watch-open ()
  "Open the transcript of the current player with t, and watch it until its cues are in.
A timer that runs every millisecond samples the transcript meanwhile.
Return (BUFFER . SAMPLES), each sample (STATUS PROCESS SIZE), oldest first."
  (let* ((b (save-window-excursion (call-interactively (key-binding "t"))))
         (view (buffer-local-value 'trel-video-mpv-transcript--this b))
         (samples nil)
         (sample (lambda ()
                   (push (list (trel-video-mpv-transcript--view-status view)
                               (trel-video-mpv-transcript--view-process view)
                               (buffer-size b))
                         samples)))
         (timer (run-at-time 0 0.001 sample)))
    ;; As t returns.
    (funcall sample)
    (unwind-protect
        (should (trel-test-wait-until
                 (lambda () (null (trel-video-mpv-transcript--view-status view))) 120))
      (cancel-timer timer))
    (funcall sample)
    (cons b (nreverse samples))))

(defun transcript-test-reading-p (sample)
  "Return non-nil when SAMPLE says the cues were being read."
  (and (car sample) (string-prefix-p "reading the cues..." (car sample))))

(ert-deftest trel-video-mpv-transcript-test-big-in-slices ()
  "The cues of a big transcript are read and shown a slice at a time: Emacs runs its timers
meanwhile, also once ffmpeg has written them all, and the header line says that the cues are
being read until the last one is shown."
  (trel-test-use-real)
  (dolist (c (transcript-test-many-sources))
    (ert-info ((car c))
      (pkg-with-player player (nth 1 c) (nth 2 c)
        (transcript-test-wait-loaded)
        (let* ((watched (transcript-test-watch-open))
               (b (car watched))
               (samples (cdr watched))
               (size (buffer-size b)))
          (unwind-protect
              (progn
                (should (transcript-test-reading-p (car samples)))
                (should (>= (cl-count-if (lambda (s) (and (transcript-test-reading-p s)
                                                          (null (nth 1 s))))
                                         samples)
                            3))
                ;; Never said to be in before they all are.
                (should (cl-every (lambda (s) (or (car s) (= (nth 2 s) size))) samples))
                (with-current-buffer b
                  (should (= (count-lines (point-min) (point-max)) transcript-test-many))
                  (should (string-match-p "\\`0:00 +Cue 00000\n" (buffer-string)))
                  (should (string-match-p "\n2:46:39  Cue 09999\n\\'" (buffer-string)))
                  (should (= (length (trel-video-mpv-transcript--view-starts
                                      trel-video-mpv-transcript--this))
                             transcript-test-many))
                  ;; Nothing was shown: no line carries text properties, not even an empty
                  ;; interval for the collector to walk.
                  (should-not (object-intervals b))))
            (kill-buffer b)))))))

(ert-deftest trel-video-mpv-transcript-test-size-limit ()
  "Subtitles larger than `trel-video-mpv-transcript-max-size' show the cues of their first
part, in order, and a last line that says the transcript is cut there and why; ffmpeg is
stopped there."
  (trel-test-use-real)
  (dolist (c (transcript-test-many-sources))
    (ert-info ((car c))
      (pkg-with-player player (nth 1 c) (nth 2 c)
        (transcript-test-wait-loaded)
        (let* ((trel-video-mpv-transcript-max-size 100000)
               b
               (messages (pkg-messages (setq b (transcript-test-open)))))
          (unwind-protect
              (with-current-buffer b
                (let* ((lines (split-string (buffer-string) "\n" t))
                       (cues (butlast lines))
                       (n (length cues)))
                  (should (string-match-p
                           (concat "cut here.*`trel-video-mpv-transcript-max-size' ("
                                   (regexp-quote (file-size-human-readable 100000)) ")")
                           (car (last lines))))
                  (should (seq-some (lambda (m) (string-match-p "cut here" m)) messages))
                  (should (string-match-p "cut" (trel-video-mpv-transcript--header-line)))
                  (should (> n 1000))
                  (should (< n transcript-test-many))
                  (should (= n (length (trel-video-mpv-transcript--view-starts
                                        trel-video-mpv-transcript--this))))
                  ;; The first cues, each whole: of the file, all the cues that end within
                  ;; the limit.
                  (should (equal (mapcar (lambda (line) (split-string line " +")) cues)
                                 (mapcar (lambda (i) (list (trel-video-mpv--time i)
                                                           "Cue" (format "%05d" i)))
                                         (number-sequence 0 (1- n)))))
                  (when (equal (car c) "a file beside")
                    (should (= n (/ 100000 47))))
                  (should-not (seq-find (lambda (p) (string-prefix-p "trel-video-mpv-transcript"
                                                                     (process-name p)))
                                        (process-list)))))
            (kill-buffer b)))))))

(ert-deftest trel-video-mpv-transcript-test-failure-says-so ()
  "When reading the cues fails, the transcript says why, in its buffer, its header line and
the echo area, instead of reading on for ever."
  (trel-test-use-real)
  (dolist (c `(("a file beside" ,(transcript-test-beside "plain" "en.srt" transcript-test-srt)
                (("pause" . "yes") ("sub-auto" . "no")))
               ("a track inside" ,(transcript-test-embedded "srt") (("pause" . "yes")))))
    (ert-info ((car c))
      (pkg-with-player player (nth 1 c) (nth 2 c)
        (transcript-test-wait-loaded)
        (cl-letf (((symbol-function 'trel-video-mpv-transcript--clean)
                   (lambda (&rest _) (error "No cleaning today"))))
          (let* (b
                 (messages
                  (pkg-messages
                   (setq b (save-window-excursion (call-interactively (key-binding "t"))))
                   (should (trel-test-wait-until
                            (lambda () (not (transcript-test-reading-p
                                             (list (trel-video-mpv-transcript--view-status
                                                    (buffer-local-value
                                                     'trel-video-mpv-transcript--this b)))))))))))
            (unwind-protect
                (with-current-buffer b
                  (should (equal (trel-video-mpv-transcript--view-status
                                  trel-video-mpv-transcript--this)
                                 "no cues"))
                  (should (string-match-p "No cleaning today" (buffer-string)))
                  (should (seq-some (lambda (m) (string-match-p "No cleaning today" m))
                                    messages)))
              (kill-buffer b))))))))

(ert-deftest trel-video-mpv-transcript-test-seek-and-follow ()
  "RET and mouse-1 seek the video to a cue; the highlight follows the playing video, and so
does point until it is moved away."
  (trel-test-use-real)
  (pkg-with-player player (transcript-test-embedded "srt") '(("pause" . "yes"))
    (transcript-test-wait-loaded)
    (let ((b (transcript-test-open)))
      (unwind-protect
          (let ((w (display-buffer b '(nil (inhibit-same-window . t)))))
            ;; At 0 s no cue has begun.
            (should-not (transcript-test-highlighted b))
            ;; RET on the third line.
            (with-current-buffer b
              (goto-char (transcript-test-line b 3))
              (trel-video-mpv-transcript-seek))
            (should (eql (transcript-test-highlighted b) 3))
            (pkg-prop "time-pos" 'float (lambda (v) (pkg-near v 4.0)))
            ;; A click on the second line.
            (with-current-buffer b
              (trel-video-mpv-transcript-mouse-seek
               (pkg-click w (+ 3 (transcript-test-line b 2)))))
            (pkg-prop "time-pos" 'float (lambda (v) (pkg-near v 2.0)))
            (should (eql (transcript-test-highlighted b) 2))
            ;; The highlight follows a seek made in the player.
            (trel-video-mpv-command "seek" "1.0" "absolute")
            (should (trel-test-wait-until (lambda () (eql (transcript-test-highlighted b) 1))))
            (set-window-point w (transcript-test-line b 1))
            ;; Playing on, the second cue is highlighted once the video reaches it, and the
            ;; window's point, which sat on the first, goes with it.
            (trel-video-mpv-set "pause" nil)
            (should (trel-test-wait-until (lambda () (eql (transcript-test-highlighted b) 2))))
            (should (>= (trel-video-mpv-get "time-pos" 'float) 2.0))
            (should (= (window-point w) (transcript-test-line b 2)))
            ;; Point moved away to read stays where it was put.
            (set-window-point w (transcript-test-line b 1))
            (should (trel-test-wait-until (lambda () (eql (transcript-test-highlighted b) 3))))
            (should (>= (trel-video-mpv-get "time-pos" 'float) 4.0))
            (should (= (window-point w) (transcript-test-line b 1))))
        (kill-buffer b)))
    ;; Once the video is gone the transcript says so and stops following it.
    (let ((b (transcript-test-open)))
      (kill-buffer player)
      (with-current-buffer b
        (unwind-protect
            (progn
              (should (trel-test-wait-until (lambda () (null (trel-video-mpv-transcript--view-timer trel-video-mpv-transcript--this)))))
              (should (string-match-p "gone" (trel-video-mpv-transcript--header-line)))
              (goto-char (point-min))
              (should-error (trel-video-mpv-transcript-seek) :type 'user-error))
          (kill-buffer b))))))

(ert-deftest trel-video-mpv-transcript-test-one-buffer-per-video ()
  "Asked again, the transcript of a video is the same buffer, its cues not read again, even
once the track has been selected in the player; another video gets a buffer of its own."
  (trel-test-use-real)
  (pkg-with-player player (transcript-test-embedded "srt") '(("pause" . "yes"))
    (transcript-test-wait-loaded)
    (let ((b (transcript-test-open)))
      (unwind-protect
          (progn
            (trel-video-mpv-next-subtitle)
            (pkg-prop "sid" 'string (lambda (v) (equal v "1")))
            (should (eq (save-window-excursion (trel-video-mpv-transcript)) b))
            (should-not (trel-video-mpv-transcript--view-status (buffer-local-value 'trel-video-mpv-transcript--this b)))
            (pkg-with-player other (transcript-test-beside "clip" "vtt" transcript-test-vtt)
                '(("pause" . "yes"))
              (transcript-test-wait-loaded)
              (let ((b2 (transcript-test-open)))
                (should-not (eq b2 b))
                (kill-buffer b2))))
        (kill-buffer b)))))

(ert-deftest trel-video-mpv-transcript-test-refusals ()
  "Missing ffmpeg, a video without subtitles and a buffer that plays nothing each give a
user error that says so, and leave no transcript buffer behind."
  (trel-test-use-real)
  (let ((before (buffer-list)))
    (pkg-with-player player (transcript-test-embedded "srt") '(("pause" . "yes"))
      (transcript-test-wait-loaded)
      (let* ((trel-video-mpv-ffmpeg-program (pkg-file "no-such-ffmpeg"))
             (err (should-error (trel-video-mpv-transcript) :type 'user-error)))
        (should (string-match-p "needs ffmpeg.*apt install ffmpeg" (cadr err)))))
    (pkg-with-player player (pkg-video "bare.mkv" 2) nil
      (transcript-test-wait-loaded)
      (let ((err (should-error (trel-video-mpv-transcript) :type 'user-error)))
        (should (string-match-p "no subtitle track" (cadr err)))))
    (with-temp-buffer
      (should-error (trel-video-mpv-transcript) :type 'user-error))
    (should (equal (seq-remove (lambda (b) (string-prefix-p " " (buffer-name b)))
                               (seq-difference (buffer-list) before))
                   nil))))

(ert-deftest trel-video-mpv-transcript-test-parse ()
  "The parser takes each form of cue and leaves out what is not a cue."
  (dolist (c `(("SubRip with Windows line ends" ,transcript-test-srt
                ((0.5 1.5 "First cue") (2.0 3.0 "Second cue on two lines") (4.0 5.5 "Third cue")))
               ("WebVTT with a note, an id and tags" ,transcript-test-vtt
                ((0.5 1.5 "First cue") (2.0 3.0 "Second cue on two lines") (4.0 5.5 "Third cue")))
               ("hours, entities, ASS overrides and line breaks"
                "1\n01:02:03,040 --> 01:02:04,000\n{\\an8}Tom &amp; Jerry\\Nrun &lt;fast&gt;\n"
                ((3723.04 3724.0 "Tom & Jerry run <fast>")))
               ("an empty cue and cues out of order"
                "00:05.000 --> 00:06.000\nlater\n\n00:03.000 --> 00:04.000\n<i></i>\n\n\
00:01.000 --> 00:02.000\nearlier\n"
                ((1.0 2.0 "earlier") (5.0 6.0 "later")))
               ("no cues at all" "WEBVTT\n\n" nil)))
    (ert-info ((car c))
      (let ((cues (trel-video-mpv-transcript-parse (nth 1 c))))
        (should (equal (mapcar #'cddr cues) (mapcar #'cddr (nth 2 c))))
        (should (cl-every (lambda (got want)
                            (and (pkg-near (car got) (car want) 1e-6)
                                 (pkg-near (cadr got) (cadr want) 1e-6)))
                          cues (nth 2 c)))))))

(ert-deftest trel-video-mpv-transcript-test-out-of-order ()
  "Cues that come out of order are sorted by start, those that start together in the order
they came, also when the sort is taken up again and again, a few steps at a time."
  (let* ((n 3000)
         ;; Cue I starts (I * 7 mod N) / 2 whole seconds in: every start twice, scrambled.
         (start (lambda (i) (* 1000 (/ (% (* i 7) n) 2))))
         (text (mapconcat (lambda (i) (format "%s --> %s\ncue %d\n\n"
                                              (trel-video-mpv--time (/ (funcall start i) 1000))
                                              (trel-video-mpv--time 50000) i))
                          (number-sequence 0 (1- n)) ""))
         (want (sort (number-sequence 0 (1- n))
                     (lambda (a b) (or (< (funcall start a) (funcall start b))
                                       (and (= (funcall start a) (funcall start b)) (< a b))))))
         (reader (trel-video-mpv-transcript--reader-open))
         (calls 0))
    (unwind-protect
        (progn
          (should (trel-video-mpv-transcript--reader-take reader text))
          (setf (trel-video-mpv-transcript--reader-done reader) t)
          ;; A deadline already past: each call does the least it may.
          (while (trel-video-mpv-transcript--reader-advance reader (float-time))
            (setq calls (1+ calls)))
          (should (> calls 5))
          (should (equal (mapcar (lambda (k) (trel-video-mpv-transcript--reader-index reader k))
                                 (number-sequence 0 (1- n)))
                         want)))
      (trel-video-mpv-transcript--reader-close reader))))

(ert-deftest trel-video-mpv-transcript-test-unusable-times ()
  "A cue whose time no video reaches, or that ends before it starts, is left out: the other
cues show, and the clock column keeps the width of theirs."
  (let ((good "00:00:01,000 --> 00:00:02,000\nbefore\n\n00:00:05,000 --> 00:00:06,000\nafter\n")
        (huge (make-string 400 ?9)))
    (dolist (c `(("hours of 400 digits" ,(format "%s:00:00,000 --> %s:00:01,000" huge huge))
                 ("an end of 400 digits" ,(format "00:00:03,000 --> 00:00:%s,000" huge))
                 ("hours of 20 digits" "12345678901234567890:00:00,000 --> 12345678901234567890:00:01,000")
                 ("minutes past any video" "00:99999999:00,000 --> 00:99999999:01,000")
                 ("an end before the start" "00:00:04,000 --> 00:00:03,000")))
      (ert-info ((car c))
        (let ((cues (trel-video-mpv-transcript-parse
                     (replace-regexp-in-string
                      "before\n\n" (concat "before\n\n" (nth 1 c) "\nbroken\n\n") good))))
          (should (equal (mapcar #'cddr cues) '(("before") ("after"))))
          (should (equal (mapcar #'car cues) '(1.0 5.0)))))))
  ;; Digits past the millisecond are a time all the same.
  (should (equal (trel-video-mpv-transcript-parse
                  (format "00:00:01,5%s --> 00:00:02,000\nlong\n" (make-string 400 ?0)))
                 '((1.5 2.0 "long"))))
  ;; A file with such a cue opens, with the clock column of the others.
  (trel-test-use-real)
  (pkg-with-player player (transcript-test-beside
                           "huge" "srt" (format "1\n00:00:00,500 --> 00:00:01,500\nFirst cue\n\n\
2\n%s:00:00,000 --> %s:00:01,000\nbroken\n\n3\n00:00:04,000 --> 00:00:05,500\nThird cue\n"
                                                (make-string 400 ?9) (make-string 400 ?9)))
      '(("pause" . "yes") ("sub-auto" . "no"))
    (transcript-test-wait-loaded)
    (let ((b (transcript-test-open)))
      (unwind-protect
          (should (equal (with-current-buffer b
                           (buffer-substring-no-properties (point-min) (point-max)))
                         "0:00  First cue\n0:04  Third cue\n"))
        (kill-buffer b)))))

(ert-deftest trel-video-mpv-transcript-test-org-link ()
  "A cue is stored as an Org link to the video at the cue's start, described by its text."
  (trel-test-use-real)
  (require 'org)
  (let ((file (transcript-test-embedded "srt")))
    (pkg-with-player player file '(("pause" . "yes"))
      (transcript-test-wait-loaded)
      (let ((b (transcript-test-open))
            (org-stored-links nil))
        (unwind-protect
            (with-current-buffer b
              (dolist (c `((1 ,(concat "trel-video-mpv:" file "::0.5") "First cue")
                           (3 ,(concat "trel-video-mpv:" file "::4") "Third cue")))
                (goto-char (transcript-test-line b (car c)))
                (call-interactively #'org-store-link)
                (should (equal (car org-stored-links) (cdr c)))))
          (kill-buffer b))))))

(defun transcript-test-child (seconds form)
  "Evaluate FORM in a child Emacs that has loaded the package; end it after SECONDS.
Return (STATUS STDOUT STDERR) as `trel-test-emacs' does.  A child that had to
be ended has a STATUS other than 0, so that a child stuck where it must not
be fails the test instead of hanging the suite."
  (let ((trel-test-child-seconds seconds))
    (trel-test-emacs `(progn (require 'package-helpers)
                             (require 'trel-video-mpv-transcript)
                             (trel-test-use-real)
                             ,form))))

(ert-deftest trel-video-mpv-transcript-test-only-regular-files-beside ()
  "Of the files beside a video, the transcript opens only a regular file or a link to one:
a FIFO, a directory and a link to a device are passed over, and never opened (opening a FIFO
would block Emacs until a writer came, beyond the reach of C-g)."
  (let* ((video (pkg-video "u.mkv" 6 "-c:v" "libx264" "-preset" "ultrafast" "-g" "25"))
         (cases
          `(("a FIFO alone" "fifo" (("u-notes.vtt" . fifo)) nil)
            ("a FIFO, a directory and a link to a device before a link to a file" "mixed"
             (("u-a.srt" . fifo) ("u-b.srt" . directory) ("u-c.vtt" . "/dev/zero")
              ("u-d.srt" . ,(pkg-write "linked.srt" transcript-test-srt)))
             ,transcript-test-lines))))
    ;; Each case gets a directory of its own, with the video as DIR/u.mkv.
    (dolist (c cases)
      (let ((dir (file-name-as-directory (expand-file-name (nth 1 c) pkg-dir))))
        (make-directory dir t)
        (copy-file video (concat dir "u.mkv") t)
        (setf (nth 1 c) dir)
        (dolist (f (nth 2 c))
          (let ((name (concat dir (car f))))
            (pcase (cdr f)
              ('fifo (should (eql 0 (call-process "mkfifo" nil nil nil name))))
              ('directory (make-directory name))
              (target (make-symbolic-link target name)))))))
    (let ((child
           (transcript-test-child
            60
            `(dolist (c ',cases)
               (pkg-with-player player (concat (nth 1 c) "u.mkv")
                   '(("pause" . "yes") ("sub-auto" . "no"))
                 (pkg-prop "duration" 'float #'identity)
                 (princ (format "opening the transcript: %s\n" (car c)))
                 (let ((print-escape-newlines t)
                       (shown
                        (condition-case err
                            (let* ((b (save-window-excursion (trel-video-mpv-transcript)))
                                   (view (buffer-local-value 'trel-video-mpv-transcript--this b)))
                              (trel-test-wait-until
                               (lambda () (null (trel-video-mpv-transcript--view-status view))))
                              (prog1 (with-current-buffer b
                                       (buffer-substring-no-properties (point-min) (point-max)))
                                (kill-buffer b)))
                          (user-error (cadr err)))))
                   (princ (format "%s: %S\n" (car c) shown))))))))
      (ert-info ((trel-test-child-report child) :prefix "child Emacs: ")
        (should (eql (nth 0 child) 0))
        (dolist (c cases)
          (should (string-match (concat "^" (regexp-quote (car c)) ": \\(.*\\)$") (nth 1 child)))
          (let ((shown (car (read-from-string (match-string 1 (nth 1 child))))))
            (if (nth 3 c)
                (should (equal shown (nth 3 c)))
              (should (string-match-p "no subtitle track" shown)))))))))

(provide 'trel-video-mpv-transcript-test)
;;; trel-video-mpv-transcript-test.el ends here
