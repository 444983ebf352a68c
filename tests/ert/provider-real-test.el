;;; provider-real-test.el --- providers rendering real video through libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; The stand-in host plays ovix against the system's libmpv and generated sources. libmpv refuses
;; the Direct3D 11 render API here, so every provider renders in software.

(require 'provider-helpers)

(defconst preal-testsrc "av://lavfi:testsrc2=size=320x240:rate=30")

;; Four 32x32 quadrants: red, blue / green, white.
(defconst preal-quadrants
  (concat "av://lavfi:color=c=red:s=32x32[a];color=c=blue:s=32x32[b];"
          "color=c=lime:s=32x32[c];color=c=white:s=32x32[d];"
          "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack"))

(defun preal-setup ()
  (trel-test-use-real)
  (ptest-load-host))

(defun preal-play (source)
  "A waiting player that plays SOURCE; answer (PLAYER . TOKEN)."
  (let ((pair (ptest-create-ovix)))
    (should pair)
    (should (eql 0 (trel-video-mpv--native-command (car pair) (list "loadfile" source))))
    pair))

(defun preal-render-until (pv host width height pred)
  "Render PV at WIDTH x HEIGHT until PRED (called with HOST) holds; fail after 20 s."
  (should (trel-test-wait-until
           (lambda ()
             (ovix-test-render pv width height t)
             (funcall pred host)))))

(defun preal-close-to (pixel expected)
  (cl-every (lambda (a b) (<= (abs (- a b)) 6)) pixel expected))

(defun preal-time-pos (player)
  (or (trel-video-mpv--native-get-property player "time-pos" 'float) 0.0))

(defmacro preal-with-provider (binding &rest body)
  "Bind (PAIR PV HOST SOURCE &optional KIND CHAIN) and run BODY; destroy both sides after."
  (declare (indent 1))
  (cl-destructuring-bind (pair pv host source &optional (kind 1) chain) binding
    `(let* ((,pair (preal-play ,source))
            (,pv (ovix-test-create ,host ,kind (cdr ,pair) ,chain)))
       (should ,pv)
       (unwind-protect (progn ,@body)
         (ovix-test-destroy ,pv)
         (trel-video-mpv--native-destroy (car ,pair))))))

(ert-deftest provider-real-software-frames-at-scaled-sizes ()
  (preal-setup)
  (let ((host (ovix-test-host-new 1.0)))
    (preal-with-provider (pair pv host preal-testsrc)
      ;; Wait for decoded video rather than the blank frame before it.
      (preal-render-until pv host 320 240
                          (lambda (h) (not (equal (ovix-test-host-pixel h 160 120) '(0 0 0 0)))))
      ;; Each row changes the frame size, so each render presents. (WIDTH HEIGHT SCALE W H)
      (dolist (row `((320 240 1.25 256 192)
                     (320 240 1.0 320 240)
                     (320 240 4.0 80 60)
                     (320 240 0.5 320 240)
                     (320 240 1.25 256 192)
                     (320 240 5.0 320 240)
                     (320 240 4.0 80 60)
                     (320 240 ,(/ 0.0 0.0) 320 240)
                     (1 8 4.0 1 2)
                     (1366 768 1.25 1093 614)
                     (17 17 1.0 17 17)))
        (let ((presents (ptest-host-stat host :present)))
          (ovix-test-host-set-scale host (nth 2 row))
          (should-not (ovix-test-render pv (nth 0 row) (nth 1 row) t))
          (let* ((stats (ovix-test-host-stats host))
                 (w (plist-get stats :width))
                 (stride (plist-get stats :stride)))
            (should (equal (list row w (plist-get stats :height))
                           (list row (nth 3 row) (nth 4 row))))
            (should (= (1+ presents) (plist-get stats :present)))
            (should (= 0 (% stride 64)))
            (should (<= (* 4 w) stride (+ (* 4 w) 63)))
            (should (plist-get stats :aligned))))))
    (should (= 0 (ptest-host-stat host :bad-one)))
    (should (= 0 (ptest-host-stat host :dirty-scale-info)))))

(ert-deftest provider-real-pixels-arrive-in-rgba-order ()
  (preal-setup)
  (let ((host (ovix-test-host-new 1.0))
        ;; (X Y COLOUR) at the centres of the quadrants of a 100x100 frame, whose rows are
        ;; padded from 400 to 448 bytes.
        (expected '((25 25 (255 0 0 255)) (75 25 (0 0 255 255))
                    (25 75 (0 255 0 255)) (75 75 (255 255 255 255)))))
    (preal-with-provider (pair pv host preal-quadrants)
      (preal-render-until pv host 100 100
                          (lambda (h) (preal-close-to (ovix-test-host-pixel h 25 25) '(255 0 0 255))))
      (should (= 448 (ptest-host-stat host :stride)))
      (dolist (e expected)
        (should (equal (list e (preal-close-to (ovix-test-host-pixel host (nth 0 e) (nth 1 e))
                                               (nth 2 e)))
                       (list e t))))
      ;; At scale 2 a 200x200 target gets the same 100x100 frame.
      (ovix-test-host-set-scale host 2.0)
      (should-not (ovix-test-render pv 200 200 t))
      (should (= 100 (ptest-host-stat host :width)))
      (should (preal-close-to (ovix-test-host-pixel host 75 75) '(255 255 255 255))))))

(ert-deftest provider-real-redraws-only-for-new-frames-or-sizes ()
  (preal-setup)
  (let ((host (ovix-test-host-new 1.0)))
    (preal-with-provider (pair pv host preal-testsrc)
      (preal-render-until pv host 160 120 (lambda (h) (> (ptest-host-stat h :present) 2)))
      ;; Paused, libmpv has no new frame: after what was due has been drawn, renders at the
      ;; same size present nothing.
      (should (eq t (trel-video-mpv--native-set-property (car pair) "pause" t)))
      (should (trel-test-wait-until
               (lambda ()
                 (let ((presents (ptest-host-stat host :present)))
                   (dotimes (_ 3)
                     (ovix-test-render pv 160 120 t)
                     (sleep-for 0.02))
                   (= presents (ptest-host-stat host :present))))))
      (let ((presents (ptest-host-stat host :present))
            (queries (ptest-host-stat host :query)))
        (should-not (ovix-test-render pv 160 120 t))
        (should (= presents (ptest-host-stat host :present)))
        (should (= (1+ queries) (ptest-host-stat host :query)))
        ;; A new size draws the paused frame again.
        (should-not (ovix-test-render pv 200 150 t))
        (should (= (1+ presents) (ptest-host-stat host :present)))
        (should (= 200 (ptest-host-stat host :width)))))))

(ert-deftest provider-real-hidden-target-consumes-frames ()
  (preal-setup)
  (let ((host (ovix-test-host-new 1.0)))
    (preal-with-provider (pair pv host preal-testsrc)
      (preal-render-until pv host 160 120 (lambda (h) (> (ptest-host-stat h :present) 2)))
      (let ((presents (ptest-host-stat host :present))
            (redraws (ptest-host-stat host :redraw))
            (start (preal-time-pos (car pair)))
            (i 0))
        ;; Hidden (not visible, or no area): due frames are skipped, playback moves on, and
        ;; the host is asked to redraw.
        (should (trel-test-wait-until
                 (lambda ()
                   (setq i (1+ i))
                   (pcase (% i 3)
                     (0 (ovix-test-render pv 160 120 nil))
                     (1 (ovix-test-render pv 0 120 t))
                     (_ (ovix-test-render pv 160 -1 t)))
                   (and (> (ptest-host-stat host :redraw) (+ redraws 5))
                        (> (preal-time-pos (car pair)) (+ start 0.5))))))
        (should (= presents (ptest-host-stat host :present)))
        ;; Seen again at the size it had: it draws when the next frame is due.
        (preal-render-until pv host 160 120
                            (lambda (h) (> (ptest-host-stat h :present) presents)))
        (should (= 160 (ptest-host-stat host :width)))))))

(ert-deftest provider-real-software-properties-and-d3d11-refusal ()
  (preal-setup)
  (let ((chain (ovix-test-swap-chain-new)))
    ;; Direct3D 11 targets get software providers: this libmpv refuses the "d3d11" API.
    (dolist (kind '(1 2))
      (let ((host (ovix-test-host-new 1.0)))
        (preal-with-provider (pair pv host preal-testsrc kind chain)
          (should (equal (mapcar (lambda (name)
                                   (trel-video-mpv--native-get-property (car pair) name 'string))
                                 '("hwdec" "sws-allow-zimg" "sws-scaler" "sws-fast"))
                         '("auto-copy" "no" "fast-bilinear" "yes")))
          (preal-render-until pv host 64 48 (lambda (h) (> (ptest-host-stat h :present) 1))))))
    (should (= 0 (ptest-chain-stat chain :get-buffer)))
    (should (= 0 (ptest-chain-stat chain :present)))))

(ert-deftest provider-real-updates-while-rendering-and-destroying ()
  (preal-setup)
  (let* ((host (ovix-test-host-new 1.25))
         (pair (preal-play preal-testsrc))
         (pv (ovix-test-create host 1 (cdr pair))))
    (should pv)
    ;; libmpv's threads signal updates while this thread renders at changing sizes and
    ;; visibility.
    (let ((i 0))
      (should (trel-test-wait-until
               (lambda ()
                 (setq i (1+ i))
                 (ovix-test-render pv (+ 100 (% i 3)) 80 (/= 0 (% i 4)))
                 (> (ptest-host-stat host :present) 20)))))
    ;; Lisp lets go; the provider's reference keeps the core playing.
    (trel-video-mpv--native-destroy (car pair))
    (let ((presents (ptest-host-stat host :present))
          (notified (ptest-host-stat host :notify)))
      (preal-render-until pv host 100 80
                          (lambda (h) (and (> (ptest-host-stat h :present) (+ presents 5))
                                           (> (ptest-host-stat h :notify) (+ notified 5))))))
    ;; Destroyed while playing: the update signal is unhooked first, so it stops for good.
    (ovix-test-destroy pv)
    (let ((notified (ptest-host-stat host :notify)))
      (sleep-for 0.2)
      (should (= notified (ptest-host-stat host :notify))))))

(ert-deftest provider-real-host-thread-while-lisp-closes ()
  (preal-setup)
  (let ((host (ovix-test-host-new 1.0)))
    (dotimes (round 3)
      (let* ((pair (preal-play preal-testsrc))
             (run (ovix-test-thread-start host 1 (cdr pair) 160 120 400))
             (presents (ptest-host-stat host :present)))
        ;; Lisp works on the player, then closes it, while the host thread renders from it.
        (trel-test-wait-until (lambda () (> (ptest-host-stat host :present) (+ presents 3))))
        (dotimes (_ (* round 5))
          (trel-video-mpv--native-get-property (car pair) "time-pos" 'float)
          (sleep-for 0.01))
        (trel-video-mpv--native-destroy (car pair))
        (should (ovix-test-thread-join run))
        (should (> (ptest-host-stat host :present) presents))))))

;;; Registration without libmpv

(defconst preal-child-script
  "(progn
     (module-load (getenv \"TREL_TEST_MODULE\"))
     (module-load (getenv \"TREL_TEST_HOST\"))
     (let ((api (ovix-test-make-api 3 88 t)))
       (prin1 (list (trel-video-mpv--native-available-p)
                    (trel-video-mpv--native-register-ovix api)
                    (ovix-test-register-calls)
                    (trel-video-mpv--native-create-ovix)))))"
  "Run in a process that cannot find libmpv: (AVAILABLE REGISTERED HOST-CALLS CREATED).")

(defun preal-libmpv-files ()
  "Every file through which this machine's loader could find libmpv."
  (let ((names '("/usr/lib/x86_64-linux-gnu/libmpv.so.2" "/usr/lib/aarch64-linux-gnu/libmpv.so.2"
                 "/usr/lib64/libmpv.so.2" "/usr/lib/libmpv.so.2" "/usr/local/lib/libmpv.so.2"
                 "/usr/local/lib64/libmpv.so.2" "/usr/local/lib/libmpv.so.1")))
    (with-temp-buffer
      (when (eql 0 (ignore-errors (call-process "/sbin/ldconfig" nil t nil "-p")))
        (goto-char (point-min))
        (while (re-search-forward "=> \\(/.*libmpv\\.so[^ \n]*\\)$" nil t)
          (push (match-string 1) names))))
    (delete-dups (mapcar #'file-truename (cl-remove-if-not #'file-exists-p names)))))

(ert-deftest provider-real-registration-without-libmpv ()
  "Without libmpv, registration answers nil and never calls the host.
A process without libmpv exists here only inside a private mount namespace in which every
libmpv file is covered by /dev/null; where no such namespace can be made the test is skipped."
  (trel-test-load-module)
  (skip-unless (and (executable-find "unshare") ptest-host-module))
  (let* ((covers (mapconcat (lambda (f) (format "mount --bind /dev/null %s || exit 77;"
                                                (shell-quote-argument f)))
                            (preal-libmpv-files) " "))
         ;; A sanitizer runtime preloaded for the sanitized builds goes to Emacs alone: the
         ;; namespace tools do not run under it.
         (preload (getenv "LD_PRELOAD"))
         (process-environment
          (append (list (concat "TREL_TEST_HOST=" ptest-host-module))
                  (cl-remove-if (lambda (v) (or (string-prefix-p "TREL_VIDEO_MPV_LIBRARY=" v)
                                                (string-prefix-p "LD_PRELOAD=" v)))
                                process-environment)))
         (command (format "%s %s exec %s -Q --batch -L %s -l trel-helpers --eval %s" covers
                          (if preload
                              (concat "LD_PRELOAD=" (shell-quote-argument preload))
                            "")
                          (shell-quote-argument (expand-file-name invocation-name
                                                                  invocation-directory))
                          (shell-quote-argument
                           (file-name-directory (locate-library "trel-helpers")))
                          (shell-quote-argument
                           (format "(trel-test-deeply (lambda () %s))" preal-child-script))))
         status output)
    (should (preal-libmpv-files))
    ;; Can a private mount namespace be made here at all?
    (skip-unless (eql 0 (call-process "unshare" nil nil nil "-rm" "sh" "-c"
                                      (concat covers " exit 0"))))
    (with-temp-buffer
      (setq status (call-process "unshare" nil t nil "-rm" "sh" "-c" command))
      (setq output (buffer-string)))
    ;; stderr comes with stdout, so that a failure shows both; the answer is printed last.
    (ert-info (output :prefix "child output: ")
      (should (eql status 0))
      (should (string-suffix-p "(nil nil 0 nil)" output)))))

(provide 'provider-real-test)
;;; provider-real-test.el ends here
