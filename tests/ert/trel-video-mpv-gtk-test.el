;;; trel-video-mpv-gtk-test.el --- the GTK path: where its widget goes, and its way out  -*- lexical-binding: t; -*-

;; A batch Emacs has no pure GTK frame: here the package's GTK path is held to where it puts
;; its widget and to its fall back on the ring, with the real libmpv.  The widget itself is
;; tested on weston (tests/display/gtk_test.py).

(require 'package-helpers)

(ert-deftest trel-video-mpv-gtk-test-box-is-the-picture ()
  "The widget (like the window path's child frame) covers the fitted picture, centred in
the body, never more than the body, and nothing when a side would be too short to show."
  (pcase-dolist (`(,edges ,size ,box)
                 '(;; Centred both ways; an odd margin leaves its odd pixel below and right.
                   ((8 85 1000 732) (992 . 558) (8 129 992 558))
                   ((8 85 487 732) (479 . 269) (8 274 479 269))
                   ((100 50 401 250) (200 . 100) (150 100 200 100))
                   ;; A size fitted to another body is held inside this one.
                   ((0 0 300 200) (640 . 360) (0 0 300 200))
                   ;; Just large enough, and just too small.
                   ((0 0 24 24) (24 . 24) (0 0 24 24))
                   ((0 0 320 18) (32 . 18) nil)
                   ((0 0 23 300) (23 . 13) nil)))
    (ert-info ((format "%S %S" edges size) :prefix "body, size: ")
      (should (equal (trel-video-mpv--picture-box edges size) box)))))

(ert-deftest trel-video-mpv-gtk-test-needs-a-pure-gtk-frame ()
  "Without a pure GTK frame, the GTK path asked for, or chosen by default, gives way to
images."
  (should-not (trel-video-mpv--gtk-frame-p))
  (pcase-dolist (`(,asked . ,got) '((gtk . ring) (auto . ring)))
    (let ((trel-video-mpv-frame-path asked))
      (should (eq (trel-video-mpv--choose-path) got)))))

(ert-deftest trel-video-mpv-gtk-test-falls-back-on-the-ring ()
  "A player whose widget cannot be made says so once, and plays on as images in its
buffer, with what it showed kept."
  (trel-test-use-real)
  ;; The GTK path as the only one usable here: this frame has no window-id, so the widget
  ;; is never made, and the player shows nothing until it falls back.
  (let ((trel-video-mpv--display-paths
         (cons (list 'gtk (lambda () t) #'trel-video-mpv--gtk-display-new)
               trel-video-mpv--display-paths))
        (trel-video-mpv-frame-path 'auto))
    (trel-test-with-player b pkg-source
      (let* ((p trel-video-mpv--current)
             (d (trel-video-mpv--player-display p)))
        (should (eq (trel-video-mpv--player-path p) 'gtk))
        (should (pkg-wait (lambda () (trel-video-mpv--state-video-size
                                      (trel-video-mpv--st p)))))
        (should (= (trel-video-mpv-frames-shown b) 0))
        (let ((said (pkg-messages (trel-video-mpv--gtk-fall-back d p "no OpenGL picture"))))
          (should (equal said '("trel-video-mpv: the picture cannot be drawn in a GTK widget \
(no OpenGL picture): it is shown as images instead"))))
        (let ((ring (trel-video-mpv--player-display p)))
          (should (eq (trel-video-mpv--player-path p) 'ring))
          (should (eq (trel-video-mpv--display-overlay ring) (trel-video-mpv--display-overlay d))))
        (trel-video-mpv--display-update (trel-video-mpv--player-display p) p)
        (pkg-frames-at-least 3)))))

(provide 'trel-video-mpv-gtk-test)
;;; trel-video-mpv-gtk-test.el ends here
