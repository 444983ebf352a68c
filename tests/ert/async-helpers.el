;;; async-helpers.el --- helpers of the background pipeline suites  -*- lexical-binding: t; -*-

(require 'trel-helpers)

(defun async-test-tiff (file)
  "Read FILE as a ring file: (WIDTH HEIGHT R G B) of a whole TIFF, else nil.
R G B is the first pixel.  A file still being written, or of a length that does not match its
header, answers nil."
  (when (file-regular-p file)
    (with-temp-buffer
      (set-buffer-multibyte nil)
      (insert-file-contents-literally file)
      (let ((b (buffer-string)))
        (when (and (>= (length b) 131) (string-prefix-p "II*\0" b))
          (let* ((u32 (lambda (at)
                        (logior (aref b at) (ash (aref b (+ at 1)) 8)
                                (ash (aref b (+ at 2)) 16) (ash (aref b (+ at 3)) 24))))
                 (w (funcall u32 18))
                 (h (funcall u32 30)))
            (when (= (length b) (+ 128 (* w h 3)))
              (list w h (aref b 128) (aref b 129) (aref b 130)))))))))

(defun async-test-ring-files (prefix)
  "The twelve ring file names of PREFIX."
  (mapcar (lambda (k) (format "%s-%d.tif" prefix k)) (number-sequence 0 11)))

(defun async-test-no-ring-files (prefix)
  "Non-nil when none of the twelve ring files of PREFIX exists."
  (not (cl-some #'file-exists-p (async-test-ring-files prefix))))

(defmacro async-test-with-dir (var &rest body)
  "Run BODY with VAR bound to a new temporary directory, deleted afterwards."
  (declare (indent 1))
  `(let ((,var (file-name-as-directory (make-temp-file "trel-async-" t))))
     (unwind-protect (progn ,@body)
       (delete-directory ,var t))))

(defmacro async-test-plain-processes (&rest body)
  "Run BODY with subprocesses started without the sanitizer runtime that CTest preloads into
Emacs: some programs (the shell among them) crash with ThreadSanitizer's preloaded."
  `(let ((process-environment (cons "LD_PRELOAD" process-environment)))
     ,@body))

(defun async-test-deep (depth fn)
  "Call FN DEPTH Lisp calls further down the stack.
Emacs scans the C stack conservatively: a player made by FN deep down leaves no stale slot in
the frames that a later, shallower `garbage-collect' scans, so nothing but a real reference
keeps it alive."
  (if (> depth 0) (async-test-deep (1- depth) fn) (funcall fn)))

(provide 'async-helpers)
;;; async-helpers.el ends here
