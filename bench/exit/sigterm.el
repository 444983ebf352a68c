;;; sigterm.el --- the Emacs side of bench/exit/sigterm.py  -*- lexical-binding: t; -*-

;; Plays a source in a graphical Emacs (or stays idle) and tells the driver through the file
;; "ready" in BENCH_EXIT_DIR once frames are shown; the driver then sends SIGTERM.  Arguments
;; come from the environment: BENCH_EXIT_MODULE, BENCH_EXIT_LISP, BENCH_EXIT_DIR,
;; BENCH_EXIT_PATH (ring, window, ppm), BENCH_EXIT_MODE (play or idle), BENCH_EXIT_SOURCE,
;; BENCH_EXIT_PLAYERS and BENCH_EXIT_HOOKS (\"off\" takes the package's exit functions out of
;; `kill-emacs-hook', to measure what Emacs alone does).

(setq trel-video-mpv-module-file (getenv "BENCH_EXIT_MODULE")
      trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-frame-path (intern (getenv "BENCH_EXIT_PATH"))
      trel-video-mpv-ring-directory (getenv "BENCH_EXIT_RINGS")
      trel-video-mpv-resume-directory (expand-file-name "watch-later" (getenv "BENCH_EXIT_DIR")))
(add-to-list 'load-path (getenv "BENCH_EXIT_LISP"))
(require 'trel-video-mpv)
(trel-video-mpv--ensure-module)

(defun bench-exit-ready (text)
  "Tell the driver TEXT, through the file \"ready\", written whole."
  (let ((tmp (expand-file-name "ready.tmp" (getenv "BENCH_EXIT_DIR"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (expand-file-name "ready" (getenv "BENCH_EXIT_DIR")) t)))

(defun bench-exit-start ()
  "Start the players, or none, and tell the driver once they show frames."
  (if (equal (getenv "BENCH_EXIT_MODE") "idle")
      (bench-exit-ready "idle")
    (let ((buffers nil)
          (n (string-to-number (or (getenv "BENCH_EXIT_PLAYERS") "1"))))
      ;; One after the other, each shown while it starts: a hidden buffer draws nothing.
      (dotimes (_ n)
        (let ((b (trel-video-mpv-play (getenv "BENCH_EXIT_SOURCE"))))
          (push b buffers)
          (switch-to-buffer b)
          (let ((deadline (+ (float-time) 30)))
            (while (and (< (float-time) deadline) (= 0 (trel-video-mpv-frames-shown b)))
              (sit-for 0.02)))))
      (bench-exit-ready (format "%S" (mapcar #'trel-video-mpv-frames-shown buffers)))))
  (when (equal (getenv "BENCH_EXIT_HOOKS") "off")
    (dolist (f '(trel-video-mpv--kill-emacs trel-video-mpv--close-all))
      (remove-hook 'kill-emacs-hook f))))

(run-with-idle-timer 0.2 nil #'bench-exit-start)
;;; sigterm.el ends here
