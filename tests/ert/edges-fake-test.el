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

;;; Ring files and the files they must not touch

(defun edges-fake--frame (player &optional fill)
  "Announce a frame painted FILL and wait until the worker has rendered it."
  (when fill (fake-mpv-set "fill" fill))
  (let ((n (fake-mpv-count "render")))
    (should (fake-mpv-fire-update player 1 t))
    (should (trel-test-wait-until (lambda () (> (fake-mpv-count "render") n))))))

(defun edges-fake--settle (player)
  "Wait until every job begun so far has ended (one more job, with no frame, must start)."
  (fake-mpv-set "update-flags" 0)
  (let ((n (fake-mpv-count "render-update")))
    (should (fake-mpv-fire-update player 1 t))
    (should (trel-test-wait-until (lambda () (> (fake-mpv-count "render-update") n)))))
  (fake-mpv-set "update-flags" 1))

(defun edges-fake--mkfifo (file)
  "Make a FIFO named FILE."
  (should (= 0 (async-test-plain-processes (call-process "mkfifo" nil nil nil file)))))

(defun edges-fake--contents (file)
  "The bytes of FILE."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(ert-deftest edges-fake-ring-files-never-through-links-nor-special-files ()
  "A link at a ring name is never written through, and a FIFO there fails its frame at once:
the worker goes on to the next slot.  Teardown deletes the links themselves, not their target."
  (skip-unless (executable-find "mkfifo"))
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((notes (concat dir "notes.txt"))
          (prefix (concat dir "clip"))
          (p (edges-fake--player)))
      (write-region "my notes" nil notes nil 'silent)
      (dolist (file (seq-take (async-test-ring-files prefix) 11))
        (make-symbolic-link notes file))
      (edges-fake--mkfifo (concat prefix "-11.tif"))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (dotimes (_ 13) (edges-fake--frame p))
      (edges-fake--settle p)
      (should (= 13 (fake-mpv-count "render")))
      (should-not (trel-video-mpv--native-async-take p))
      (should (equal (edges-fake--contents notes) "my notes"))
      (trel-video-mpv--native-destroy p)
      (should (async-test-no-ring-files prefix))
      (should (equal (edges-fake--contents notes) "my notes")))))

(ert-deftest edges-fake-render-tiff-file-follows-links-and-never-waits ()
  "render-tiff-file writes where the caller's name leads, links included; a FIFO without a
reader, a directory or a device answers nil at once."
  (skip-unless (executable-find "mkfifo"))
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (edges-fake--player))
          (target (concat dir "target.tif"))
          (link (concat dir "link.tif"))
          (fifo (concat dir "fifo.tif")))
      (make-symbolic-link target link)
      (should (eq t (trel-video-mpv--native-render-tiff-file p link 4 4)))
      (should (file-symlink-p link))
      (should (= (+ 128 (* 4 4 3)) (file-attribute-size (file-attributes target))))
      (edges-fake--mkfifo fifo)
      (should-not (trel-video-mpv--native-render-tiff-file p fifo 4 4))
      (make-directory (concat dir "dir.tif"))
      (should-not (trel-video-mpv--native-render-tiff-file p (concat dir "dir.tif") 4 4))
      (should-not (trel-video-mpv--native-render-tiff-file p "/dev/null" 4 4))
      (trel-video-mpv--native-destroy p))))

(ert-deftest edges-fake-teardown-deletes-files-only ()
  "Teardown deletes the twelve names when they are files or links, never a directory."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((p (edges-fake--player))
          (prefix (concat dir "clip")))
      (make-directory (concat prefix "-4.tif"))
      (should (trel-video-mpv--native-async-start p prefix 16 8))
      (dotimes (_ 6) (edges-fake--frame p))
      (edges-fake--settle p)
      (should (file-regular-p (concat prefix "-5.tif")))
      (trel-video-mpv--native-destroy p)
      (should (file-directory-p (concat prefix "-4.tif")))
      (should (equal (directory-files dir nil "\\`[^.]") '("clip-4.tif"))))))

(ert-deftest edges-fake-abandoned-worker-keeps-off-a-newer-ring ()
  "A worker that outlives teardown's wait writes nothing more and deletes nothing: a newer
pipeline on the same prefix keeps its files, and the old worker's frame reaches none of them."
  (trel-test-use-fake)
  (async-test-with-dir dir
    (let ((prefix (concat dir "clip"))
          (old (edges-fake--player)))
      (should (trel-video-mpv--native-async-start old prefix 16 8))
      ;; The old worker's first frame is held inside libmpv past teardown's 4 s wait.
      (fake-mpv-set "hold-next-render" 1)
      (edges-fake--frame old #xaaaaaa)
      (should (= 1 (fake-mpv-count "render-held")))
      (trel-video-mpv--native-destroy old)
      (should (= 1 (fake-mpv-count "live-cores"))) ; the old worker still holds its core
      (let ((new (edges-fake--player)))
        (should (= 2 (fake-mpv-count "live-cores")))
        (should (trel-video-mpv--native-async-start new prefix 16 8))
        (dotimes (_ 3) (edges-fake--frame new #xbbbbbb))
        (edges-fake--settle new)
        (should (equal (trel-video-mpv--native-async-take new)
                       (list 2 (concat prefix "-2.tif") 3)))
        ;; The old worker's render ends; it must neither write slot 0 nor delete the ring. Its
        ;; core goes when it ends.
        (fake-mpv-set "release-held-render" 1)
        (should (trel-test-wait-until (lambda () (= 1 (fake-mpv-count "live-cores")))))
        (dolist (slot '(0 1 2))
          (should (equal (nthcdr 2 (async-test-tiff (format "%s-%d.tif" prefix slot)))
                         '(#xbb #xbb #xbb))))
        (trel-video-mpv--native-destroy new)
        (should (async-test-no-ring-files prefix))))))

(ert-deftest edges-fake-rings-deleted-at-exit ()
  "Emacs runs no finalizer when it exits: the module deletes the files of the rings still
running then, and nothing else."
  (trel-test-use-fake)
  (async-test-with-dir dir
                       (let ((script
                              `(progn
                                 (module-load ,trel-test-module)
                                 (module-load ,trel-test-fake)
                                 (trel-video-mpv--native-available-p ,trel-test-fake)
                                 (dolist (prefix (list ,(concat dir "a") ,(concat dir "b") ,(concat dir "gone")))
                                   (let ((p (trel-video-mpv--native-create)))
                                     (trel-video-mpv--native-async-start p prefix 16 8)
                                     (dotimes (_ 3) (fake-mpv-fire-update p 1 t) (sleep-for 0.05))
                                     (while (not (trel-video-mpv--native-async-take p)) (sleep-for 0.01))
                                     (when (string-suffix-p "gone" prefix)
                                       (trel-video-mpv--native-destroy p))))
                                 (write-region "keep" nil ,(concat dir "a.txt") nil 'silent)
                                 (kill-emacs 0))))
                         (trel-test-with-child child (list script)
                           (should (eql (car child) 0)))
                         (should (equal (directory-files dir nil "\\`[^.]") '("a.txt"))))))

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
