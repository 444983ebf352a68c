;;; playlist-read.el --- reading long playlists, against reading their text  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l bench/playlist-read.el [ENTRIES [ROUNDS]]
;; Writes an M3U playlist of ENTRIES entries (default 100,000, each after an #EXTINF line) and
;; a PLS one of the same entries, byte-compiles the package's sources file into a temporary
;; directory, and times `trel-video-mpv--expand-sources' on each, taking turns with the
;; reference: inserting the same file and splitting it into lines (the least any reader does).
;; Prints the medians over ROUNDS (default 5) and their ratio.

(require 'bytecomp)
(require 'cl-lib)

(let* ((entries (string-to-number (or (pop command-line-args-left) "100000")))
       (rounds (string-to-number (or (pop command-line-args-left) "5")))
       (root (file-name-directory (directory-file-name (file-name-directory load-file-name))))
       (work (make-temp-file "playlist-read-" t))
       (m3u (expand-file-name "long.m3u" work))
       (pls (expand-file-name "long.pls" work)))
  (unwind-protect
      (progn
        (dolist (f '("trel-video-mpv-util.el" "trel-video-mpv-sources.el"))
          (copy-file (expand-file-name (concat "lisp/" f) root) (file-name-as-directory work)))
        (add-to-list 'load-path work)
        (let ((byte-compile-dest-file-function (lambda (f) (concat f "c"))))
          (dolist (f '("trel-video-mpv-util.el" "trel-video-mpv-sources.el"))
            (byte-compile-file (expand-file-name f work))))
        (add-to-list 'load-path work)
        (require 'trel-video-mpv-sources)
        (with-temp-file m3u
          (insert "#EXTM3U\n")
          (dotimes (i entries)
            (insert (format "#EXTINF:%d,Entry %d\nvideos/clip-%06d.mkv\n" i i i))))
        (with-temp-file pls
          (insert "[playlist]\n")
          (dotimes (i entries)
            (insert (format "File%d=videos/clip-%06d.mkv\nTitle%d=Entry %d\n" (1+ i) i (1+ i) i)))
          (insert (format "NumberOfEntries=%d\n" entries)))
        (cl-flet ((median (xs) (nth (/ (length xs) 2) (sort xs #'<)))
                  (time (f) (garbage-collect)
                        (let ((t0 (float-time))) (funcall f) (- (float-time) t0))))
          (dolist (file (list m3u pls))
            (let (reader reference)
              (dotimes (_ rounds)
                (push (time (lambda ()
                              (with-temp-buffer
                                (insert-file-contents file)
                                (split-string (buffer-string) "\n"))))
                      reference)
                (push (time (lambda ()
                              (let ((inhibit-message t))
                                (unless (= (length (trel-video-mpv--expand-sources file)) entries)
                                  (error "Wrong number of entries")))))
                      reader))
              (message "%s, %d entries: package %.3f s, reference (insert and split) %.3f s, ratio %.1f"
                       (file-name-extension file) entries (median reader) (median reference)
                       (/ (median reader) (max 1e-6 (median reference))))))))
    (delete-directory work t)))

;;; playlist-read.el ends here
