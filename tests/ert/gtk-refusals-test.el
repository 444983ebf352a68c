;;; gtk-refusals-test.el --- the widget's primitives refuse where they cannot draw  -*- lexical-binding: t; -*-

;; A batch Emacs has no frame of pure GTK: whatever it is given, gtk-place answers nil for an
;; argument it cannot read (a RENDERER other than nil, `gl', `software' and `auto' included),
;; an error pair for a window it cannot draw in, and leaves the player as it was. The widget
;; itself is tested on weston (tests/display/native_test.py).

(require 'trel-helpers)

(defconst gtk-refusals-source "av://lavfi:testsrc2=size=320x240:rate=30")

(defun gtk-refusals-no-window ()
  "The refusal of a window that is no live GTK window of this Emacs."
  (if (featurep 'gtk)
      '(-4 . "WINDOW-ID names no live GTK window of this Emacs")
    '(-18 . "this Emacs has no GTK")))

(defmacro gtk-refusals-with-player (var &rest body)
  "Bind VAR to a silent real player playing the test pattern while BODY runs."
  (declare (indent 1))
  `(let ((,var (trel-video-mpv--native-create '(("ao" . "null")))))
     (unwind-protect
         (progn
           (should ,var)
           (should (equal (trel-video-mpv--native-command
                           ,var (list "loadfile" gtk-refusals-source))
                          0))
           ,@body)
       (trel-video-mpv--native-destroy ,var))))

(ert-deftest gtk-refusals-windows-that-are-none ()
  "Texts that name no window of this Emacs: a child frame's \"0\", numbers and other text."
  (trel-test-use-real)
  (gtk-refusals-with-player p
    (let ((child (if (featurep 'gtk)
                     '(-4 . "a child frame has no GTK window of its own")
                   '(-18 . "this Emacs has no GTK"))))
      (should (equal (trel-video-mpv--native-gtk-place p "0" 0 0 64 48) child))
      ;; Whatever the renderer asked for.
      (dolist (renderer '(nil gl software auto))
        (should (equal (trel-video-mpv--native-gtk-place p "0" 0 0 64 48 renderer) child))))
    (dolist (id (list "12345" "94702361739920" "18446744073709551615"
                      "18446744073709551616" "99999999999999999999999" "" "-1" "12x" " 12"
                      "0x1000" (format "%d" (random most-positive-fixnum))))
      (ert-info (id :prefix "window-id: ")
        (should (equal (trel-video-mpv--native-gtk-place p id 0 0 64 48)
                       (gtk-refusals-no-window)))))
    ;; Nothing changed hands: the player has no widget, and its own frames still come.
    (should-not (trel-video-mpv--native-gtk-stats p))
    (should-not (trel-video-mpv--native-gtk-hide p))
    (should-not (trel-video-mpv--native-gtk-release p))
    (should (trel-test-wait-until
             (lambda () (stringp (trel-video-mpv--native-render-ppm p 32 24)))))))

(ert-deftest gtk-refusals-arguments-it-cannot-read ()
  "A closed player, a window-id that is no string, and numbers out of range answer nil."
  (trel-test-use-real)
  (gtk-refusals-with-player p
    (dolist (args '((nil 0 0 64 48) (12345 0 0 64 48) (wid 0 0 64 48)
                    ("1" -1 0 64 48) ("1" 0 -1 64 48) ("1" 32768 0 64 48) ("1" 0 32768 64 48)
                    ("1" 0 0 0 48) ("1" 0 0 64 0) ("1" 0 0 8193 48) ("1" 0 0 64 8193)
                    ("1" 0 0 64 48 opengl) ("1" 0 0 64 48 "software") ("1" 0 0 64 48 t)))
      (ert-info ((format "%S" args) :prefix "arguments: ")
        (should-not (apply #'trel-video-mpv--native-gtk-place p args))))
    ;; A number of another type is Emacs's own error.
    (should-error (trel-video-mpv--native-gtk-place p "1" 1.5 0 64 48))
    (should-error (trel-video-mpv--native-gtk-place p "1" 0 0 (expt 2 64) 48)))
  (let ((closed (trel-video-mpv--native-create '(("ao" . "null")))))
    (trel-video-mpv--native-destroy closed)
    (should-not (trel-video-mpv--native-gtk-place closed "0" 0 0 64 48))
    (should-not (trel-video-mpv--native-gtk-hide closed))
    (should-not (trel-video-mpv--native-gtk-release closed))
    (should-not (trel-video-mpv--native-gtk-stats closed))))

(ert-deftest gtk-refusals-off-the-main-thread ()
  "GTK belongs to Emacs's main thread: a Lisp thread of its own is refused first."
  (trel-test-use-real)
  (gtk-refusals-with-player p
    (should (equal (trel-test-in-thread
                    (lambda () (trel-video-mpv--native-gtk-place p "0" 0 0 64 48)))
                   '(-18 . "not Emacs's main thread")))
    (should-not (trel-video-mpv--native-gtk-stats p))))

(provide 'gtk-refusals-test)
;;; gtk-refusals-test.el ends here
