;;; native-display.el --- the pure GTK Emacs side of the native display test  -*- lexical-binding: t; -*-

;; Started by native_test.py in a pure GTK Emacs on weston, with TREL_TEST_MODULE and
;; TREL_DISPLAY_DIR in the environment. It drives the module's GL widget primitives directly,
;; not through the package: a player of the test pattern with its picture over the selected
;; window's body. The frame fills the screen (weston's kiosk shell) and has neither menu bar nor
;; tool bar, so the frame's drawing area begins at the screen's corner.
;;
;; The driver writes a file "request" holding one line; this side answers in "reply-N" (N counts
;; the requests from 1) once the request has taken effect. A reply is one item a line:
;;   the box the widget was asked to cover, in screen pixels: X Y WIDTH HEIGHT
;;   the widget's frame counts, as gtk-stats answers them
;;   what the request has to tell (see below)
;; Requests:
;;   "place": the widget goes over the selected window's body (also to show it again);
;;   "move X Y W H": the widget goes over that box;
;;   "split": the window is split, and the widget goes over the left half's body;
;;   "hide": gtk-hide;
;;   "pause", "play": libmpv pauses, plays again;
;;   "listen": keys and clicks are recorded from now on; "heard": the third line is what came,
;;     as the keys typed followed by "|" and the window-relative place of the last click;
;;   "frame-2": a new frame, and the widget goes over its selected window's body;
;;   "close-frame-2": that frame is deleted, which destroys the widget; the third line says
;;     whether the player still plays, and whether its widget is gone;
;;   "release": gtk-release; the third line says whether the player's own frames came back;
;;   "refusals": the third line is what gtk-place answers, over this frame, for a player that
;;     waits for a graphics host and one whose ring runs, then a child frame's window-id and the
;;     answer for it, separated by "|";
;;   "destroy": the player is destroyed, and its widget with it; "new-player": another plays;
;;   "exit": kill-emacs with the widget open; no reply.
;; With TREL_NATIVE_NO_GL set (GTK's OpenGL turned off), it only writes "no-gl": what gtk-place
;; answers, then "|" and whether the player still renders its own frames, or the widget's counts
;; once it has drawn frames.
;; TREL_NATIVE_RENDERER names the widget's renderer, gtk-place's RENDERER: `gl' by default.
;; Any failure goes to "error".

(require 'cl-lib)

(defvar native-dir (file-name-as-directory (getenv "TREL_DISPLAY_DIR")))
(defvar native-player nil)
(defvar native-box nil "The box last asked for, in the frame's drawing area.")
(defvar native-count 0 "Requests answered so far.")
(defvar native-heard nil "Keys and clicks recorded since \"listen\", or t when not listening.")
(defvar native-frame-2 nil)
(defvar native-renderer (intern (or (getenv "TREL_NATIVE_RENDERER") "gl")))

(defun native-file (name) (expand-file-name name native-dir))

(defun native-write (name text)
  (let ((tmp (native-file (concat name ".tmp"))))
    (with-temp-file tmp (insert text))
    (rename-file tmp (native-file name) t)))

(defun native-fail (fmt &rest args)
  (native-write "error" (apply #'format fmt args))
  (kill-emacs 1))

(defun native-body (&optional window)
  "The body of WINDOW in its frame's drawing area, as (X Y W H)."
  (let ((e (window-inside-pixel-edges window)))
    (list (nth 0 e) (nth 1 e) (- (nth 2 e) (nth 0 e)) (- (nth 3 e) (nth 1 e)))))

(defun native-place (box &optional frame)
  "Put the widget over BOX of FRAME; fail unless it is placed."
  (let ((answer (apply #'trel-video-mpv--native-gtk-place native-player
                       (frame-parameter frame 'window-id) (append box (list native-renderer)))))
    (unless (eq answer t)
      (native-fail "gtk-place %S: %S" box answer))
    (setq native-box box)))

(defun native-frames ()
  (plist-get (trel-video-mpv--native-gtk-stats native-player) :frames))

(defun native-wait (pred then &optional seconds)
  "Call THEN once PRED holds, polling every 50 ms; fail after SECONDS (default 20)."
  (native-poll pred then (+ (float-time) (or seconds 20))))

(defun native-poll (pred then deadline)
  (condition-case err
      (cond ((funcall pred) (funcall then))
            ((> (float-time) deadline) (native-fail "timed out waiting for %S" pred))
            (t (run-at-time 0.05 nil #'native-poll pred then deadline)))
    (error (native-fail "%S" err))))

(defun native-new-frames (n then)
  "Call THEN once N more frames have been drawn."
  (let ((goal (+ (or (native-frames) 0) n)))
    (native-wait (lambda () (>= (or (native-frames) 0) goal)) then)))

(defun native-answer (&optional third)
  (setq native-count (1+ native-count))
  (native-write (format "reply-%d" native-count)
                (format "%s\n%S\n%s\n" (mapconcat #'number-to-string native-box " ")
                        (trel-video-mpv--native-gtk-stats native-player) (or third ""))))

(defun native-answer-soon (&optional third)
  "Answer once what was asked can have reached the screen."
  (run-at-time 0.4 nil #'native-answer third))

(defun native-record (event)
  (when (listp native-heard)
    (push event native-heard)))

(defun native-click (event)
  "Record the place of a click, EVENT, in its window."
  (interactive "e")
  (let ((start (event-start event)))
    (native-record (list 'click (eq (posn-window start) (selected-window)) (posn-x-y start)))))

(defun native-key ()
  "Record the key typed."
  (interactive)
  (native-record (list 'key last-command-event)))

(defun native-heard-text ()
  (let ((events (reverse native-heard)))
    (format "%s|%s"
            (apply #'string (mapcar #'cadr (cl-remove-if-not (lambda (e) (eq (car e) 'key))
                                                            events)))
            (let ((click (car (cl-remove-if-not (lambda (e) (eq (car e) 'click)) native-heard))))
              (if click (format "%s %d %d" (if (nth 1 click) "selected" "other")
                                (car (nth 2 click)) (cdr (nth 2 click)))
                "none")))))

(defun native-refusals ()
  "What gtk-place answers, over this live frame, for players and frames it cannot draw for."
  (let* ((id (frame-parameter nil 'window-id))
         (waiting (car (trel-video-mpv--native-create-ovix '(("ao" . "null")))))
         (ring (trel-video-mpv--native-create '(("ao" . "null"))))
         (dir (make-temp-file "native-ring" t))
         (child (make-frame `((parent-frame . ,(selected-frame)) (width . 20) (height . 5)
                              (left . 50) (top . 50)))))
    (unwind-protect
        (progn
          (trel-video-mpv--native-async-start ring (expand-file-name "r" dir) 64 36)
          (format "%S|%S|%S|%S"
                  (trel-video-mpv--native-gtk-place waiting id 0 0 64 36 native-renderer)
                  (trel-video-mpv--native-gtk-place ring id 0 0 64 36 native-renderer)
                  (frame-parameter child 'window-id)
                  (trel-video-mpv--native-gtk-place ring (frame-parameter child 'window-id)
                                                    0 0 64 36 native-renderer)))
      (delete-frame child)
      (trel-video-mpv--native-destroy waiting)
      (trel-video-mpv--native-destroy ring)
      (delete-directory dir t))))

(defun native-start (words)
  (pcase (car words)
    ("place" (native-place (native-body))
     (native-new-frames 3 #'native-answer-soon))
    ("move" (native-place (mapcar #'string-to-number (cdr words)))
     (native-new-frames 3 #'native-answer-soon))
    ("split" (set-window-buffer (split-window nil nil 'right) (get-buffer-create "*Messages*"))
     (native-place (native-body))
     (native-new-frames 3 #'native-answer-soon))
    ("hide" (unless (trel-video-mpv--native-gtk-hide native-player)
              (native-fail "gtk-hide refused"))
     (native-answer-soon))
    ("pause" (trel-video-mpv--native-set-property native-player "pause" t)
     (native-wait (lambda () (trel-video-mpv--native-get-property native-player "pause" 'bool))
                  #'native-answer-soon))
    ("play" (trel-video-mpv--native-set-property native-player "pause" nil)
     (native-new-frames 3 #'native-answer-soon))
    ("listen" (setq native-heard nil) (native-answer))
    ("heard" (native-answer (native-heard-text)))
    ("frame-2" (setq native-frame-2 (make-frame))
     (native-wait (lambda () (frame-visible-p native-frame-2))
                  (lambda ()
                    ;; Until the frame is laid out, its window has no size.
                    (native-wait (lambda () (> (nth 2 (native-body (frame-selected-window
                                                                     native-frame-2)))
                                               100))
                                 (lambda ()
                                   (native-place (native-body (frame-selected-window
                                                               native-frame-2))
                                                 native-frame-2)
                                   (native-new-frames 3 #'native-answer-soon))))))
    ("close-frame-2" (delete-frame native-frame-2)
     (let ((stats (trel-video-mpv--native-gtk-stats native-player)))
       (native-answer-soon
        (format "%s %s"
                (if (trel-video-mpv--native-get-property native-player "pause" 'bool)
                    "paused" "playing")
                (if (plist-get stats :context) "context" "no-context")))))
    ("release" (unless (eq (trel-video-mpv--native-gtk-release native-player) t)
                 (native-fail "gtk-release refused"))
     (native-wait (lambda () (stringp (trel-video-mpv--native-render-ppm native-player 32 18)))
                  (lambda () (native-answer-soon
                              (if (trel-video-mpv--native-gtk-stats native-player)
                                  "widget-left" "own-frames")))))
    ("refusals" (native-answer (native-refusals)))
    ("destroy" (trel-video-mpv--native-destroy native-player)
     (native-answer-soon (format "%S" (trel-video-mpv--native-gtk-stats native-player))))
    ("new-player" (native-start-player (lambda () (native-answer-soon))))
    ("exit" (kill-emacs 0))
    (_ (native-fail "unknown request %S" words))))

(defun native-start-player (then)
  "Play the test pattern in a new player over the selected window's body; THEN once it shows."
  (setq native-player (trel-video-mpv--native-create '(("ao" . "null"))))
  ;; The widget comes first, so that libmpv's video output opens on its render context.
  (native-place (native-body))
  (trel-video-mpv--native-command
   native-player '("loadfile" "av://lavfi:testsrc2=size=640x360:rate=30"))
  (native-new-frames 5 then))

(defun native-no-gl ()
  "Write what gtk-place answers where GTK has no OpenGL, and what the player does then.
Refused, it renders its own frames again; placed, its widget draws them."
  (let ((p (trel-video-mpv--native-create '(("ao" . "null")))))
    (trel-video-mpv--native-command p '("loadfile" "av://lavfi:testsrc2=size=640x360:rate=30"))
    (let ((answer (apply #'trel-video-mpv--native-gtk-place p (frame-parameter nil 'window-id)
                         (append (native-body) (list native-renderer)))))
      (native-wait (lambda () (if (eq answer t)
                                  (> (plist-get (trel-video-mpv--native-gtk-stats p) :frames) 3)
                                (stringp (trel-video-mpv--native-render-ppm p 32 18))))
                   (lambda ()
                     (native-write "no-gl" (format "%S|%S" answer
                                                   (trel-video-mpv--native-gtk-stats p)))
                     (kill-emacs 0))))))

(defun native-step ()
  (condition-case err
      (when (file-exists-p (native-file "request"))
        (let ((words (with-temp-buffer
                       (insert-file-contents (native-file "request"))
                       (split-string (buffer-string)))))
          (delete-file (native-file "request"))
          (native-start words)))
    (error (native-fail "%S" err))))

(condition-case err
    (progn
      (menu-bar-mode -1)
      (tool-bar-mode -1)
      (blink-cursor-mode -1)
      (module-load (getenv "TREL_TEST_MODULE"))
      (unless (trel-video-mpv--native-available-p)
        (native-fail "no libmpv"))
      (setq native-heard t)
      (global-set-key [down-mouse-1] #'ignore)
      (global-set-key [mouse-1] #'native-click)
      (dolist (c (string-to-list "abcdefghijklmnopqrstuvwxyz"))
        (global-set-key (string c) #'native-key))
      (with-current-buffer (get-buffer-create "native")
        (dotimes (i 60) (insert (format "Line %d of the buffer beneath the picture\n" i)))
        (goto-char (point-min)))
      (switch-to-buffer "native")
      (native-wait (lambda () (and (frame-visible-p (selected-frame))
                                   (> (nth 2 (native-body)) 400)))
                   (if (getenv "TREL_NATIVE_NO_GL")
                       #'native-no-gl
                     (lambda ()
                       (native-start-player (lambda ()
                                              (native-write "ready" "")
                                              (run-at-time 0.05 0.05 #'native-step)))))))
  (error (native-fail "%S" err)))

;;; native-display.el ends here
