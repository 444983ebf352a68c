;;; module-test.el --- the module surface, before libmpv is loaded  -*- lexical-binding: t; -*-

(require 'trel-helpers)
(require 'help)

(defconst module-test-names
  '("available-p" "version" "create" "register-ovix" "create-ovix" "destroy" "command"
    "set-property" "get-property" "poll-events" "frame-ready-p" "render-ppm" "render-tiff"
    "render-tiff-file" "async-start" "async-resize" "async-take" "render-canvas" "render-raw"))

(ert-deftest module-test-render-canvas-before-any-load ()
  (trel-test-load-module)
  (should-not (trel-video-mpv--native-render-canvas 1 "two" 'three nil))
  (should-not (trel-video-mpv--native-render-canvas nil nil nil nil)))

(ert-deftest module-test-defines-its-primitives ()
  (trel-test-load-module)
  (dolist (n module-test-names)
    (let ((sym (intern (concat "trel-video-mpv--native-" n))))
      (should (fboundp sym)))))

(defconst module-test-signatures
  '(("available-p" &optional path) ("version") ("create" &optional options)
    ("register-ovix" api) ("create-ovix" &optional options) ("destroy" player)
    ("command" player args) ("set-property" player name value)
    ("get-property" player name &optional type) ("poll-events" player)
    ("frame-ready-p" player) ("render-ppm" player w h) ("render-tiff" player w h)
    ("render-tiff-file" player path w h) ("async-start" player prefix w h &optional fps)
    ("async-resize" player w h) ("async-take" player) ("render-canvas" player canvas w h)
    ("render-raw" player w h format) ("notify" player process &optional observe)
    ("async-hold" player hold) ("async-format" player format)
    ("async-private" player) ("exit-from-signal")
    ("gtk-place" player window-id x y width height &optional renderer) ("gtk-hide" player) ("gtk-release" player)
    ("gtk-stats" player))
  "Each primitive's name and the arguments its documentation names.")

(ert-deftest module-test-primitives-document-themselves ()
  "C-h f shows a text and the argument names for every primitive, the extra ones too."
  (trel-test-load-module)
  (let ((defined 0))
    (mapatoms (lambda (sym)
                (when (and (fboundp sym)
                           (string-prefix-p "trel-video-mpv--native-" (symbol-name sym)))
                  (setq defined (1+ defined))
                  (should (assoc (substring (symbol-name sym) (length "trel-video-mpv--native-"))
                                 module-test-signatures)))))
    (should (= defined (length module-test-signatures))))
  (dolist (row module-test-signatures)
    (let* ((sym (intern (concat "trel-video-mpv--native-" (car row))))
           (doc (documentation sym 'raw))
           (arity (func-arity sym))
           (args (cdr row)))
      (ert-info ((car row) :prefix "primitive: ")
        (should (stringp doc))
        (should (string-match "\\`\\(?:.\\|\n\\)+\n\n(fn[ )]" doc))
        (should (string-suffix-p ")" doc))
        (should (equal (help-function-arglist sym t) args))
        ;; The documented arguments are those Emacs lets through.
        (should (equal (car arity) (or (cl-position '&optional args) (length args))))
        (should (equal (cdr arity) (length (remq '&optional args))))
        ;; The text before the signature line is what C-h f shows.
        (let ((split (help-split-fundoc doc sym)))
          (should (> (length (cdr split)) 0))
          (should (equal (car split)
                         (format "%s" (cons sym (mapcar (lambda (a)
                                                          (if (eq a '&optional) a
                                                            (intern (upcase (symbol-name a)))))
                                                        args))))))))))

(ert-deftest module-test-arity-refused-by-emacs ()
  (trel-test-load-module)
  (should-error (trel-video-mpv--native-render-canvas 1 2 3) :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-render-canvas 1 2 3 4 5)
                :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-version 1) :type 'wrong-number-of-arguments)
  (should-error (trel-video-mpv--native-available-p 1 2) :type 'wrong-number-of-arguments))

(provide 'module-test)
;;; module-test.el ends here
