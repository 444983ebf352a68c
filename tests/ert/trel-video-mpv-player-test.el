;;; trel-video-mpv-player-test.el --- players: their life, events, state, hooks and remembered positions  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-player-test-hooks-see-load-and-end ()
  "The file-loaded and end-file hooks run once each, with the eof reason at the end.
With keep-open yes (the player's default) libmpv keeps the file at its
end and sends no end-file event; the end is reported all the same."
  (trel-test-use-real)
  (dolist (keep-open '("no" "yes"))
    (let* ((log nil)
           (trel-video-mpv-options (list (cons "keep-open" keep-open)))
           (trel-video-mpv-file-loaded-functions (list (lambda (b) (push (list 'loaded b) log))))
           (trel-video-mpv-end-file-functions
            (list (lambda (b reason err) (push (list 'end b reason err) log)))))
      (trel-test-with-player b pkg-short-source
        (should (trel-test-wait-until (lambda () (assq 'end log))))
        ;; Give a second report, if there were one, the time to come.
        (sleep-for 0.3)
        (should (equal (reverse log) `((loaded ,b) (end ,b eof nil))))
        (should (string-match-p "\\` Ended " (trel-video-mpv--header-line)))))))


(ert-deftest trel-video-mpv-player-test-unplayable-and-soundless-sources ()
  "A source libmpv cannot open ends with the error reason and its message; a source without
video plays with a note in place of the picture."
  (trel-test-use-real)
  (let* ((ends nil)
         (trel-video-mpv-end-file-functions
          (list (lambda (_ reason err) (push (cons reason err) ends)))))
    (trel-test-with-player b "av://lavfi:no_such_filter"
      (should (trel-test-wait-until (lambda () ends)))
      (should (eq (caar ends) 'error))
      (should (stringp (cdar ends)))
      (should-not (pkg-image))))
  (trel-test-with-player b "av://lavfi:sine=frequency=440"
    (should (trel-test-wait-until
             (lambda () (let ((d (get-char-property (point-min) 'display)))
                          (and (stringp d) (string-match-p "No video" d))))))
    (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 0.2))))
    (should (string-match-p "\\` Playing " (trel-video-mpv--header-line)))))


(ert-deftest trel-video-mpv-player-test-players-wake-emacs-and-idle-ones-cost-nothing ()
  "A player wakes Emacs itself: nothing polls it while it plays and shows frames, no timer
runs while it is paused or ended, and a hidden one holds its ring and is looked at only
every `trel-video-mpv-refresh-interval' seconds."
  (trel-test-use-real)
  (trel-test-with-player b pkg-short-source
    (let ((p trel-video-mpv--current))
      (should (eq t (trel-video-mpv--player-wake-kind p)))
      (should (process-live-p (trel-video-mpv--player-wake p)))
      (pkg-frames-at-least 3)
      (should (null trel-video-mpv--timer))
      ;; The end of a file kept open sends no event: only the observed eof-reached tells.
      (should (trel-test-wait-until (lambda () (trel-video-mpv--state-eof (trel-video-mpv--st p)))))
      (should (null trel-video-mpv--timer))
      (let ((wake (trel-video-mpv--player-wake p)))
        (kill-buffer b)
        (should-not (process-live-p wake)))))
  (trel-test-with-player b pkg-source
    (let ((p trel-video-mpv--current))
      (pkg-frames-at-least 3)
      (pkg-key "SPC")
      (should (trel-test-wait-until (lambda () (trel-video-mpv--state-paused (trel-video-mpv--st p)))))
      (should (null trel-video-mpv--timer))
      (pkg-key "SPC")
      (pkg-frames-at-least (+ 2 (trel-video-mpv-frames-shown b)))
      (switch-to-buffer (get-buffer-create "package-test-other"))
      (should (trel-test-wait-until (lambda () (trel-video-mpv--ring-display-held (trel-video-mpv--player-display p)))))
      (should (eql trel-video-mpv--timer-interval trel-video-mpv-refresh-interval))
      (switch-to-buffer b)
      (pkg-frames-at-least (1+ (trel-video-mpv-frames-shown b)))
      (should-not (trel-video-mpv--ring-display-held (trel-video-mpv--player-display p)))
      (should (null trel-video-mpv--timer)))))


(ert-deftest trel-video-mpv-player-test-kill-buffer-destroys-the-player ()
  "Killing the buffer closes the player, deletes its ring files and stops the timer.
The player shows no other buffer than its own."
  (trel-test-use-real)
  (let (handle dir)
    (trel-test-with-player b pkg-source
      (pkg-frames-at-least 1)
      (setq handle (trel-video-mpv--player-handle trel-video-mpv--current)
            dir (trel-video-mpv--ring-display-dir (trel-video-mpv--player-display trel-video-mpv--current)))
      (should (directory-files dir nil "\\.\\(tif\\|ppm\\)\\'"))
      ;; Nor does its wake-up pipe add a buffer to those the user goes through.
      (let ((wake (trel-video-mpv--player-wake trel-video-mpv--current)))
        (should (or (null wake) (null (process-buffer wake))
                    (string-prefix-p " " (buffer-name (process-buffer wake)))))))
    (should (equal (trel-video-mpv--native-command handle '("stop")) '(-3 . "uninitialized")))
    (should-not (file-exists-p dir))
    (should-not trel-video-mpv--players)
    (should-not trel-video-mpv--timer)
    ;; Nor is its pipe's buffer left once the last player is gone.
    (should-not (get-buffer " *trel-video-mpv wake-up*"))))


(defun pkg-exit-script (sources)
  "Return a file of Lisp that plays SOURCES, one player each, and then prints its rings.
Each player is shown until it has a frame or the state it is meant to
be in; then the directory of each ring and \"ready\" are printed."
  (let ((script (make-temp-file "package-test-" nil ".el")))
    (with-temp-file script
      (prin1 `(progn
                (setq trel-video-mpv-module-file ,trel-test-module
                      trel-video-mpv-options '(("ao" . "null"))
                      trel-video-mpv-resume-directory ,trel-video-mpv-resume-directory)
                (add-to-list 'load-path ,(expand-file-name "lisp" trel-test-source-dir))
                (require 'trel-video-mpv)
                (let ((buffers nil))
                  (pcase-dolist (`(,source . ,ready) ',sources)
                    ;; One after the other: a buffer draws only while it is shown.
                    (let ((b (trel-video-mpv-play source))
                          (deadline (+ (float-time) 20)))
                      (push b buffers)
                      (with-current-buffer b
                        (while (and (< (float-time) deadline) (not (eval ready t)))
                          (sleep-for 0.01)))))
                  (dolist (b buffers)
                    (let ((d (trel-video-mpv--player-display
                              (buffer-local-value 'trel-video-mpv--current b))))
                      (when (trel-video-mpv--ring-display-p d)
                        (princ (format "%s\n" (trel-video-mpv--ring-display-dir d))))))
                  (princ "ready\n")))
             (current-buffer)))
    script))

(defun pkg-ring-dirs (output)
  "Return the ring directories that a child running `pkg-exit-script' printed in OUTPUT."
  (seq-filter #'file-name-absolute-p (split-string output "\n" t)))

(ert-deftest trel-video-mpv-player-test-kill-emacs-leaves-no-ring ()
  "Quitting Emacs stops every player in every state and removes their ring files and
directories, and exits with the status asked for."
  (trel-test-use-real)
  (let* ((file (pkg-file "seven.mkv"))
         (playing '(> (trel-video-mpv-frames-shown) 1))
         (script
          (progn
            (copy-file (pkg-file "full.mkv") file t)
            (pkg-exit-script
             `((,pkg-source . ,playing)
               ;; Paused, and hidden once the next one is shown: its ring is held.
               (,pkg-source . (and (> (trel-video-mpv-frames-shown) 1)
                                   (progn (trel-video-mpv-set "pause" t) t)))
               (,pkg-short-source . (trel-video-mpv-get "eof-reached" 'bool))
               (,(pkg-file "corrupt.mkv")
                . (trel-video-mpv--state-failed (trel-video-mpv--st trel-video-mpv--current)))
               ("av://lavfi:sine=frequency=440" . (trel-video-mpv-get "time-pos" 'float))
               (,file . ,playing)
               ;; Still loading when Emacs exits.
               (,pkg-source . t))))))
    (unwind-protect
        (trel-test-with-child child (list `(progn (load ,script nil t) (kill-emacs 0)))
          (should (eql 0 (car child)))
          (should (string-match-p "^ready$" (nth 1 child)))
          (let ((dirs (pkg-ring-dirs (nth 1 child))))
            (should (>= (length dirs) 4))
            (dolist (d dirs)
              (should-not (file-exists-p d)))))
      (delete-file script))))

(ert-deftest trel-video-mpv-player-test-sigterm-waits-for-nothing ()
  "Emacs killed by SIGTERM runs `kill-emacs' inside its signal handler: the players then
leave no ring file or directory behind, and nothing asks libmpv anything (no position is
written), since the code the signal stopped may be inside libmpv with its locks held."
  (trel-test-use-real)
  (let* ((file (pkg-file "sigterm.mkv"))
         (script (progn (copy-file (pkg-file "full.mkv") file t)
                        (pkg-exit-script
                         `((,pkg-source . (> (trel-video-mpv-frames-shown) 1))
                           (,file . (and (> (trel-video-mpv-frames-shown) 1)
                                         (progn (trel-video-mpv-command "seek" "5" "absolute")
                                                (> (or (trel-video-mpv-get "time-pos" 'float) 0)
                                                   4.9))))))))
         (output (generate-new-buffer " *pkg-sigterm*"))
         (child (make-process
                 :name "pkg-sigterm" :buffer output :noquery t
                 :command (trel-test-emacs-command `(progn (load ,script nil t)
                                                           (while t (sleep-for 1)))))))
    (unwind-protect
        (trel-test-showing (with-current-buffer output (buffer-string))
          (should (trel-test-wait-until
                   (lambda () (with-current-buffer output
                                (string-match-p "^ready$" (buffer-string))))
                   60))
          (let ((dirs (pkg-ring-dirs (with-current-buffer output (buffer-string)))))
            (should (= 2 (length dirs)))
            (when (file-directory-p trel-video-mpv-resume-directory)
              (mapc #'delete-file (directory-files trel-video-mpv-resume-directory t "\\`[^.]")))
            (signal-process child 'SIGTERM)
            (should (trel-test-wait-until (lambda () (not (process-live-p child))) 60))
            (should (eq 'exit (process-status child)))
            (should (eql 15 (process-exit-status child)))
            (dolist (d dirs)
              (should-not (file-exists-p d)))
            (should-not (and (file-directory-p trel-video-mpv-resume-directory)
                             (directory-files trel-video-mpv-resume-directory nil "\\`[^.]")))))
      (when (process-live-p child)
        (kill-process child))
      (kill-buffer output)
      (delete-file script))))


;;;; States

(ert-deftest trel-video-mpv-player-test-clear-states ()
  "Loading shows a note; a file libmpv cannot play shows its error and says it failed; a
file cut short says it ended early; an audio file shows its title and artist, or its
cover art."
  (trel-test-use-real)
  (trel-test-with-player b (pkg-file "chapters.mkv")
    (should (string-match-p "Loading\\.\\.\\." (pkg-screen-text))))
  (let ((log nil))
    (setq log (pkg-messages
               (trel-test-with-player b (pkg-file "corrupt.mkv")
                 (pkg-wait (lambda () (string-match-p "\\` Failed "
                                                              (trel-video-mpv--header-line))))
                 (let ((text (pkg-screen-text)))
                   (should (string-match-p "Cannot play corrupt\\.mkv" text))
                   (should (string-match-p "unrecognized file format" text)))
                 (sleep-for 0.3)
                 (should (string-match-p "\\` Failed " (trel-video-mpv--header-line))))))
    (should (member "Cannot play corrupt.mkv: unrecognized file format" log)))
  (let ((log (pkg-messages
              (trel-test-with-player b (pkg-file "truncated.mkv")
                (pkg-wait (lambda () (string-match-p "\\` Cut off "
                                                             (trel-video-mpv--header-line))))))))
    (should (seq-find (lambda (m) (string-match-p "ended early, at 0:0[0-9] of 0:10" m)) log)))
  (trel-test-with-player b (pkg-file "full.mkv")
    (pkg-loaded)
    (trel-video-mpv-seek 9)
    (pkg-wait (lambda () (string-match-p "\\` Ended  " (trel-video-mpv--header-line))))
    ;; A position read before the seek took the file to its end is not where it ended: a
    ;; loaded machine reads none between the two.
    (let ((p trel-video-mpv--current))
      (setf (trel-video-mpv--state-position (trel-video-mpv--st p)) 4.0
            (trel-video-mpv--state-ended-early (trel-video-mpv--st p)) nil)
      (trel-video-mpv--check-early-end p)
      (should-not (trel-video-mpv--state-ended-early (trel-video-mpv--st p)))))
  (trel-test-with-player b (pkg-file "audio/tune.flac")
    (pkg-wait (lambda () (let ((text (pkg-screen-text)))
                                   (and text (string-match-p "No video" text)))))
    (let ((text (pkg-screen-text)))
      (should (string-match-p "Quiet tune" text))
      (should (string-match-p "The Testers" text))
      (should (eq (get-text-property (string-match "Quiet tune" text) 'face text)
                  'trel-video-mpv-placeholder-title))))
  ;; Reached from a video in a playlist, the placeholder names the audio file, not the video.
  (trel-test-with-player b (list (pkg-file "full.mkv")
                                (pkg-file "audio/tune.flac"))
    (pkg-loaded)
    (pkg-key ">")
    (pkg-wait (lambda () (let ((text (pkg-screen-text)))
                                   (and text (string-match-p "No video" text)))))
    (let ((text (pkg-screen-text)))
      (should (string-match-p "Quiet tune" text))
      (should (string-match-p "The Testers" text))
      (should-not (string-match-p "full\\.mkv" text))))
  (trel-test-with-player b (pkg-file "covered/covered.flac")
    (pkg-wait (lambda () (> (trel-video-mpv-frames-shown) 0)))
    (should-not (pkg-screen-text))))


;;;; Large frames

(defun player-test-output-size ()
  "Return the size of the frames that leave the current player's filters, as (W . H)."
  (let ((params (trel-video-mpv-get "video-out-params")))
    (and params (cons (cdr (assoc "w" params)) (cdr (assoc "h" params))))))

(defun player-test-image-bytes (image)
  "Return the bytes of IMAGE, an image the buffer shows from a file or from data."
  (or (plist-get image :data)
      (with-temp-buffer
        (set-buffer-multibyte nil)
        (insert-file-contents-literally (plist-get image :file))
        (buffer-string))))

(defun player-test-image-size (bytes)
  "Return the size of BYTES, a whole TIFF or PPM image of the module, as (W . H), or nil."
  (pcase-let ((`(,start ,w ,h)
               (if (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n" bytes)
                   (list (match-end 0) (string-to-number (match-string 1 bytes))
                         (string-to-number (match-string 2 bytes)))
                 ;; The module's TIFF: little-endian, the width and height in the directory's
                 ;; first two entries, the pixels from byte 128.
                 (cl-flet ((u32 (at) (logior (aref bytes at) (ash (aref bytes (+ at 1)) 8)
                                             (ash (aref bytes (+ at 2)) 16)
                                             (ash (aref bytes (+ at 3)) 24))))
                   (list 128 (u32 18) (u32 30))))))
    (and (= (length bytes) (+ start (* 3 w h))) (cons w h))))

(ert-deftest trel-video-mpv-player-test-oversized-video-is-scaled-down ()
  "A video larger than `trel-video-mpv-max-video-size' either way leaves libmpv's filters no
larger, its sides even and its shape kept, and its frames reach the buffer at that size, on
both image paths; nil lets it through as it is."
  (trel-test-use-real)
  (let ((file (pkg-file "oversized.mkv")))
    ;; The display size keeps the shape that the even sides bend by a fraction of a pixel.
    (pcase-dolist (`(,limit ,path ,output ,display)
                   '((4096 ring (4096 . 1364) (4096 . 1365)) (1000 ppm (1000 . 332) (1000 . 333))
                     (nil ring (9000 . 3000) (9000 . 3000))))
      (ert-info ((format "limit %s, frame path %s" limit path) :prefix "")
        (let ((trel-video-mpv-max-video-size limit)
              (trel-video-mpv-frame-path path))
          (pkg-with-player b file '(("pause" . "yes"))
            (pkg-wait (lambda () (equal (player-test-output-size) output)))
            (should (equal (pkg-wait (lambda () (trel-video-mpv--state-video-size
                                                 (trel-video-mpv--st trel-video-mpv--current))))
                           display))
            ;; Without a limit the frame is too large for the module's renders: no frame is
            ;; waited for.
            (when limit
              (pkg-frames-at-least 1)
              (should (equal (player-test-image-size (player-test-image-bytes (pkg-image)))
                             display)))))))))

(ert-deftest trel-video-mpv-player-test-ordinary-video-is-untouched ()
  "A video within `trel-video-mpv-max-video-size' goes through libmpv's scale filter untouched:
the buffer comes to show, to the byte, the frame a bare player renders."
  (trel-test-use-real)
  ;; One frame: neither player can show another one.
  (let* ((file (pkg-video "ordinary.mkv" 1 "-frames:v" "1" "-c:v" "mpeg4"))
         (trel-video-mpv-frame-path 'ppm)
         (p (trel-video-mpv--native-create '(("ao" . "null") ("pause" . "yes"))))
         (bare nil))
    (unwind-protect
        (progn
          (trel-video-mpv--native-command p (list "loadfile" file))
          (should (trel-test-wait-until
                   (lambda () (and (trel-video-mpv--native-frame-ready-p p)
                                   (setq bare (trel-video-mpv--native-render-ppm p 320 240)))))))
      (trel-video-mpv--native-destroy p))
    (pkg-with-player b file '(("pause" . "yes"))
      (should (equal (mapcar (lambda (f) (cdr (assoc "label" f))) (trel-video-mpv-get "vf"))
                     '("trel-video-mpv-fit")))
      ;; Compared by digest: a failure prints two lines, not two pictures.
      (let ((want (md5 bare)))
        (pkg-wait (lambda () (equal (md5 (or (plist-get (pkg-image) :data) "")) want)))))))


;;;; Resume, bookmarks, Org

(ert-deftest trel-video-mpv-player-test-resume-after-emacs-exits ()
  "The position is remembered when Emacs exits with the file playing."
  (trel-test-use-real)
  (let ((file (pkg-file "exit.mkv"))
        (script (pkg-write "exit.el" "")))
    (copy-file (pkg-file "full.mkv") file t)
    (with-temp-file script
      (prin1 `(progn
                (setq trel-video-mpv-module-file ,trel-test-module
                      trel-video-mpv-options '(("ao" . "null"))
                      trel-video-mpv-resume-directory ,trel-video-mpv-resume-directory)
                (add-to-list 'load-path ,(expand-file-name "lisp" trel-test-source-dir))
                (require 'trel-video-mpv)
                (with-current-buffer (trel-video-mpv-play ,file)
                  (let ((deadline (+ (float-time) 20)))
                    (while (and (< (float-time) deadline)
                                (not (trel-video-mpv-get "time-pos" 'float)))
                      (sleep-for 0.05))
                    (trel-video-mpv-command "seek" "7" "absolute")
                    (while (and (< (float-time) deadline)
                                (< (or (trel-video-mpv-get "time-pos" 'float) 0) 6.9))
                      (sleep-for 0.05))))
                (kill-emacs 0))
             (current-buffer)))
    (trel-test-with-child child (list `(load ,script nil t))
      (should (eql 0 (car child))))
    (trel-test-with-player b file
      (should (< 6.5 (pkg-prop "time-pos" 'float #'identity) 8.0)))))


(ert-deftest trel-video-mpv-player-test-resume ()
  "A file starts where its buffer was killed; one watched to its end, or played with the
option off, starts from its beginning; a position asked for wins over the remembered one."
  (trel-test-use-real)
  (let ((file (pkg-file "resume.mkv")))
    (copy-file (pkg-file "full.mkv") file t)
    (trel-test-with-player b file
      (pkg-loaded)
      (trel-video-mpv-command "seek" "6" "absolute")
      (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 5.9)))))
    (should (directory-files trel-video-mpv-resume-directory nil "\\`[^.]"))
    (trel-test-with-player b file
      (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 5.5))))
      (let ((trel-video-mpv-resume nil))
        (kill-buffer b)))
    (let ((trel-video-mpv-resume nil))
      (trel-test-with-player b file
        (should (< (pkg-prop "time-pos" 'float #'identity) 1.0))))
    (let ((b (trel-video-mpv--open file 2.0)))
      (unwind-protect
          (with-current-buffer b
            (should (< 1.9 (pkg-prop "time-pos" 'float #'identity) 3.0))
            (trel-video-mpv-command "seek" "20" "absolute")
            (pkg-prop "eof-reached" 'bool #'identity))
        (kill-buffer b)))
    (trel-test-with-player b file
      (should (< (pkg-prop "time-pos" 'float #'identity) 1.0)))))

(ert-deftest trel-video-mpv-player-test-lost-wake-up-pipe ()
  "A player whose wake-up pipe is taken away (its buffer killed) says so, is polled from then
on, and goes on showing its frames and position."
  (trel-test-use-real)
  (trel-test-with-player b pkg-source
    (pkg-frames-at-least 2)
    (let* ((p trel-video-mpv--current)
           (messages (pkg-messages (kill-buffer " *trel-video-mpv wake-up*"))))
      (should-not (trel-video-mpv--player-wake p))
      (should-not (trel-video-mpv--player-wake-kind p))
      (should (cl-some (lambda (m) (string-match-p "polled from now on" m)) messages))
      (let ((frames (trel-video-mpv-frames-shown b))
            (pos (pkg-prop "time-pos" 'float #'identity)))
        (pkg-frames-at-least (+ frames 5))
        (pkg-wait (lambda () (> (trel-video-mpv--state-position (trel-video-mpv--st p))
                                (+ pos 0.3))))))))

(ert-deftest trel-video-mpv-player-test-iconified-frame-sees-nothing ()
  "The selected window of an iconified frame shows no picture."
  (trel-test-with-player b pkg-source
    (should (eq (trel-video-mpv--window b) (selected-window)))
    (cl-letf (((symbol-function 'frame-visible-p) (lambda (_) 'icon)))
      (should-not (trel-video-mpv--window b)))))

(provide 'trel-video-mpv-player-test)
;;; trel-video-mpv-player-test.el ends here
