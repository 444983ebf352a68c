;;; edges-fake-test.el --- arguments at the edges of what Lisp can pass: scripted libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; Strings holding NUL bytes, circular option lists, arguments of the wrong type given to a start
;; that must then start nothing, and node shapes that only a broken library hands over.  The fake
;; logs every option, command and property that reaches it, so what was cut short would show.

(require 'async-helpers)

(defun edges-fake--player ()
  "A new player on a reset fake."
  (let ((p (trel-video-mpv--native-create)))
    (should (eq (type-of p) 'user-ptr))
    p))

(defun edges-fake--lisp-options (log)
  "The entries of the fake's options LOG after the 22 fixed ones."
  (nthcdr 22 log))

;;; NUL bytes

(ert-deftest edges-fake-nul-in-a-string-reaches-nothing ()
  "A string with a NUL inside is one that cannot be copied: each primitive answers its failure
value, libmpv sees nothing of it, and no file is written."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (edges-fake--player)))
      (ert-info ("command")
        (should (equal (trel-video-mpv--native-command p '("loadfile" "/tmp/a\0b"))
                       '(-4 . "command args must be strings")))
        (should (equal (trel-video-mpv--native-command p '("load\0file" "x"))
                       '(-4 . "command args must be strings")))
        (should (= 0 (fake-mpv-count "command"))))
      (ert-info ("set-property: value, then name")
        (should-not (trel-video-mpv--native-set-property p "pause" "yes\0no"))
        (should-not (trel-video-mpv--native-set-property p "pau\0se" "yes"))
        (should-not (trel-video-mpv--native-set-property p "pau\0se" t))
        (should-not (fake-mpv-log "properties")))
      (ert-info ("get-property")
        (trel-video-mpv--native-set-property p "volume" "50")
        (should (equal "50" (trel-video-mpv--native-get-property p "volume" 'string)))
        (let ((reads (+ (fake-mpv-count "get-property") (fake-mpv-count "get-property-string"))))
          (should-not (trel-video-mpv--native-get-property p "volume\0x" 'string))
          (should-not (trel-video-mpv--native-get-property p "fake-nodes\0x"))
          (should (= reads (+ (fake-mpv-count "get-property")
                              (fake-mpv-count "get-property-string"))))))
      (ert-info ("render-tiff-file")
        (let ((renders (fake-mpv-count "render")))
          (should-not (trel-video-mpv--native-render-tiff-file p (concat dir "a\0b.tif") 4 4))
          (should (= renders (fake-mpv-count "render"))))
        (should-not (directory-files dir nil "\\`[^.]")))
      (ert-info ("async-start: the 495-byte limit counts the whole string")
        (should-not (trel-video-mpv--native-async-start p (concat dir "n\0/etc/x") 16 8))
        (should-not (trel-video-mpv--native-async-start
                     p (concat dir (make-string 300 ?a) "\0" (make-string 300 ?b)) 16 8))
        ;; Nothing runs: a good start still can, and the refused prefixes wrote nothing.
        (should-not (trel-video-mpv--native-async-take p))
        (should (trel-video-mpv--native-async-start p (concat dir "ok") 16 8))
        (should (fake-mpv-fire-update p 1 t))
        (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
        (should (equal (directory-files dir nil "\\`[^.]") '("ok-0.tif"))))
      (trel-video-mpv--native-destroy p))))

(ert-deftest edges-fake-nul-in-a-create-option ()
  "An option whose name or value holds a NUL is not passed to libmpv; the others are."
  (trel-test-use-fake)
  (dolist (create '(trel-video-mpv--native-create trel-video-mpv--native-create-ovix))
    (ert-info ((symbol-name create))
      (fake-mpv-reset)
      (let ((made (funcall create '(("speed" . "2") ("hwdec" . "no\0auto") ("vo\0x" . "null")
                                    ("volume" . "5")))))
        (should made)
        (should (equal (edges-fake--lisp-options (fake-mpv-log "options"))
                       '("speed=2" "volume=5")))
        (trel-video-mpv--native-destroy (if (consp made) (car made) made))))))

;;; Circular option lists

(ert-deftest edges-fake-circular-option-lists-end-the-walk ()
  "A circular option list ends the walk once each of its cells was seen, as an improper tail
does: every entry is set once, in order, and the player is made."
  (trel-test-use-fake)
  (let* ((self (let ((o (list (cons "speed" "2")))) (setcdr o o) o))
         (two (let ((o (list (cons "a" "1") (cons "b" "2")))) (setcdr (cdr o) o) o))
         (tail (let ((o (list (cons "a" "1") (cons "b" "2") (cons "c" "3") (cons "d" "4"))))
                 (setcdr (nthcdr 3 o) (cdr o))
                 o))
         (bare (let ((o (list "bare" (cons "a" "1")))) (setcdr (cdr o) o) o)))
    (dolist (create '(trel-video-mpv--native-create trel-video-mpv--native-create-ovix))
      (dolist (row `(("one cell pointing at itself" ,self "speed=2")
                     ("two cells in a ring" ,two "a=1" "b=2")
                     ("a cycle after a head" ,tail "a=1" "b=2" "c=3" "d=4")
                     ("entries that are not pairs" ,bare "a=1")))
        (ert-info ((format "%s: %s" create (car row)))
          (fake-mpv-reset)
          (let ((made (funcall create (nth 1 row))))
            (should made)
            (should (equal (edges-fake--lisp-options (fake-mpv-log "options")) (nthcdr 2 row)))
            (trel-video-mpv--native-destroy (if (consp made) (car made) made))))))
    (should (= 0 (fake-mpv-count "live-cores")))))

;;; Arguments read before a start

(ert-deftest edges-fake-async-start-type-errors-start-nothing ()
  "A start whose argument Emacs refuses raises the error and starts nothing: a later start
with another prefix is the one that runs."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (dolist (row `(("fps a string" "30" wrong-type-argument)
                   ("fps a float" 1.5 wrong-type-argument)
                   ("fps t" t wrong-type-argument)
                   ("fps a bignum" ,(expt 2 64) overflow-error)
                   ("fps a negative bignum" ,(- (expt 2 64)) overflow-error)))
      (ert-info ((car row))
        (fake-mpv-reset)
        (let ((p (edges-fake--player))
              (a (concat dir "a")) (b (concat dir "b")))
          (should-error (trel-video-mpv--native-async-start p a 64 64 (nth 1 row))
                        :type (nth 2 row))
          (should-not (trel-video-mpv--native-async-take p))
          (should-not (trel-video-mpv--native-async-resize p 16 8))
          (should (eq t (trel-video-mpv--native-async-start p b 16 8 30)))
          (should (fake-mpv-fire-update p 1 t))
          (should (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take p))))
          (should (file-exists-p (concat b "-0.tif")))
          (should (async-test-no-ring-files a))
          (trel-video-mpv--native-destroy p))))
    ;; A width or height Emacs cannot read was refused before, and still is.
    (let ((p (edges-fake--player)))
      (should-error (trel-video-mpv--native-async-start p (concat dir "c") (expt 2 64) 8)
                    :type 'overflow-error)
      (should-error (trel-video-mpv--native-async-start p (concat dir "c") 16 8.0)
                    :type 'wrong-type-argument)
      (should-not (trel-video-mpv--native-async-take p))
      (should-not (trel-video-mpv--native-async-resize p 16 8))
      (trel-video-mpv--native-destroy p))))

;;; Node shapes

(ert-deftest edges-fake-map-without-keys-is-nil ()
  "A map node whose keys array is null reads as nil, never through the null pointer."
  (trel-test-use-fake)
  (let ((p (edges-fake--player)))
    (should-not (trel-video-mpv--native-get-property p "fake-map-null-keys"))
    (should (= 1 (fake-mpv-count "free-node-contents")))
    (trel-video-mpv--native-destroy p)))

(provide 'edges-fake-test)
;;; edges-fake-test.el ends here
