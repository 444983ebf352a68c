;;; display-pictures.el --- Emacs side of the pictures display test  -*- lexical-binding: t; -*-

;; Started by pictures_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR, TREL_DISPLAY_DIR and TREL_DISPLAY_VIDEO in the environment. Talks to the
;; driver through files in TREL_DISPLAY_DIR:
;; - plays the video, presses c in its buffer and, once the sheet has made its pictures and they
;;   are on the screen, writes "ready": the video's area, then each fully shown picture as
;;   "picture INDEX X Y WIDTH HEIGHT" in screen pixels;
;; - on "seek" it pauses the video, presses RET on picture 2 of the sheet and, once the video
;;   shows that time, writes "seeked";
;; - on "quit" it kills the sheet, checks that its hidden player is closed, writes "quit-ok" and
;;   exits.
;; Any failure goes to "error".

(require 'cl-lib)

(defvar display-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR")))
(defvar display-buffer nil)
(defvar display-sheet-buffer nil)
(defvar display-state 'starting)
(defvar display-target nil)

(defun display-file (name) (expand-file-name name display-dir))

(defun display-write (name text)
  (let ((tmp (display-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (display-file name) t)))

(defun display-fail (fmt &rest args)
  (display-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun display-screen-box (window x y w h)
  "Return \"X Y W H\" on the screen of the box at X Y, W by H, in WINDOW's text area."
  (let ((body (window-inside-pixel-edges window))
        (frame (frame-edges nil 'native-edges)))
    (format "%d %d %d %d" (+ (nth 0 frame) (nth 0 body) x) (+ (nth 1 frame) (nth 1 body) y) w h)))

(defun display-video-box ()
  (let* ((w (get-buffer-window display-buffer))
         (body (window-inside-pixel-edges w)))
    (display-screen-box w 0 0 (- (nth 2 body) (nth 0 body)) (- (nth 3 body) (nth 1 body)))))

(defun display-picture-boxes ()
  "Return the lines of the pictures that are wholly in the sheet's window."
  (let* ((w (get-buffer-window display-sheet-buffer))
         (sheet (buffer-local-value 'trel-video-mpv-thumbnails--current display-sheet-buffer))
         (size (trel-video-mpv-thumbnails--sheet-size sheet))
         (lines nil))
    (with-current-buffer display-sheet-buffer
      (dotimes (i (length (trel-video-mpv-thumbnails--sheet-times sheet)))
        (let* ((pos (trel-video-mpv-thumbnails--place i))
               (seen (pos-visible-in-window-p pos w t)))
          ;; Only whole pictures: a partly shown one has its hidden parts in the list.
          (when (and seen (= (length seen) 2))
            ;; The row's top is taken from its first glyph: Emacs 28 gives the images after it
            ;; a Y lower than the one they are drawn at.
            (let ((x (car (posn-x-y (posn-at-point pos w))))
                  (y (cdr (posn-x-y (posn-at-point (save-excursion (goto-char pos)
                                                                   (line-beginning-position))
                                                   w)))))
              ;; The image has a margin of 2 pixels.
              (push (format "picture %d %s" i
                            (display-screen-box w (+ 2 x) (+ 2 y)
                                                (car size) (cdr size)))
                    lines))))))
    (nreverse lines)))

(defun display-step ()
  (condition-case err
      (pcase display-state
        ('starting
         (when (>= (trel-video-mpv-frames-shown display-buffer) 5)
           (select-window (get-buffer-window display-buffer))
           ;; Through the command loop, as a key press is.
           (setq unread-command-events (listify-key-sequence "C"))
           (setq display-state 'making)))
        ('making
         (setq display-sheet-buffer
               (seq-find (lambda (b) (string-prefix-p "*Pictures: " (buffer-name b)))
                         (buffer-list)))
         (when (and display-sheet-buffer
                    (eq (trel-video-mpv-thumbnails--sheet-state
                         (buffer-local-value 'trel-video-mpv-thumbnails--current
                                             display-sheet-buffer))
                        'done))
           (setq display-state 'made)
           ;; Let the last picture reach the screen.
           (run-at-time 0.5 nil
                        (lambda ()
                          (display-write "ready"
                                         (mapconcat #'identity
                                                    (cons (concat "video " (display-video-box))
                                                          (display-picture-boxes))
                                                    "\n"))))))
        ('made
         (when (file-exists-p (display-file "seek"))
           (with-current-buffer display-buffer (trel-video-mpv-set "pause" t))
           (select-window (get-buffer-window display-sheet-buffer))
           (goto-char (with-current-buffer display-sheet-buffer
                        (trel-video-mpv-thumbnails--place 2)))
           (setq display-target
                 (aref (trel-video-mpv-thumbnails--sheet-times
                        (buffer-local-value 'trel-video-mpv-thumbnails--current
                                            display-sheet-buffer))
                       2))
           (setq unread-command-events (listify-key-sequence (kbd "RET")))
           (setq display-state 'seeking)))
        ('seeking
         (with-current-buffer display-buffer
           (let ((pos (trel-video-mpv-get "time-pos" 'float)))
             (when (and pos (< (abs (- pos display-target)) 0.05)
                        (not (trel-video-mpv-get "seeking" 'bool)))
               (run-at-time 0.5 nil (lambda () (display-write "seeked" "")))
               (setq display-state 'seeked)))))
        ('seeked
         (when (file-exists-p (display-file "quit"))
           (kill-buffer display-sheet-buffer)
           (kill-buffer display-buffer)
           (if trel-video-mpv-thumbnails--live
               (display-fail "hidden players left: %S" trel-video-mpv-thumbnails--live)
             (display-write "quit-ok" "")
             (kill-emacs 0)))))
    (error (display-fail "%S" err))))

(setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE")
      trel-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))
      trel-video-mpv-frame-path 'ring)
(add-to-list 'load-path (expand-file-name "lisp" (getenv "TREL_TEST_SOURCE_DIR")))
(condition-case err
    (progn
      (require 'trel-video-mpv)
      (require 'trel-video-mpv-thumbnails)
      (setq trel-video-mpv-thumbnails-count 8)
      (set-frame-size nil 1000 740 t)
      (setq display-buffer (trel-video-mpv-play (getenv "TREL_DISPLAY_VIDEO")))
      (run-at-time 0.05 0.05 #'display-step))
  (error (display-fail "%S" err)))

;;; display-pictures.el ends here
