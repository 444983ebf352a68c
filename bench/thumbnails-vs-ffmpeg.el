;;; thumbnails-vs-ffmpeg.el --- the sheet of pictures beside ffmpeg, one picture per process  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l thumbnails-vs-ffmpeg.el MODULE LISP-DIR VIDEO [ROUNDS [COUNT]]
;;
;; For ROUNDS rounds (default 3), taking turns so that a busy moment of the machine falls on
;; all of them: ffmpeg extracting COUNT (default 24) pictures at the middles of COUNT equal
;; parts of VIDEO one process after the other, first at the keyframes
;; (`-skip_frame nokey -ss T -i VIDEO -frames:v 1'), then exactly (`-ss T -i VIDEO -frames:v
;; 1'), each scaled to the sheet's width; then the package's sheet of the same pictures:
;; the time until every picture is shown (at the keyframes) and until the last exact picture
;; is in. Wall times, and the CPU time of the processes (ffmpeg's children, Emacs's own with
;; libmpv's threads).
;;
;; Then the player being watched: VIDEO plays in a player buffer for 8 seconds alone, and
;; again while a sheet is made, with the exact pass resting after each picture while a video
;; plays (as it does) and without resting; the frames it shows per second and libmpv's counts
;; of frames dropped, over each window.

(require 'cl-lib)
(require 'seq)

(defconst tvf-module (nth 0 command-line-args-left))
(defconst tvf-lisp (nth 1 command-line-args-left))
(defconst tvf-video (expand-file-name (nth 2 command-line-args-left)))
(defconst tvf-rounds (string-to-number (or (nth 3 command-line-args-left) "3")))
(defconst tvf-count (string-to-number (or (nth 4 command-line-args-left) "24")))
(setq command-line-args-left nil)

(setq trel-video-mpv-module-file tvf-module
      trel-video-mpv-resume nil
      trel-video-mpv-options '(("ao" . "null")))
(add-to-list 'load-path tvf-lisp)
(require 'trel-video-mpv)
(require 'trel-video-mpv-thumbnails)
(trel-video-mpv--ensure-libmpv)

(defconst tvf-dir (make-temp-file "tvf-" t))
(add-hook 'kill-emacs-hook (lambda () (delete-directory tvf-dir t)))

(defun tvf-cpu ()
  "The CPU seconds of this process (all its threads) and of its waited-for children."
  (with-temp-buffer
    (insert-file-contents "/proc/self/stat")
    (goto-char (point-min))
    (search-forward ") ")
    (let ((f (mapcar #'string-to-number (split-string (buffer-substring (point) (point-max))))))
      ;; utime stime cutime cstime are fields 14 to 17 of the line, 12 to 15 after the name.
      (cons (/ (+ (nth 11 f) (nth 12 f)) 100.0) (/ (+ (nth 13 f) (nth 14 f)) 100.0)))))

(defun tvf-duration ()
  "The duration of the video, read by a player of its own."
  (let ((h (trel-video-mpv--mpv-create '(("ao" . "null") ("pause" . "yes") ("vo" . "null")))))
    (unwind-protect
        (progn
          (trel-video-mpv--mpv-command h (list "loadfile" tvf-video))
          (let ((deadline (+ (float-time) 30)) d)
            (while (and (not (setq d (trel-video-mpv--mpv-get h "duration" 'float)))
                        (< (float-time) deadline))
              (sleep-for 0.01))
            d))
      (trel-video-mpv--mpv-destroy h))))

(defconst tvf-times
  (let ((d (tvf-duration)))
    (mapcar (lambda (i) (/ (* d (+ i 0.5)) tvf-count)) (number-sequence 0 (1- tvf-count)))))

(defun tvf-ffmpeg (keyframes)
  "Extract the pictures with ffmpeg, one process each; return (WALL . CPU)."
  (let ((t0 (float-time)) (c0 (cdr (tvf-cpu))) (n 0))
    (dolist (time tvf-times)
      (let ((args (append '("-nostdin" "-v" "error" "-y")
                          (and keyframes '("-skip_frame" "nokey"))
                          (list "-ss" (format "%.3f" time) "-i" tvf-video "-frames:v" "1"
                                "-vf" (format "scale=%d:-2" trel-video-mpv-thumbnails-width)
                                (expand-file-name (format "p%d.ppm" (cl-incf n)) tvf-dir)))))
        (with-temp-buffer
          (unless (eql 0 (apply #'call-process "ffmpeg" nil t nil args))
            (error "ffmpeg %S failed: %s" args (buffer-string))))))
    (cons (- (float-time) t0) (- (cdr (tvf-cpu)) c0))))

(defun tvf-sheet ()
  "Make the sheet; return (KEYFRAMES-WALL EXACT-WALL KEYFRAMES-CPU EXACT-CPU)."
  (let* ((t0 (float-time)) (c0 (car (tvf-cpu)))
         (b (save-window-excursion (trel-video-mpv-thumbnails tvf-video nil tvf-count)))
         (sheet (buffer-local-value 'trel-video-mpv-thumbnails--current b))
         all all-cpu)
    (unwind-protect
        (progn
          (while (not (memq (trel-video-mpv-thumbnails--sheet-state sheet) '(done failed)))
            (let ((images (trel-video-mpv-thumbnails--sheet-images sheet)))
              (when (and (not all) images (seq-every-p #'consp images))
                (setq all (- (float-time) t0) all-cpu (- (car (tvf-cpu)) c0))))
            (accept-process-output nil 0.002))
          (unless (eq (trel-video-mpv-thumbnails--sheet-state sheet) 'done)
            (error "The sheet failed: %s" (trel-video-mpv-thumbnails--sheet-message sheet)))
          (list (or all (- (float-time) t0)) (- (float-time) t0)
                (or all-cpu (- (car (tvf-cpu)) c0)) (- (car (tvf-cpu)) c0)))
      (kill-buffer b))))

(defun tvf-watch (seconds with-sheet)
  "Play the video for SECONDS, or while a sheet is made when WITH-SHEET.
Return (SECONDS FPS-SHOWN VO-DROPS DECODER-DROPS)."
  (let ((player (trel-video-mpv-play tvf-video 0)))
    (unwind-protect
        (with-current-buffer player
          ;; Past the start: the first frames come while the file opens.
          (let ((deadline (+ (float-time) 30)))
            (while (and (< (or (trel-video-mpv-get "time-pos" 'float) 0) 1.0)
                        (< (float-time) deadline))
              (accept-process-output nil 0.01)))
          (let ((shown0 (trel-video-mpv-frames-shown player))
                (vo0 (or (trel-video-mpv-get "frame-drop-count" 'int) 0))
                (dec0 (or (trel-video-mpv-get "decoder-frame-drop-count" 'int) 0))
                (t0 (float-time)))
            (if with-sheet
                (tvf-sheet)
              (while (< (- (float-time) t0) seconds)
                (accept-process-output nil 0.01)))
            (let ((elapsed (- (float-time) t0)))
              (list elapsed
                    (/ (- (trel-video-mpv-frames-shown player) shown0) elapsed)
                    (- (or (trel-video-mpv-get "frame-drop-count" 'int) 0) vo0)
                    (- (or (trel-video-mpv-get "decoder-frame-drop-count" 'int) 0) dec0)))))
      (kill-buffer player))))

(defun tvf-median (values)
  (let ((v (sort (copy-sequence values) #'<)))
    (nth (/ (length v) 2) v)))

(defun tvf-range (values fmt)
  (let ((lo (apply #'min values)) (hi (apply #'max values)))
    (if (equal (format fmt lo) (format fmt hi))
        (format fmt lo)
      (concat (format fmt lo) "-" (format fmt hi)))))

;; Warm-up: libmpv's libraries, ffmpeg's, and the file in the page cache.
(tvf-ffmpeg t)
(tvf-sheet)

(let (ff-key ff-exact sheets)
  (dotimes (r tvf-rounds)
    (push (tvf-ffmpeg t) ff-key)
    (push (tvf-sheet) sheets)
    (push (tvf-ffmpeg nil) ff-exact)
    (message "round %d: ffmpeg keyframes %.2f s, sheet %.2f s (exact %.2f s), ffmpeg exact %.2f s"
             (1+ r) (car (car ff-key)) (nth 0 (car sheets)) (nth 1 (car sheets))
             (car (car ff-exact))))
  (let* ((key-ratio (cl-mapcar (lambda (s f) (/ (nth 0 s) (car f))) sheets ff-key))
         (exact-ratio (cl-mapcar (lambda (s f) (/ (nth 1 s) (car f))) sheets ff-exact)))
    (princ (format "\n%d pictures of %s, %d rounds (ranges; ratios per round)\n\n"
                   tvf-count (file-name-nondirectory tvf-video) tvf-rounds))
    (princ "| | ffmpeg, a process per picture | the sheet | sheet / ffmpeg |\n|---|--:|--:|--:|\n")
    (princ (format "| keyframe pictures: wall s | %s | %s | %s |\n"
                   (tvf-range (mapcar #'car ff-key) "%.2f")
                   (tvf-range (mapcar (lambda (s) (nth 0 s)) sheets) "%.2f")
                   (tvf-range key-ratio "%.2f")))
    (princ (format "| keyframe pictures: CPU s | %s | %s | %s |\n"
                   (tvf-range (mapcar #'cdr ff-key) "%.2f")
                   (tvf-range (mapcar (lambda (s) (nth 2 s)) sheets) "%.2f")
                   (tvf-range (cl-mapcar (lambda (s f) (/ (nth 2 s) (cdr f))) sheets ff-key)
                              "%.2f")))
    (princ (format "| exact pictures: wall s | %s | %s | %s |\n"
                   (tvf-range (mapcar #'car ff-exact) "%.2f")
                   (tvf-range (mapcar (lambda (s) (nth 1 s)) sheets) "%.2f")
                   (tvf-range exact-ratio "%.2f")))
    (princ (format "| exact pictures: CPU s | %s | %s | %s |\n"
                   (tvf-range (mapcar #'cdr ff-exact) "%.2f")
                   (tvf-range (mapcar (lambda (s) (nth 3 s)) sheets) "%.2f")
                   (tvf-range (cl-mapcar (lambda (s f) (/ (nth 3 s) (cdr f))) sheets ff-exact)
                              "%.2f")))
    (princ (format "\nmedian ratios: keyframe sheet %.2f, exact sheet %.2f\n"
                   (tvf-median key-ratio) (tvf-median exact-ratio)))))

(let (alone during eager)
  (dotimes (_ tvf-rounds)
    (push (tvf-watch 8 nil) alone)
    (push (tvf-watch nil t) during)
    (let ((trel-video-mpv-thumbnails--rest 0))
      (push (tvf-watch nil t) eager)))
  (princ "\n| the player watched | seconds | frames shown / s | dropped by libmpv (vo, decoder) |\n|---|--:|--:|--:|\n")
  (dolist (row (list (cons "alone" alone) (cons "while the sheet is made" during)
                     (cons "while the sheet is made, without resting" eager)))
    (princ (format "| %s | %s | %s | %s, %s |\n" (car row)
                   (tvf-range (mapcar #'car (cdr row)) "%.1f")
                   (tvf-range (mapcar #'cadr (cdr row)) "%.1f")
                   (tvf-range (mapcar #'caddr (cdr row)) "%d")
                   (tvf-range (mapcar #'cadddr (cdr row)) "%d")))))

;;; thumbnails-vs-ffmpeg.el ends here
