;;; trel-video-mpv-image-test.el --- the picture as Emacs images of the ring  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-image-test-frames-reach-the-buffer ()
  "Both frame paths, and the ring in both its file types, put moving frames at the video's
size into the buffer's image."
  (trel-test-use-real)
  (pcase-dolist (`(,path ,ring-type) '((ring tiff) (ring pbm) (ppm nil)))
    (cl-letf ((trel-video-mpv-frame-path path)
              ((symbol-function 'trel-video-mpv--image-type) (lambda () ring-type)))
      (trel-test-with-player b pkg-source
        (pkg-frames-at-least 2)
        (let* ((img (pkg-image))
               (picture (lambda (s)
                          (if (eq path 'ring)
                              (with-temp-buffer
                                (set-buffer-multibyte nil)
                                (insert-file-contents-literally (plist-get s :file))
                                (buffer-string))
                            (plist-get s :data))))
               (first (funcall picture img)))
          (should (eql (plist-get img :scale) 1))
          (pcase path
            ('ring
             (should (eq (plist-get img :type) ring-type))
             (should (string-prefix-p (trel-video-mpv--ring-display-dir (trel-video-mpv--player-display trel-video-mpv--current))
                                      (plist-get img :file)))
             (should (string-suffix-p (if (eq ring-type 'pbm) ".ppm" ".tif")
                                      (plist-get img :file)))
             (when (eq ring-type 'pbm)
               (should (string-prefix-p pkg-ppm-header first)))
             (should (= (length first) (pkg-ring-bytes))))
            ('ppm
             (should (eq (plist-get img :type) 'pbm))
             (should (string-prefix-p pkg-ppm-header first))
             (should (= (length first) (+ (length pkg-ppm-header) (* 320 240 3))))))
          ;; The picture moves: a later frame holds other pixels.
          (should (trel-test-wait-until
                   (lambda () (not (equal first (funcall picture (pkg-image))))))))))))

;;;; The ring's directory

(defun pkg-dead-pid ()
  "Return the number of a process that has just ended."
  (let ((proc (make-process :name "pkg-dead" :command '("true") :noquery t)))
    (while (process-live-p proc) (accept-process-output proc 0.05))
    (process-id proc)))

(ert-deftest trel-video-mpv-image-test-directories-left-behind-go ()
  "A player's ring removes the ring directories that ended Emacs sessions left in its base:
only directories of this user named after an Emacs that has ended (a process number reused
by a later process is not it), and in them only the ring's files.  A link, a directory with
something else in it, and a name that does not say its Emacs stay."
  (trel-test-use-real)
  (let* ((base (make-temp-file "pkg-rings-" t))
         (live (make-process :name "pkg-live" :command '("sleep" "60") :noquery t))
         (live-start (trel-video-mpv--process-start (process-id live)))
         (dead (pkg-dead-pid))
         (target (make-temp-file "pkg-link-target-" t))
         ;; (NAME FILES GONE-P): a directory made with FILES in it, and whether it goes.
         (cases `((,(format "trel-video-mpv-%d-1000-aaaaaa" dead) ("frame-0.tif" "frame-11.ppm") t)
                  (,(format "trel-video-mpv-%d-%d-bbbbbb" (process-id live) (- live-start 3600))
                   ("frame-1.tif") t)
                  (,(format "trel-video-mpv-%d-%d-cccccc" (process-id live) live-start)
                   ("frame-2.tif") nil)
                  (,(format "trel-video-mpv-%d-1000-dddddd" dead) ("frame-3.tif" "notes.txt") nil)
                  ("trel-video-mpv-eeeeee" ("frame-4.tif") nil))))
    (unwind-protect
        (progn
          (pcase-dolist (`(,name ,files ,_) cases)
            (make-directory (expand-file-name name base))
            (dolist (f files)
              (write-region "x" nil (expand-file-name f (expand-file-name name base)))))
          (write-region "x" nil (expand-file-name "frame-5.tif" target))
          (make-symbolic-link target (expand-file-name (format "trel-video-mpv-%d-1000-ffffff" dead)
                                                       base))
          (let ((trel-video-mpv-ring-directory base))
            (trel-test-with-player b pkg-source
              (pkg-frames-at-least 1)
              (let ((own (trel-video-mpv--ring-display-dir
                          (trel-video-mpv--player-display trel-video-mpv--current))))
                (should (equal (file-name-directory own) (file-name-as-directory base)))
                (should (string-match-p (format "\\`trel-video-mpv-%d-[0-9]+-" (emacs-pid))
                                        (file-name-nondirectory own))))))
          (pcase-dolist (`(,name ,files ,gone) cases)
            (ert-info (name :prefix "directory: ")
              (let ((dir (expand-file-name name base)))
                (should (eq gone (not (file-exists-p dir))))
                (unless gone
                  (should (equal (sort (directory-files dir nil "\\`[^.]") #'string<)
                                 (sort (seq-remove (lambda (f) (and (string-prefix-p "frame-" f)
                                                                    (string-suffix-p "-dddddd" name)))
                                                   (copy-sequence files))
                                       #'string<)))))))
          (should (file-symlink-p (expand-file-name (format "trel-video-mpv-%d-1000-ffffff" dead) base)))
          (should (file-exists-p (expand-file-name "frame-5.tif" target))))
      (delete-process live)
      (delete-directory base t)
      (delete-directory target t))))

(ert-deftest trel-video-mpv-image-test-unusable-ring-directories-said-once ()
  "A ring directory that cannot be made in, or has no room for the frames, is said once in
the echo area and the next place is used; with no place at all the frames are rendered in
memory, which is said once too.  Either way the video plays."
  (trel-test-use-real)
  (let* ((file (make-temp-file "pkg-not-a-directory-"))
         (bad (expand-file-name "rings" file)))
    (unwind-protect
        (progn
          ;; Not a directory: what the user set cannot be written to.
          (let* ((trel-video-mpv-ring-directory bad)
                 (trel-video-mpv--ring-bases-told nil)
                 (log (pkg-messages
                       (trel-test-with-player b pkg-source
                         (pkg-frames-at-least 15)
                         (should (eq 'ring (trel-video-mpv--display-path
                                            (trel-video-mpv--player-display trel-video-mpv--current))))
                         (should-not (string-prefix-p file (trel-video-mpv--ring-display-dir
                                                            (trel-video-mpv--player-display
                                                             trel-video-mpv--current)))))
                       (trel-test-with-player b pkg-source
                         (pkg-frames-at-least 2)))))
            (should (= 1 (seq-count (lambda (m) (string-match-p "frames cannot go to" m)) log)))
            (should (seq-find (lambda (m) (string-match-p (regexp-quote (abbreviate-file-name bad)) m))
                              log)))
          ;; Full: no place has room for the frames.
          (let* ((trel-video-mpv--ring-bases-told nil)
                 (trel-video-mpv--ring-memory-told nil)
                 (log (pkg-messages
                       (cl-letf (((symbol-function 'file-system-info)
                                  (lambda (_) (list 1000000000 0 0))))
                         (trel-test-with-player b pkg-source
                           (pkg-frames-at-least 15)
                           (should (eq 'ppm (trel-video-mpv--display-path
                                             (trel-video-mpv--player-display trel-video-mpv--current)))))))))
            (should (= (length (trel-video-mpv--ring-bases))
                       (seq-count (lambda (m) (string-match-p "has 0 MB free, the frames take" m)) log)))
            (should (= 1 (seq-count (lambda (m) (string-match-p "rendered in memory" m)) log)))))
      (delete-file file))))

(provide 'trel-video-mpv-image-test)
;;; trel-video-mpv-image-test.el ends here
