;;; ring.el --- ring files per second and async-take hold times, in Emacs  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l ring.el MODULE WIDTH HEIGHT SECONDS DIR [OPTION=VALUE...]
;; The options go to libmpv beside those of an untimed decode with null audio.
;; Prints: ring WIDTHxHEIGHT FILES_PER_SECOND TAKES CALLS, then the duration of every async-take
;; call in milliseconds, one a line.

(let* ((module (pop command-line-args-left))
       (width (string-to-number (pop command-line-args-left)))
       (height (string-to-number (pop command-line-args-left)))
       (seconds (string-to-number (pop command-line-args-left)))
       (dir (pop command-line-args-left))
       (extra (mapcar (lambda (o) (let ((i (string-search "=" o)))
                                    (cons (substring o 0 i) (substring o (1+ i)))))
                      command-line-args-left))
       (source (format "av://lavfi:testsrc2=size=%dx%d:rate=30" width height)))
  (setq command-line-args-left nil)
  (module-load module)
  (unless (trel-video-mpv--native-available-p)
    (error "libmpv not found"))
  (let ((p (trel-video-mpv--native-create
            (append '(("ao" . "null") ("untimed" . "yes") ("ao-null-untimed" . "yes")) extra))))
    (trel-video-mpv--native-async-start p (expand-file-name "ring" dir) width height)
    (trel-video-mpv--native-command p (list "loadfile" source))
    (let ((first nil)
          (deadline (+ (float-time) 30)))
      (while (and (not first) (< (float-time) deadline))
        (setq first (trel-video-mpv--native-async-take p))
        (sleep-for 0.001))
      (unless first (error "No frame within 30 s"))
      ;; Emacs's own collector would show up as a long call; it is not the module's time.
      (setq gc-cons-threshold most-positive-fixnum)
      (let* ((t0 (float-time))
             (count (nth 2 first))
             (holds nil)
             (calls 0)
             (takes 0))
        (while (< (float-time) (+ t0 seconds))
          (let* ((a (float-time))
                 (taken (trel-video-mpv--native-async-take p))
                 (b (float-time)))
            (push (- b a) holds)
            (setq calls (1+ calls))
            (when taken
              (setq takes (1+ takes))
              (setq count (nth 2 taken))))
          (sleep-for 0.001))
        (let* ((elapsed (- (float-time) t0))
               (final (trel-video-mpv--native-async-take p))
               (count (if final (nth 2 final) count))
               (lines (mapcar (lambda (h) (format "%.4f" (* 1000 h))) holds)))
          (princ (format "ring %dx%d %.1f %d %d\n%s\n" width height
                         (/ (- count (nth 2 first)) elapsed) takes calls
                         (mapconcat #'identity lines "\n"))))))
    (trel-video-mpv--native-destroy p)))
