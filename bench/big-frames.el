;;; big-frames.el --- what a video far larger than the screen costs Emacs  -*- lexical-binding: t; -*-

;; Run by big-frames.sh, once per case, in a fresh Emacs (batch, or graphical on a display):
;;   emacs -Q [--batch] -l big-frames.el MODULE LISP-DIR CASE VIDEO SECONDS OUTPUT
;; CASE is `ring', `ppm' or `window' (the video played on that frame path for SECONDS, looping),
;; or `sheet' (a sheet of 24 pictures of the video, given at most SECONDS). Appends one line to
;; OUTPUT: the case (with "-gui" in a graphical Emacs), the video, the longest time Emacs's main
;; loop went without running a timer of 10 ms, Emacs's peak resident memory, the most the
;; player's ring files held at one look, and the frames shown (or pictures made) per minute.
;; BENCH_EVAL, when set, is evaluated first: "(setq trel-video-mpv-max-video-size nil)", say.

(require 'cl-lib)

(defvar bench-args (nthcdr (1+ (cl-position "-l" command-line-args :test #'equal))
                           command-line-args))
(defvar bench-module (expand-file-name (nth 1 bench-args)))
(defvar bench-lisp (expand-file-name (nth 2 bench-args)))
(defvar bench-case (intern (nth 3 bench-args)))
(defvar bench-video (expand-file-name (nth 4 bench-args)))
(defvar bench-seconds (string-to-number (nth 5 bench-args)))
(defvar bench-output (expand-file-name (nth 6 bench-args)))
(setq command-line-args-left nil)

(setq trel-video-mpv-module-file bench-module
      trel-video-mpv-resume nil
      trel-video-mpv-options '(("ao" . "null") ("loop-file" . "inf")))
(add-to-list 'load-path bench-lisp)
(require 'trel-video-mpv)
(require 'trel-video-mpv-thumbnails)
(when (getenv "BENCH_EVAL")
  (eval (read (getenv "BENCH_EVAL")) t))

(defvar bench-last (float-time))
(defvar bench-pause 0.0 "The longest gap between two runs of the 10 ms timer.")
(defvar bench-ring-bytes 0 "The most bytes the ring directory held at one look.")

(defun bench-clock ()
  (let ((now (float-time)))
    (setq bench-pause (max bench-pause (- now bench-last))
          bench-last now)))

(defun bench-hwm-mb ()
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^VmHWM:\\s-+\\([0-9]+\\)")
    (/ (string-to-number (match-string 1)) 1024.0)))

(defun bench-look-at-ring (buffer)
  "Note how many bytes the ring directory of BUFFER's player holds."
  (let* ((p (and (buffer-live-p buffer) (buffer-local-value 'trel-video-mpv--current buffer)))
         (d (and p (trel-video-mpv--player-display p)))
         (dir (and (trel-video-mpv--ring-display-p d) (trel-video-mpv--ring-display-dir d))))
    (when (and dir (file-directory-p dir))
      (setq bench-ring-bytes
            (max bench-ring-bytes
                 (apply #'+ (mapcar (lambda (f) (or (file-attribute-size (file-attributes f)) 0))
                                    (directory-files dir t "\\`frame"))))))))

(defun bench-wait (seconds &optional done)
  "Let Emacs run for SECONDS, or until DONE returns non-nil."
  (let ((end (+ (float-time) seconds)))
    (while (and (< (float-time) end) (not (and done (funcall done))))
      (if noninteractive (accept-process-output nil 0.05) (sit-for 0.05)))))

(defun bench-play ()
  "Play the video on the case's frame path; return its frames shown per minute."
  (let* ((trel-video-mpv-frame-path bench-case)
         (buffer (trel-video-mpv-play bench-video))
         (t0 (float-time))
         (ring (run-at-time 1 1 #'bench-look-at-ring buffer)))
    (delete-other-windows)
    (bench-wait bench-seconds)
    (cancel-timer ring)
    (bench-look-at-ring buffer)
    (prog1 (/ (* 60.0 (trel-video-mpv-frames-shown buffer)) (- (float-time) t0))
      (kill-buffer buffer))))

(defun bench-sheet ()
  "Make a sheet of 24 pictures of the video; return the pictures made per minute."
  (let* ((t0 (float-time))
         (buffer (trel-video-mpv-thumbnails bench-video nil 24))
         (sheet (buffer-local-value 'trel-video-mpv-thumbnails--current buffer)))
    (bench-wait bench-seconds
                (lambda () (memq (trel-video-mpv-thumbnails--sheet-state sheet) '(done failed))))
    (prog1 (/ (* 60.0 (cl-count-if #'consp (trel-video-mpv-thumbnails--sheet-images sheet)))
              (- (float-time) t0))
      (kill-buffer buffer))))

(unless noninteractive
  (set-frame-size nil 1280 720 t))
(let* ((clock (run-at-time 0 0.01 #'bench-clock))
       (rate (if (eq bench-case 'sheet) (bench-sheet) (bench-play))))
  (cancel-timer clock)
  (write-region (format "%s%s %s pause %.3f hwm %.0f ring %.0f rate %.1f\n"
                        bench-case (if noninteractive "" "-gui")
                        (file-name-nondirectory bench-video) bench-pause (bench-hwm-mb)
                        (/ bench-ring-bytes 1048576.0) rate)
                nil bench-output t 'silent))
(kill-emacs 0)

;;; big-frames.el ends here
