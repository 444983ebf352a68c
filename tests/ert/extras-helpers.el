;;; extras-helpers.el --- fixtures of the transcript and picture suites  -*- lexical-binding: t; -*-

;; The fixtures are made by ffmpeg when a suite starts, in a directory of their own.

(require 'package-helpers)

(defvar extras-dir (make-temp-file "trel-extras-" t)
  "Where the fixtures of this Emacs are made.")
(add-hook 'kill-emacs-hook (lambda () (delete-directory extras-dir t)))

(defun extras-file (name)
  "Return the fixture NAME."
  (expand-file-name name extras-dir))

(defun extras-write (name text)
  "Write TEXT to the fixture NAME, in UTF-8; return its file name."
  (let ((file (extras-file name))
        (coding-system-for-write 'utf-8-unix))
    (write-region text nil file nil 'silent)
    file))

(defun extras-ffmpeg (&rest args)
  "Run ffmpeg with ARGS in the fixture directory; fail the test if it fails."
  (let ((default-directory (file-name-as-directory extras-dir)))
    (with-temp-buffer
      (unless (eql 0 (apply #'call-process "ffmpeg" nil t nil
                            "-nostdin" "-v" "error" "-y" args))
        (error "ffmpeg %S failed: %s" args (buffer-string))))))

(defun extras-video (name seconds &rest args)
  "Make the video NAME of SECONDS of testsrc2 at 320x240, 25 fps; return its file.
ARGS go before the output: further inputs, maps and codecs."
  (let ((file (extras-file name)))
    (unless (file-exists-p file)
      (apply #'extras-ffmpeg "-f" "lavfi" "-i"
             (format "testsrc2=size=320x240:rate=25:duration=%s" seconds)
             (append args (list file))))
    file))

(defmacro extras-with-player (buffer source options &rest body)
  "Play SOURCE silently with further OPTIONS in BUFFER, run BODY in it, then kill it."
  (declare (indent 3))
  `(let* ((trel-video-mpv-options (append '(("ao" . "null")) ,options trel-video-mpv-options))
          (,buffer (trel-video-mpv-play ,source)))
     (unwind-protect
         (with-current-buffer ,buffer ,@body)
       (when (buffer-live-p ,buffer)
         (kill-buffer ,buffer)))))

(defun extras-wait-property (name type pred &optional seconds)
  "Wait until PRED holds for property NAME of the current player read as TYPE; return it."
  (let (value)
    (should (trel-test-wait-until
             (lambda () (funcall pred (setq value (trel-video-mpv-get name type))))
             seconds))
    value))

(defun extras-near (a b &optional tolerance)
  "Return non-nil when A and B are numbers less than TOLERANCE (default 0.05) apart."
  (and (numberp a) (numberp b) (< (abs (- a b)) (or tolerance 0.05))))

(defun extras-click (window pos)
  "Return a mouse-1 click event at POS in WINDOW."
  (list 'mouse-1 (list window pos '(0 . 0) 0)))

(provide 'extras-helpers)
;;; extras-helpers.el ends here
