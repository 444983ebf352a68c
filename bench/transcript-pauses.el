;;; transcript-pauses.el --- how long opening a big transcript stops Emacs  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l transcript-pauses.el MODULE LISP-DIR CUES [SOURCE [MAX-SIZE]]
;;
;; Makes a 4 s video and a SubRip file of CUES cues of about 100 bytes each (530000 cues make
;; some 55 MB), then opens the transcript of that video with `t': SOURCE `beside' (the default)
;; puts the file beside the video, which mpv is told not to load, so the package reads it
;; itself; `inside' muxes it into the video as its subtitle track, which ffmpeg reads out.
;; MAX-SIZE, when given, sets `trel-video-mpv-transcript-max-size' (where the package has it).
;;
;; LISP-DIR is byte-compiled into a temporary directory first, as an installed package is.
;; While the transcript loads, a timer that repeats every 10 ms records the longest gap
;; between two of its runs (the longest time Emacs's main loop was held up) and how many
;; ticks came more than 50 ms late, beside the longest gap of the same timer in 5 s of doing
;; nothing before: what the machine's own load costs.  Then the time until the cues are in,
;; the collections and their time, the process's peak and final resident memory, and one full
;; collection afterwards with the transcript open (what every later collection costs) beside
;; one made before.  Where the package reads the cues a slice at a time, also the longest
;; slice, in time and in processor time, which the machine's load does not stretch.
;;
;; Run it against another LISP-DIR (an older checkout's lisp/) for a before-and-after in the
;; same conditions; the machine is shared, so compare runs made one after the other.

(require 'cl-lib)
(require 'bytecomp)

(defvar bench-args (nthcdr (1+ (cl-position "-l" command-line-args :test #'equal))
                           command-line-args))
(defvar bench-module (expand-file-name (nth 1 bench-args)))
(defvar bench-lisp (file-name-as-directory (expand-file-name (nth 2 bench-args))))
(defvar bench-cues (string-to-number (nth 3 bench-args)))
(defvar bench-source (or (nth 4 bench-args) "beside"))
(defvar bench-max-size (and (nth 5 bench-args) (string-to-number (nth 5 bench-args))))
(setq command-line-args-left nil)

(defvar bench-dir (make-temp-file "trel-transcript-bench-" t))
(add-hook 'kill-emacs-hook (lambda () (delete-directory bench-dir t)))

(defun bench-compile (dir)
  "Byte-compile the package in DIR into a directory of its own; return that directory."
  (let ((out (file-name-as-directory (expand-file-name "elc" bench-dir))))
    (make-directory out t)
    (dolist (f (directory-files dir t "\\.el\\'"))
      (copy-file f out t))
    (let ((load-path (cons out load-path))
          (byte-compile-verbose nil))
      (dolist (f (directory-files out t "\\.el\\'"))
        (let ((inhibit-message t))
          (byte-compile-file f))))
    out))

(defun bench-ffmpeg (&rest args)
  "Run ffmpeg with ARGS in the bench's directory."
  (let ((default-directory (file-name-as-directory bench-dir)))
    (with-temp-buffer
      (unless (eql 0 (apply #'call-process "ffmpeg" nil t nil "-nostdin" "-v" "error" "-y" args))
        (error "ffmpeg %S failed: %s" args (buffer-string))))))

(defun bench-write-srt (file n)
  "Write N cues two seconds apart to FILE, in SubRip."
  (with-temp-file file
    (set-buffer-multibyte nil)
    (dotimes (i n)
      (let ((s (* i 2000)) (e (+ (* i 2000) 1500)))
        (insert (format "%d\n%s --> %s\n<i>Cue %d</i> says something here\nand a second line\n\n"
                        (1+ i) (bench-stamp s) (bench-stamp e) i))))))

(defun bench-stamp (ms)
  "Return the SubRip time stamp of MS milliseconds."
  (format "%02d:%02d:%02d,%03d" (/ ms 3600000) (% (/ ms 60000) 60) (% (/ ms 1000) 60) (% ms 1000)))

(defun bench-status-line (key)
  "Return the kB figure of KEY in /proc/self/status."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (and (re-search-forward (concat "^" key ":[ \t]*\\([0-9]+\\) kB") nil t)
         (string-to-number (match-string 1)))))

(defun bench-longest-gap (going)
  "Return the longest gap between runs of a 10 ms timer while GOING holds.
GOING is called with the time the measure began."
  (let* ((start (float-time)) (last start) (gap 0.0)
         (timer (run-at-time 0.01 0.01 (lambda ()
                                         (let ((now (float-time)))
                                           (setq gap (max gap (- now last)) last now))))))
    (while (funcall going start)
      (sleep-for 0.005))
    (cancel-timer timer)
    gap))

(defvar bench-slice-wall 0.0 "The longest slice of the transcript's work, in seconds.")
(defvar bench-slice-cpu 0.0 "The most processor time a slice took, in seconds.")
(defvar bench-slices 0 "The slices run.")

(defun bench-time-slice (slice &rest args)
  "Run SLICE with ARGS, keeping the longest time and processor time it took."
  (let ((t0 (float-time)) (c0 (float-time (get-internal-run-time))))
    (prog1 (apply slice args)
      (setq bench-slices (1+ bench-slices)
            bench-slice-wall (max bench-slice-wall (- (float-time) t0))
            bench-slice-cpu (max bench-slice-cpu (- (float-time (get-internal-run-time)) c0))))))

(setq trel-video-mpv-module-file bench-module
      trel-video-mpv-options '(("ao" . "null") ("pause" . "yes") ("sub-auto" . "no"))
      trel-video-mpv-resume nil)
(add-to-list 'load-path (bench-compile bench-lisp))
(require 'trel-video-mpv)
(require 'trel-video-mpv-transcript)
(when (and bench-max-size (boundp 'trel-video-mpv-transcript-max-size))
  (setq trel-video-mpv-transcript-max-size bench-max-size))
;; The package that reads a slice at a time: each slice, timed.
(when (fboundp 'trel-video-mpv-transcript--step)
  (advice-add 'trel-video-mpv-transcript--step :around #'bench-time-slice))

(let* ((srt (expand-file-name "big.en.srt" bench-dir))
       (video (expand-file-name (if (equal bench-source "inside") "big-inside.mkv" "big.mkv")
                                bench-dir)))
  (bench-write-srt srt bench-cues)
  (if (equal bench-source "inside")
      (bench-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=4" "-i" srt
                    "-map" "0" "-map" "1" "-c:v" "mpeg4" "-c:s" "srt" video)
    (bench-ffmpeg "-f" "lavfi" "-i" "testsrc2=size=160x120:rate=10:duration=4"
                  "-c:v" "mpeg4" video))
  (let ((player (trel-video-mpv-play video))
        (deadline (+ (float-time) 60)))
    (with-current-buffer player
      (while (and (not (trel-video-mpv-get "duration" 'float)) (< (float-time) deadline))
        (sleep-for 0.01))
      (garbage-collect)
      (let* ((gc-before (let ((t1 (float-time))) (garbage-collect) (- (float-time) t1)))
             (idle-gap (bench-longest-gap (lambda (start) (< (float-time) (+ start 5)))))
             (last (float-time))
             (long 0) (gap 0.0) (ticks 0)
             (ticker (run-at-time 0.01 0.01
                                  (lambda ()
                                    (let ((now (float-time)))
                                      (when (> (- now last) 0.06)
                                        (setq long (1+ long)))
                                      (setq gap (max gap (- now last)) last now
                                            ticks (1+ ticks))))))
             (rss0 (bench-status-line "VmRSS"))
             (gcs0 gcs-done) (gc0 gc-elapsed)
             (t0 (float-time))
             (transcript (save-window-excursion (trel-video-mpv-transcript)))
             (view (buffer-local-value 'trel-video-mpv-transcript--this transcript)))
        (while (and (trel-video-mpv-transcript--view-status view)
                    (not (string-prefix-p "no cues" (trel-video-mpv-transcript--view-status view)))
                    (< (float-time) (+ t0 3600)))
          (sleep-for 0.005))
        (let ((ready (- (float-time) t0))
              (status (trel-video-mpv-transcript--view-status view)))
          (cancel-timer ticker)
          ;; The tick that came last may have been the one the load held up.
          (setq gap (max gap (- (float-time) last)))
          (let ((gcs (- gcs-done gcs0)) (gc-time (- gc-elapsed gc0))
                (lines (with-current-buffer transcript
                         (count-lines (point-min) (point-max))))
                (hwm (bench-status-line "VmHWM"))
                (rss (bench-status-line "VmRSS"))
                (gc-after (let ((t1 (float-time))) (garbage-collect) (- (float-time) t1))))
            (princ (format "%s cues=%d %s: longest pause %.0f ms (idle: %.0f ms), %d ticks late \
by over 50 ms; ready in %.1f s (%d ticks), %d lines%s, %d collections in %.1f s; \
RSS %d MB before, %d MB after, peak %d MB; one collection before %.0f ms, afterwards %.0f ms%s\n"
                           (file-name-nondirectory (directory-file-name bench-lisp))
                           bench-cues bench-source (* 1000 gap) (* 1000 idle-gap) long
                           ready ticks lines
                           (if status (format " (%s)" status) "")
                           gcs gc-time (/ rss0 1024) (/ rss 1024) (/ hwm 1024)
                           (* 1000 gc-before) (* 1000 gc-after)
                           (if (> bench-slices 0)
                               (format "; %d slices, the longest %.0f ms (%.0f ms of processor time)"
                                       bench-slices (* 1000 bench-slice-wall)
                                       (* 1000 bench-slice-cpu))
                             "")))))))
    (kill-buffer player)))

;;; transcript-pauses.el ends here
