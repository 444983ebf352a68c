;;; trel-display-player.el --- the graphical Emacs side of the player display test  -*- lexical-binding: t; -*-

;; Started by player_display_test.py in a graphical Emacs (emacs -Q: a light theme) on a virtual
;; display, with TREL_TEST_MODULE, TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment;
;; the driver has made the fixtures in TREL_DISPLAY_DIR. The scenes run one after the other; for
;; each screenshot this side writes "shot-NAME" (one line "X Y WIDTH HEIGHT" in screen pixels per
;; area to grab) and waits for "shot-NAME.done". Mouse events are made at real positions of the
;; frame (`posn-at-x-y') and looked up in the keymaps there, as a click is. Checks made here go
;; to "failures"; "finished" ends the run; an error goes to "error".

(require 'cl-lib)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar trel-display-failures nil)

(defun trel-display-wait (what pred &optional seconds)
  "Redisplay and serve the players until PRED holds; note a failure after SECONDS."
  (let ((deadline (+ (float-time) (or seconds 30))))
    (while (and (not (funcall pred)) (< (float-time) deadline))
      (sit-for 0.05))
    (or (funcall pred)
        (progn (push (format "timed out waiting for %s" what) trel-display-failures) nil))))

(defun trel-display-check (ok fmt &rest args)
  (unless ok
    (push (apply #'format fmt args) trel-display-failures)))

(defun trel-display-shot (name &rest boxes)
  "Have the driver grab BOXES as the screenshot NAME."
  (redisplay t)
  (trel-display-write (concat "shot-" name)
            (mapconcat (lambda (b) (mapconcat #'number-to-string b " ")) boxes "\n"))
  (trel-display-wait (concat "the screenshot " name)
           (lambda () (file-exists-p (trel-display-file (concat "shot-" name ".done")))) 60))

(defun trel-display-get (buffer name &optional type)
  (with-current-buffer buffer (trel-video-mpv-get name type)))

(defun trel-display-screen-text (buffer)
  (let ((d (with-current-buffer buffer (get-char-property (point-min) 'display))))
    (and (stringp d) d)))

(defun trel-display-header (buffer)
  (with-current-buffer buffer (trel-video-mpv--header-line)))

(defun trel-display-click (event-type posn)
  "Run what EVENT-TYPE at POSN runs, as the command loop would; return the command."
  (let* ((key (if (memq (posn-area posn) '(header-line mode-line))
                  (vector (posn-area posn) event-type)
                (vector event-type)))
         (command (key-binding key t nil posn)))
    (when (commandp command)
      (call-interactively command nil (vector (list event-type posn))))
    command))

(defun trel-display-play (source)
  (let ((b (trel-video-mpv-play source)))
    (delete-other-windows)
    b))

(defun trel-display-scene-loading ()
  ;; Reading a named pipe that no one writes yet keeps the player loading.
  (let ((b (trel-display-play (trel-display-file "pending.mkv"))))
    (sit-for 0.8)
    (trel-display-check (string-match-p "Loading\\.\\.\\." (or (trel-display-screen-text b) ""))
              "no Loading... while loading: %S" (trel-display-screen-text b))
    (trel-display-shot "loading" (trel-display-body-box (get-buffer-window b)))
    ;; The driver writes nothing to the pipe and closes it: libmpv cannot play that.
    (trel-display-write "open-pipe" "")
    (when (trel-display-wait "the Failed state" (lambda () (string-match-p "\\` Failed " (trel-display-header b))))
      (sit-for 0.3)
      (trel-display-shot "failed" (trel-display-body-box (get-buffer-window b))))
    (kill-buffer b)))

(defun trel-display-scene-audio ()
  (let ((b (trel-display-play (trel-display-file "audio/tune.flac"))))
    (when (trel-display-wait "the audio placeholder"
                   (lambda () (string-match-p "No video" (or (trel-display-screen-text b) ""))))
      (sit-for 0.3)
      (trel-display-shot "audio" (trel-display-body-box (get-buffer-window b))))
    (kill-buffer b)))

(defun trel-display-scene-mouse ()
  (let* ((b (trel-display-play (trel-display-file "clip.mkv")))
         (w (get-buffer-window b)))
    (trel-display-wait "frames" (lambda () (>= (trel-video-mpv-frames-shown b) 3)))
    (let* ((body (window-inside-pixel-edges w))
           (centre (posn-at-x-y (/ (+ (nth 0 body) (nth 2 body)) 2)
                                (/ (+ (nth 1 body) (nth 3 body)) 2))))
      ;; A click on the picture pauses.
      (trel-display-click 'mouse-1 centre)
      (trel-display-wait "the pause by a click" (lambda () (trel-display-get b "pause" 'bool)))
      (sit-for 0.4)
      (trel-display-shot "paused-1" (trel-display-body-box w))
      (sit-for 0.5)
      (trel-display-shot "paused-2" (trel-display-body-box w))
      ;; A click at three quarters of the header line's progress bar seeks there.
      (let* ((header (trel-display-header b))
             (start (text-property-any 0 (length header) 'trel-video-mpv-bar t header))
             (end (next-single-property-change start 'trel-video-mpv-bar header))
             (column (+ start (round (* 0.75 (- end start)))))
             (edges (window-pixel-edges w))
             (posn (posn-at-x-y (+ (nth 0 edges) (* column (frame-char-width))
                                   (/ (frame-char-width) 2))
                                (+ (nth 1 edges) (/ (window-header-line-height w) 2)))))
        (trel-display-check (eq (posn-area posn) 'header-line) "the click is not on the header line: %S"
                  posn)
        (trel-display-check (eq (trel-display-click 'mouse-1 posn) 'trel-video-mpv-mouse-seek)
                  "a click on the progress bar does not seek")
        (trel-display-wait "the seek by a click on the progress bar"
                 (lambda () (let ((pos (trel-display-get b "time-pos" 'float)))
                              (and pos (< 13.0 pos 17.0))))))
      ;; The wheel seeks 10 s back and leaves the buffer where it is.
      (let ((before (trel-display-get b "time-pos" 'float))
            (start (window-start w)))
        (trel-display-check (eq (trel-display-click 'mouse-5 centre) 'trel-video-mpv-wheel-backward)
                  "the wheel does not seek")
        (trel-display-wait "the seek by the wheel"
                 (lambda () (let ((pos (trel-display-get b "time-pos" 'float)))
                              (and pos before (< (abs (- pos (- before 10))) 2.0)))))
        (trel-display-check (= (window-start w) start) "the wheel scrolled the buffer")))
    ;; A click on the picture plays again.
    (trel-display-click 'mouse-1 (posn-at-point (point-min) w))
    (trel-display-wait "playing after a second click" (lambda () (not (trel-display-get b "pause" 'bool))))
    (kill-buffer b)))

(defun trel-display-scene-windows ()
  (let ((b (trel-display-play (trel-display-file "clip.mkv"))))
    (trel-display-wait "frames" (lambda () (>= (trel-video-mpv-frames-shown b) 3)))
    ;; Three windows of other sizes and shapes; the right one is selected.
    (let ((right (split-window nil 50 'right)))
      (split-window nil nil 'below)
      (select-window right)
      (let ((n (trel-video-mpv-frames-shown b)))
        (trel-display-wait "frames for the new windows" (lambda () (> (trel-video-mpv-frames-shown b) (+ n 3)))))
      (with-current-buffer b (trel-video-mpv-set "pause" t))
      (sit-for 0.6)
      (apply #'trel-display-shot "windows" (mapcar #'trel-display-body-box (get-buffer-window-list b nil t))))
    (kill-buffer b)))

(setq trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-resume nil
      ;; The scenes look at the pictures Emacs shows.
      trel-video-mpv-frame-path 'ring)

(run-at-time
 0.5 nil
 (lambda ()
   (condition-case err
       (progn
         (require 'trel-video-mpv)
         (set-frame-size nil 900 600 t)
         (sit-for 0.5)
         (trel-display-scene-loading)
         (trel-display-scene-audio)
         (trel-display-scene-mouse)
         (trel-display-scene-windows)
         (trel-display-write "failures" (mapconcat #'identity (reverse trel-display-failures) "\n"))
         (trel-display-write "finished" "")
         (kill-emacs 0))
     (error (trel-display-write "error" (format "%S" err))
            (kill-emacs 1)))))

;;; trel-display-player.el ends here
