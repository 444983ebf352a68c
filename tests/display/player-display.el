;;; player-display.el --- the graphical Emacs side of the player display test  -*- lexical-binding: t; -*-

;; Started by player_display_test.py in a graphical Emacs (emacs -Q: a light theme) on a virtual
;; display, with TREL_TEST_MODULE, TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment;
;; the driver has made the fixtures in TREL_DISPLAY_DIR. The scenes run one after the other; for
;; each screenshot this side writes "shot-NAME" (one line "X Y WIDTH HEIGHT" in screen pixels per
;; area to grab) and waits for "shot-NAME.done". Mouse events are made at real positions of the
;; frame (`posn-at-x-y') and looked up in the keymaps there, as a click is. Checks made here go
;; to "failures"; "finished" ends the run; an error goes to "error".

(require 'cl-lib)

(defvar pd-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR")))
(defvar pd-failures nil)

(defun pd-file (name) (expand-file-name name pd-dir))

(defun pd-write (name text)
  (let ((tmp (pd-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (pd-file name) t)))

(defun pd-wait (what pred &optional seconds)
  "Redisplay and serve the players until PRED holds; note a failure after SECONDS."
  (let ((deadline (+ (float-time) (or seconds 30))))
    (while (and (not (funcall pred)) (< (float-time) deadline))
      (sit-for 0.05))
    (or (funcall pred)
        (progn (push (format "timed out waiting for %s" what) pd-failures) nil))))

(defun pd-check (ok fmt &rest args)
  (unless ok
    (push (apply #'format fmt args) pd-failures)))

(defun pd-body-box (window)
  "The body of WINDOW in screen pixels: X Y WIDTH HEIGHT."
  (let ((body (window-inside-pixel-edges window))
        (frame (frame-edges nil 'native-edges)))
    (list (+ (nth 0 frame) (nth 0 body)) (+ (nth 1 frame) (nth 1 body))
          (- (nth 2 body) (nth 0 body)) (- (nth 3 body) (nth 1 body)))))

(defun pd-shot (name &rest boxes)
  "Have the driver grab BOXES as the screenshot NAME."
  (redisplay t)
  (pd-write (concat "shot-" name)
            (mapconcat (lambda (b) (mapconcat #'number-to-string b " ")) boxes "\n"))
  (pd-wait (concat "the screenshot " name)
           (lambda () (file-exists-p (pd-file (concat "shot-" name ".done")))) 60))

(defun pd-get (buffer name &optional type)
  (with-current-buffer buffer (trel-video-mpv-get name type)))

(defun pd-screen-text (buffer)
  (let ((d (with-current-buffer buffer (get-char-property (point-min) 'display))))
    (and (stringp d) d)))

(defun pd-header (buffer)
  (with-current-buffer buffer (trel-video-mpv--header-line)))

(defun pd-click (event-type posn)
  "Run what EVENT-TYPE at POSN runs, as the command loop would; return the command."
  (let* ((key (if (memq (posn-area posn) '(header-line mode-line))
                  (vector (posn-area posn) event-type)
                (vector event-type)))
         (command (key-binding key t nil posn)))
    (when (commandp command)
      (call-interactively command nil (vector (list event-type posn))))
    command))

(defun pd-play (source)
  (let ((b (trel-video-mpv-play source)))
    (delete-other-windows)
    b))

(defun pd-scene-loading ()
  ;; Reading a named pipe that no one writes yet keeps the player loading.
  (let ((b (pd-play (pd-file "pending.mkv"))))
    (sit-for 0.8)
    (pd-check (string-match-p "Loading\\.\\.\\." (or (pd-screen-text b) ""))
              "no Loading... while loading: %S" (pd-screen-text b))
    (pd-shot "loading" (pd-body-box (get-buffer-window b)))
    ;; The driver writes nothing to the pipe and closes it: libmpv cannot play that.
    (pd-write "open-pipe" "")
    (when (pd-wait "the Failed state" (lambda () (string-match-p "\\` Failed " (pd-header b))))
      (sit-for 0.3)
      (pd-shot "failed" (pd-body-box (get-buffer-window b))))
    (kill-buffer b)))

(defun pd-scene-audio ()
  (let ((b (pd-play (pd-file "audio/tune.flac"))))
    (when (pd-wait "the audio placeholder"
                   (lambda () (string-match-p "No video" (or (pd-screen-text b) ""))))
      (sit-for 0.3)
      (pd-shot "audio" (pd-body-box (get-buffer-window b))))
    (kill-buffer b)))

(defun pd-scene-mouse ()
  (let* ((b (pd-play (pd-file "clip.mkv")))
         (w (get-buffer-window b)))
    (pd-wait "frames" (lambda () (>= (trel-video-mpv-frames-shown b) 3)))
    (let* ((body (window-inside-pixel-edges w))
           (centre (posn-at-x-y (/ (+ (nth 0 body) (nth 2 body)) 2)
                                (/ (+ (nth 1 body) (nth 3 body)) 2))))
      ;; A click on the picture pauses.
      (pd-click 'mouse-1 centre)
      (pd-wait "the pause by a click" (lambda () (pd-get b "pause" 'bool)))
      (sit-for 0.4)
      (pd-shot "paused-1" (pd-body-box w))
      (sit-for 0.5)
      (pd-shot "paused-2" (pd-body-box w))
      ;; A click at three quarters of the header line's progress bar seeks there.
      (let* ((header (pd-header b))
             (start (text-property-any 0 (length header) 'trel-video-mpv-bar t header))
             (end (next-single-property-change start 'trel-video-mpv-bar header))
             (column (+ start (round (* 0.75 (- end start)))))
             (edges (window-pixel-edges w))
             (posn (posn-at-x-y (+ (nth 0 edges) (* column (frame-char-width))
                                   (/ (frame-char-width) 2))
                                (+ (nth 1 edges) (/ (window-header-line-height w) 2)))))
        (pd-check (eq (posn-area posn) 'header-line) "the click is not on the header line: %S"
                  posn)
        (pd-check (eq (pd-click 'mouse-1 posn) 'trel-video-mpv-mouse-seek)
                  "a click on the progress bar does not seek")
        (pd-wait "the seek by a click on the progress bar"
                 (lambda () (let ((pos (pd-get b "time-pos" 'float)))
                              (and pos (< 13.0 pos 17.0))))))
      ;; The wheel seeks 10 s back and leaves the buffer where it is.
      (let ((before (pd-get b "time-pos" 'float))
            (start (window-start w)))
        (pd-check (eq (pd-click 'mouse-5 centre) 'trel-video-mpv-wheel-backward)
                  "the wheel does not seek")
        (pd-wait "the seek by the wheel"
                 (lambda () (let ((pos (pd-get b "time-pos" 'float)))
                              (and pos before (< (abs (- pos (- before 10))) 2.0)))))
        (pd-check (= (window-start w) start) "the wheel scrolled the buffer")))
    ;; A click on the picture plays again.
    (pd-click 'mouse-1 (posn-at-point (point-min) w))
    (pd-wait "playing after a second click" (lambda () (not (pd-get b "pause" 'bool))))
    (kill-buffer b)))

(defun pd-scene-windows ()
  (let ((b (pd-play (pd-file "clip.mkv"))))
    (pd-wait "frames" (lambda () (>= (trel-video-mpv-frames-shown b) 3)))
    ;; Three windows of other sizes and shapes; the right one is selected.
    (let ((right (split-window nil 50 'right)))
      (split-window nil nil 'below)
      (select-window right)
      (let ((n (trel-video-mpv-frames-shown b)))
        (pd-wait "frames for the new windows" (lambda () (> (trel-video-mpv-frames-shown b) (+ n 3)))))
      (with-current-buffer b (trel-video-mpv-set "pause" t))
      (sit-for 0.6)
      (apply #'pd-shot "windows" (mapcar #'pd-body-box (get-buffer-window-list b nil t))))
    (kill-buffer b)))

(setq trel-video-mpv-module-file (getenv "TREL_TEST_MODULE")
      trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-resume nil
      ;; The scenes look at the pictures Emacs shows.
      trel-video-mpv-frame-path 'ring)
(add-to-list 'load-path (expand-file-name "lisp" (getenv "TREL_TEST_SOURCE_DIR")))

(run-at-time
 0.5 nil
 (lambda ()
   (condition-case err
       (progn
         (require 'trel-video-mpv)
         (set-frame-size nil 900 600 t)
         (sit-for 0.5)
         (pd-scene-loading)
         (pd-scene-audio)
         (pd-scene-mouse)
         (pd-scene-windows)
         (pd-write "failures" (mapconcat #'identity (reverse pd-failures) "\n"))
         (pd-write "finished" "")
         (kill-emacs 0))
     (error (pd-write "error" (format "%S" err))
            (kill-emacs 1)))))

;;; player-display.el ends here
