;;; edges-real-test.el --- reads the real libmpv cannot serve, and files left at exit  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; Each case that could end the process runs in a child Emacs, so that a regression fails its own
;; test instead of taking the whole suite down.

(require 'async-helpers)

(defun edges-real--child-args (form)
  "Return the arguments of `trel-test-emacs' to print FORM's values with the module loaded."
  (list `(progn (module-load ,trel-test-module)
                (dolist (v ,form) (prin1 v) (terpri)))
        "--module-assertions"))

(defun edges-real--values (output)
  "Return the forms printed in OUTPUT, one after the other."
  (with-temp-buffer
    (insert output)
    (goto-char (point-min))
    (let ((values nil))
      (condition-case nil
          (while t (push (read (current-buffer)) values))
        (end-of-file nil))
      (nreverse values))))

(defconst edges-real-valueless-options
  '("v" "{" "}" "list-options" "list-protocols" "version" "V" "input-keylist" "input-cmdlist")
  "Options that store no value; libmpv 0.35 crashes formatting their option-info as text.")

(ert-deftest edges-real-option-info-string-form-never-crashes ()
  "The string form of option-info for an option without a value answers nil instead of ending
Emacs inside libmpv; the node form of the same names, and the string form of other options,
read as before."
  (trel-test-use-real)
  (trel-test-with-child child
      (edges-real--child-args
       `(let ((p (trel-video-mpv--native-create)))
          (prog1
              (append
               (mapcar (lambda (n)
                         (let ((name (concat "option-info/" n)))
                           (list n
                                 (trel-video-mpv--native-get-property p name 'string)
                                 (trel-video-mpv--native-get-property
                                  p (concat name "/") 'string)
                                 (trel-video-mpv--native-get-property p name))))
                       ',edges-real-valueless-options)
               (list (trel-video-mpv--native-get-property
                      p "option-info/ab-loop-a" 'string)
                     (trel-video-mpv--native-get-property
                      p "option-info/v/name" 'string)))
            (trel-video-mpv--native-destroy p))))
    (should (eql (car child) 0))
    (let ((rows (edges-real--values (nth 1 child))))
      (should (= (length rows) (+ 2 (length edges-real-valueless-options))))
      (dolist (row (seq-take rows (length edges-real-valueless-options)))
        (ert-info ((car row))
          (should-not (nth 1 row))
          (should-not (nth 2 row))
          (let ((node (nth 3 row)))
            (should (equal (cdr (assoc "name" node)) (car row)))
            (should (assoc "default-value" node))
            (should-not (cdr (assoc "default-value" node))))))
      (should (string-prefix-p "{\"name\":\"ab-loop-a\"" (nth 9 rows)))
      (should (equal (nth 10 rows) "v")))))

;;; Collections inside the module's calls into Lisp

(ert-deftest edges-real-collections-inside-primitives ()
  "A child Emacs that collects garbage at nearly every chance, so that collections start inside
the funcalls of a primitive that builds long lists, ends well: under AddressSanitizer, the
collector's copy of a shallow stack would read the redzones of the module's frames."
  (trel-test-use-real)
  (trel-test-with-child child
      (edges-real--child-args
       '(progn
          (setq gc-cons-threshold 1 gc-cons-percentage 0.0)
          (let ((p (trel-video-mpv--native-create))
                (n 0))
            (dotimes (_ 20)
              (setq n (+ n (length (trel-video-mpv--native-get-property p "property-list")))))
            (trel-video-mpv--native-destroy p)
            (list (> n 0) gcs-done))))
    (should (eql (car child) 0))
    (let ((values (edges-real--values (nth 1 child))))
      (should (eq (car values) t))
      ;; The child did collect, many times over.
      (should (> (cadr values) 10)))))

;;; Players that start at once

(ert-deftest edges-real-players-draw-text-at-once ()
  "Four players that start together, each drawing on-screen text from its first frame, all
render: their libmpv threads set up the font libraries at the same time, which the
ThreadSanitizer pass must not take for a fault of the module."
  (trel-test-use-real)
  (let ((players (cl-loop repeat 4 collect
                          (trel-video-mpv--native-create '(("osd-level" . "1"))))))
    (unwind-protect
        (progn
          (dolist (p players)
            (should (eql 0 (trel-video-mpv--native-command
                            p '("loadfile" "av://lavfi:testsrc2=size=320x240:rate=30"))))
            (should (eql 0 (trel-video-mpv--native-command p '("show-text" "Café ✓" "5000")))))
          (dolist (p players)
            (should (trel-test-wait-until
                     (lambda () (trel-video-mpv--native-render-ppm p 64 48)) 30))))
      (mapc #'trel-video-mpv--native-destroy players))))

(provide 'edges-real-test)
;;; edges-real-test.el ends here
