;;; trel-display.el --- what the Emacs sides of the display tests share  -*- lexical-binding: t; -*-

;; Each display test runs a graphical Emacs on a virtual display, started by its driver (a
;; Python script beside this file) with TREL_TEST_MODULE, TREL_TEST_SOURCE_DIR and
;; TREL_DISPLAY_DIR in the environment. The two sides talk through files in TREL_DISPLAY_DIR,
;; each written whole (under another name, then renamed) so that the other side never reads
;; half of one. This file loads the package from the source tree with the module under test.

(require 'cl-lib)

(defvar trel-display-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR"))
  "The directory the driver and this Emacs talk through.")

(defun trel-display-file (name)
  "Return the file NAME in `trel-display-dir'."
  (expand-file-name name trel-display-dir))

(defun trel-display-write (name text)
  "Write TEXT to the file NAME for the driver, whole or not at all."
  (let ((tmp (trel-display-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (trel-display-file name) t)))

(defun trel-display-fail (fmt &rest args)
  "Tell the driver of a failure, FMT formatted with ARGS, and exit."
  (trel-display-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun trel-display-body-box (window &optional x y width height)
  "Return the body of WINDOW in screen pixels, as (X Y WIDTH HEIGHT).
With X, Y, WIDTH and HEIGHT, return that box of the body instead."
  (let ((frame (frame-edges (window-frame window) 'native-edges))
        (body (window-inside-pixel-edges window)))
    (list (+ (nth 0 frame) (nth 0 body) (or x 0)) (+ (nth 1 frame) (nth 1 body) (or y 0))
          (or width (- (nth 2 body) (nth 0 body))) (or height (- (nth 3 body) (nth 1 body))))))

(defun trel-display-box-text (box)
  "Return BOX, a list (X Y WIDTH HEIGHT), as the text \"X Y WIDTH HEIGHT\"."
  (mapconcat #'number-to-string box " "))

(setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE"))
(add-to-list 'load-path (expand-file-name "lisp" (getenv "TREL_TEST_SOURCE_DIR")))

(provide 'trel-display)
;;; trel-display.el ends here
