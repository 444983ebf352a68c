;;; trel-display-window.el --- the graphical Emacs side of the window path's display test  -*- lexical-binding: t; -*-

;; Started by window_test.py in a graphical Emacs on a virtual display, with TREL_TEST_MODULE,
;; TREL_TEST_SOURCE_DIR and TREL_DISPLAY_DIR in the environment. libmpv draws the test pattern
;; into a child frame over the player's window, with the platform's usual video outputs. The
;; scenes make small windows and check, from the frames' geometry, that the child frame is the
;; fitted picture centred in the window's body; for each, the driver grabs the picture and the
;; areas around the body ("shot-NAME": one line "KIND X Y WIDTH HEIGHT" per area, KIND being
;; "picture" or "outside"; answered by "shot-NAME.done") and checks that the picture is in the
;; one and nowhere in the others. The frame with the picture is deleted, and keys typed then
;; (by the driver, on "type-keys", answered by "type-keys.done") must reach Emacs. Then the
;; player is hidden and shown again, and played and
;; killed, many times: Emacs's descriptors, threads and X windows must not grow (libmpv's own
;; threads come and go: fewer after than before is no leak).
;; Checks made here go to "failures"; "finished" ends the run; an error goes to "error".

(require 'cl-lib)
(require 'seq)
(add-to-list 'load-path (file-name-directory load-file-name))
(require 'trel-display)

(defvar trel-display-failures nil)

(defconst trel-display-pattern "av://lavfi:testsrc2=size=640x480:rate=30")

(defun trel-display-check (ok fmt &rest args)
  (unless ok
    (push (apply #'format fmt args) trel-display-failures))
  ok)

(defun trel-display-wait (what pred &optional seconds)
  "Redisplay and serve the players until PRED holds; note a failure after SECONDS.
The scenes run in a timer: the frame switches that the pointer makes,
which `sit-for' reads and puts back, are handled as the command loop
would, else `sit-for' would see input waiting and no longer redisplay."
  (let ((deadline (+ (float-time) (or seconds 30))))
    (while (and (not (funcall pred)) (< (float-time) deadline))
      (let ((switch (seq-find (lambda (e) (eq (car-safe (if (eq (car-safe e) t) (cdr e) e))
                                              'switch-frame))
                              unread-command-events)))
        (when switch
          (setq unread-command-events (delq switch unread-command-events))
          (handle-switch-frame (if (eq (car switch) t) (cdr switch) switch))))
      (sit-for 0.02))
    (trel-display-check (funcall pred) "timed out waiting for %s" what)))

(defun trel-display-shot (name &rest boxes)
  "Have the driver grab BOXES, each (KIND X Y W H), as the screenshot NAME."
  (redisplay t)
  (trel-display-write (concat "shot-" name)
                      (mapconcat (lambda (b) (mapconcat (lambda (v) (format "%s" v)) b " ")) boxes "\n"))
  (trel-display-wait (concat "the screenshot " name)
                     (lambda () (file-exists-p (trel-display-file (concat "shot-" name ".done"))))
                     60))

(defun trel-display-display (buffer)
  (trel-video-mpv--player-display (buffer-local-value 'trel-video-mpv--current buffer)))

(defun trel-display-child (buffer)
  (trel-video-mpv--window-display-child (trel-display-display buffer)))

(defun trel-display-screen-box (frame edges)
  "EDGES, relative to FRAME's native position, in screen pixels: (X Y W H)."
  (let ((origin (frame-edges frame 'native-edges)))
    (list (+ (nth 0 origin) (nth 0 edges)) (+ (nth 1 origin) (nth 1 edges))
          (- (nth 2 edges) (nth 0 edges)) (- (nth 3 edges) (nth 1 edges)))))

(defun trel-display-child-edges (child)
  "CHILD's native edges, relative to its parent's native position."
  (let ((c (frame-edges child 'native-edges))
        (p (frame-edges (frame-parent child) 'native-edges)))
    (list (- (nth 0 c) (nth 0 p)) (- (nth 1 c) (nth 1 p))
          (- (nth 2 c) (nth 0 p)) (- (nth 3 c) (nth 1 p)))))

(defun trel-display-away-p (child)
  (let ((edges (frame-edges child 'native-edges)))
    (and (< (nth 2 edges) 0) (< (nth 3 edges) 0))))

(defun trel-display-fitted (window)
  "Where the 4:3 picture fitted and centred in WINDOW's body lies: frame-relative edges."
  (pcase-let* ((`(,l ,tp ,r ,b) (window-body-pixel-edges window))
               (`(,w . ,h) (trel-video-mpv--fit '(640 . 480) (cons (- r l) (- b tp)))))
    (list (+ l (/ (- r l w) 2)) (+ tp (/ (- b tp h) 2))
          (+ l (/ (- r l w) 2) w) (+ tp (/ (- b tp h) 2) h))))

(defun trel-display-placed-p (buffer window)
  "Non-nil once BUFFER's child frame lies where its picture fits in WINDOW."
  (let ((child (trel-display-child buffer)))
    (and (frame-live-p child) (eq (frame-parent child) (window-frame window))
         (equal (trel-display-child-edges child) (trel-display-fitted window)))))

(defun trel-display-outside (window)
  "Boxes of what lies around WINDOW's body: its mode and header lines, scroll bar, and more."
  (let* ((frame (window-frame window))
         (edges (window-pixel-edges window))
         (body (window-body-pixel-edges window))
         (boxes nil))
    (when (> (nth 3 edges) (nth 3 body))
      (push (list (nth 0 edges) (nth 3 body) (nth 2 edges) (nth 3 edges)) boxes))
    (when (> (nth 1 body) (nth 1 edges))
      (push (list (nth 0 edges) (nth 1 edges) (nth 2 edges) (nth 1 body)) boxes))
    (when (> (nth 2 edges) (nth 2 body))
      (push (list (nth 2 body) (nth 1 edges) (nth 2 edges) (nth 3 edges)) boxes))
    (mapcar (lambda (e) (cons "outside" (trel-display-screen-box frame e))) boxes)))

(defun trel-display-check-scene (name buffer window &rest more)
  "Check that BUFFER's picture is fitted in WINDOW; grab it, WINDOW's surroundings and MORE."
  (when (trel-display-wait (format "the picture placed in %s" name)
                           (lambda () (trel-display-placed-p buffer window)) 20)
    (let* ((child (trel-display-child buffer))
           (edges (trel-display-child-edges child))
           (body (window-body-pixel-edges window)))
      (trel-display-check (and (>= (nth 0 edges) (nth 0 body)) (>= (nth 1 edges) (nth 1 body))
                               (<= (nth 2 edges) (nth 2 body)) (<= (nth 3 edges) (nth 3 body)))
                          "%s: the child frame %S leaves the body %S" name edges body)
      ;; Time for libmpv to draw at the new size.
      (sit-for 0.5)
      (apply #'trel-display-shot name
             (cons "picture" (trel-display-screen-box (window-frame window) edges))
             (append (trel-display-outside window) more)))))

(defun trel-display-echo-area-box (frame)
  (cons "outside" (trel-display-screen-box frame (window-pixel-edges (minibuffer-window frame)))))

(defun trel-display-line-box (window)
  "The first line of WINDOW (its header line, if any), as an outside box."
  (let ((edges (window-pixel-edges window)))
    (cons "outside" (trel-display-screen-box
                     (window-frame window)
                     (list (nth 0 edges) (nth 1 edges) (nth 2 edges)
                           (+ (nth 1 edges) (frame-char-height (window-frame window))))))))

(defun trel-display-other-buffer ()
  "A buffer with a header line, whose first line must stay seen."
  (with-current-buffer (get-buffer-create "*other*")
    (setq header-line-format "The header line of another window")
    (erase-buffer)
    (insert "The first line of another window\n")
    (current-buffer)))

(defun trel-display-scene-small-above (b)
  ;; The player in a window of two lines above another window.
  (delete-other-windows (get-buffer-window b))
  (let* ((top (get-buffer-window b))
         (below (split-window top nil 'below)))
    (set-window-buffer below (trel-display-other-buffer))
    (window-resize top (- 2 (window-body-height top)))
    (trel-display-check-scene "above" b top (trel-display-line-box below))))

(defun trel-display-scene-small-below (b)
  ;; The player in a window of two lines below another window.
  (delete-other-windows (get-buffer-window b))
  (let* ((top (get-buffer-window b))
         (below (split-window top nil 'below)))
    (set-window-buffer top (trel-display-other-buffer))
    (set-window-buffer below b)
    (select-window below)
    (window-resize below (- 2 (window-body-height below)))
    (trel-display-check-scene "below" b below (trel-display-echo-area-box (selected-frame)))))

(defun trel-display-scene-minibuffer (b)
  ;; As C-x 2, C-x o, C-x - and M-x: a short player window under another, the minibuffer open.
  (delete-other-windows (get-buffer-window b))
  (let* ((top (get-buffer-window b))
         (below (split-window top nil 'below)))
    (set-window-buffer top (trel-display-other-buffer))
    (set-window-buffer below b)
    (select-window below)
    (window-resize below (- 2 (window-body-height below)))
    (let ((in-minibuffer nil))
      (run-at-time 0.5 nil
                   (lambda ()
                     (setq in-minibuffer (active-minibuffer-window))
                     (trel-display-check-scene "minibuffer" b below
                                               (trel-display-echo-area-box (selected-frame)))
                     (abort-recursive-edit)))
      (condition-case nil
          (read-string "M-x find-f")
        (quit nil))
      (trel-display-check in-minibuffer "the minibuffer was not open"))))

(defun trel-display-scene-side-by-side (b)
  ;; C-x 3 four times: the player keeps the narrowest window, on the left.
  (delete-other-windows (get-buffer-window b))
  (let ((w (get-buffer-window b)))
    (select-window w)
    ;; Six columns are the least a window of the user's can be made by hand.
    (let ((window-min-width 6))
      (dotimes (_ 4)
        (set-window-buffer (split-window w nil 'right) (trel-display-other-buffer))))
    ;; Narrower than a child frame of ten columns, wide enough for a picture.
    (window-resize w (- 70 (window-body-width w t)) t t t)
    (trel-display-check (< (window-body-width w t) 90) "the player's window is %d pixels wide"
                        (window-body-width w t))
    (trel-display-check-scene "side-by-side" b w)))

(defun trel-display-scene-too-small (b)
  ;; A body of one line: the picture would be too small to be worth showing.
  (delete-other-windows (get-buffer-window b))
  (let ((top (get-buffer-window b)))
    (set-window-buffer (split-window top nil 'below) (trel-display-other-buffer))
    (window-resize top (- 1 (window-body-height top)) nil t)
    (trel-display-check (< (window-body-height top t) trel-video-mpv-smallest-picture)
                        "the body is %d pixels high" (window-body-height top t))
    (trel-display-wait "the child frame out of sight"
                       (lambda () (trel-display-away-p (trel-display-child b))) 20)
    (sit-for 0.3)
    (trel-display-shot "too-small" (cons "outside" (trel-display-body-box top)))))

(defun trel-display-scene-delete-frame (b)
  ;; The frame with the picture, which the package gave X's focus to after the pointer gave it
  ;; to the picture, is deleted (as by C-x 5 0) while another frame is left: keys typed then
  ;; must still reach Emacs, with no window manager to give the focus anywhere.
  (delete-other-windows (get-buffer-window b))
  (let* ((a (window-frame (get-buffer-window b)))
         (other (make-frame '((left . 0) (top . 0) (width . 40) (height . 10)))))
    (select-frame-set-input-focus a)
    (trel-display-wait "the picture" (lambda () (trel-display-placed-p b (get-buffer-window b a))))
    (select-frame (trel-display-child b))
    (trel-video-mpv--keep-focus)
    (sit-for 0.2)
    (delete-frame a)
    (sit-for 0.3)
    (trel-display-write "type-keys" "")
    (trel-display-wait "the keys typed" (lambda () (file-exists-p (trel-display-file "type-keys.done")))
                       30)
    (trel-display-wait "C-g typed after the frame was deleted"
                       (lambda () (memq ?\C-g (append (recent-keys) nil))) 5)
    (discard-input)
    (select-frame-set-input-focus other)
    (switch-to-buffer b)))

(defun trel-display-count-x-windows ()
  (with-temp-buffer
    (call-process "xwininfo" nil t nil "-root" "-tree")
    (count-matches "^ +0x" (point-min) (point-max))))

(defun trel-display-descriptors ()
  "What Emacs's open descriptors are, one text each."
  (mapcar (lambda (fd) (or (file-symlink-p (concat "/proc/self/fd/" fd)) fd))
          (directory-files "/proc/self/fd" nil "\\`[0-9]")))

(defun trel-display-remove-one (x list)
  "LIST without its first X."
  (let ((i (seq-position list x)))
    (if i (append (seq-take list i) (nthcdr (1+ i) list)) list)))

(defun trel-display-resources ()
  "Emacs's open descriptors, threads and X windows: the least of five looks.
What lives for a moment (a pipe of Emacs's own, a thread of libmpv's) is
no leak; what leaks is there at every look."
  (let ((looks nil))
    (dotimes (_ 5)
      (push (list (length (directory-files "/proc/self/fd" nil "\\`[0-9]"))
                  (length (directory-files "/proc/self/task" nil "\\`[0-9]"))
                  (trel-display-count-x-windows))
            looks)
      (sit-for 0.2))
    (apply #'cl-mapcar #'min looks)))

(defun trel-display-settle ()
  "Let what libmpv and Emacs close in the background be closed."
  (garbage-collect)
  (sit-for 1))

(defun trel-display-scene-churn (b hides plays)
  "Hide and show B HIDES times, then play and kill PLAYS players: nothing may grow."
  (delete-other-windows (get-buffer-window b))
  (let* ((w (get-buffer-window b))
         (other (trel-display-other-buffer)))
    (select-window w)
    (trel-display-wait "the picture" (lambda () (trel-display-placed-p b w)))
    ;; What Emacs opens once, at its first subprocess (Emacs 30 keeps two descriptors), or at
    ;; a first hide, is no growth.
    (trel-display-resources)
    (set-window-buffer w other)
    (trel-display-wait "hidden" (lambda () (trel-display-away-p (trel-display-child b))) 10)
    (set-window-buffer w b)
    (trel-display-wait "shown" (lambda () (trel-display-placed-p b w)) 10)
    (trel-display-settle)
    (let ((before (trel-display-resources))
          (fds (trel-display-descriptors)))
      (dotimes (i hides)
        (set-window-buffer w other)
        (trel-display-wait (format "hidden %d" i)
                           (lambda () (trel-display-away-p (trel-display-child b))) 10)
        (set-window-buffer w b)
        (trel-display-wait (format "shown %d" i) (lambda () (trel-display-placed-p b w)) 10))
      (trel-display-settle)
      (let ((after (trel-display-resources)))
        (trel-display-write "churn-hide" (format "%S %S" before after))
        (trel-display-check (cl-every #'<= after before)
                            "%d hide/show cycles: descriptors, threads, X windows %S, then %S (new descriptors: %S)"
                            hides before after (let ((now (trel-display-descriptors)))
                                                (dolist (fd fds now)
                                                  (setq now (trel-display-remove-one fd now)))))))
    (kill-buffer b)
    (let ((warm (trel-display-play-once)))
      (trel-display-settle)
      (let ((before (trel-display-resources)))
        (dotimes (_ plays)
          (trel-display-play-once))
        (trel-display-settle)
        (let ((after (trel-display-resources)))
          (trel-display-write "churn-play" (format "%S %S %s" before after warm))
          (trel-display-check (cl-every #'<= after before)
                              "%d plays: descriptors, threads, X windows %S, then %S"
                              plays before after))))))

(defun trel-display-play-once ()
  "Play the pattern until its picture is up, then kill it; return the output used."
  (let* ((b (trel-video-mpv-play trel-display-pattern))
         (w (get-buffer-window b)))
    (trel-display-wait "a player's picture" (lambda () (trel-display-placed-p b w)))
    (prog1 (with-current-buffer b (trel-video-mpv-get "current-vo" 'string))
      (kill-buffer b))))

(setq trel-video-mpv-options '(("ao" . "null"))
      trel-video-mpv-resume nil
      trel-video-mpv-frame-path 'window
      ;; An Emacs with native compilation compiles the package's files in processes of its
      ;; own while the test counts descriptors.
      native-comp-jit-compilation nil
      native-comp-deferred-compilation nil)

(run-at-time
 0.5 nil
 (lambda ()
   (condition-case err
       (progn
         (require 'trel-video-mpv)
         (set-frame-size nil 960 640 t)
         (sit-for 0.5)
         (let ((b (trel-video-mpv-play trel-display-pattern)))
           (trel-display-scene-small-above b)
           (trel-display-scene-small-below b)
           (trel-display-scene-minibuffer b)
           (trel-display-scene-side-by-side b)
           (trel-display-scene-too-small b)
           (trel-display-scene-delete-frame b)
           (trel-display-scene-churn b (string-to-number (or (getenv "TREL_HIDES") "200"))
                                     (string-to-number (or (getenv "TREL_PLAYS") "50"))))
         (trel-display-write "failures" (mapconcat #'identity (reverse trel-display-failures) "\n"))
         (trel-display-write "finished" "")
         (kill-emacs 0))
     (error (trel-display-write "error" (format "%S" err))
            (kill-emacs 1)))))

;;; trel-display-window.el ends here
