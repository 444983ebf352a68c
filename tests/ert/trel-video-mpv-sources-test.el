;;; trel-video-mpv-sources-test.el --- files, directories and playlists turned into what a player plays  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

;;;; Playlists

(ert-deftest trel-video-mpv-sources-test-directory-and-playlist-files ()
  "A directory gives its media files in name order and nothing else; M3U and PLS files
give their entries, relative ones taken from the playlist's directory."
  (let ((dir (pkg-file "dir/")))
    (dolist (f '("clip10.mkv" "clip2.MP4" "song.flac" "notes.txt" "clip2.srt" "cover.png"
                 ".hidden.mkv" "list.m3u"))
      (pkg-write (concat "dir/" f) ""))
    (make-directory (expand-file-name "sub.mkv" dir) t)
    (should (equal (mapcar #'file-name-nondirectory (trel-video-mpv--expand-sources dir))
                   '("clip2.MP4" "clip10.mkv" "song.flac")))
    (dolist (c `(("a.m3u" "#EXTM3U\n#EXTINF:12,First\nclip2.MP4\r\n\n/abs/b.mkv\nhttp://h/x.mp4\n"
                  (,(expand-file-name "clip2.MP4" dir) "/abs/b.mkv" "http://h/x.mp4"))
                 ("b.pls" ,(concat "[playlist]\nFile2=two.mkv\nTitle2=Two\nFile1=/abs/one.mkv\n"
                                   "NumberOfEntries=2\n")
                  ("/abs/one.mkv" ,(expand-file-name "two.mkv" dir)))
                 ("c.m3u8" "file:///abs/with%20space.mkv\n" ("/abs/with space.mkv"))))
      (ert-info ((car c) :prefix "playlist: ")
        (let ((file (pkg-write (concat "dir/" (nth 0 c)) (nth 1 c))))
          (should (equal (trel-video-mpv--expand-sources file) (nth 2 c))))))
    (should-error (trel-video-mpv--expand-sources (pkg-file "dir/sub.mkv"))
                  :type 'user-error)))

(ert-deftest trel-video-mpv-sources-test-links-in-their-own-directory ()
  "A link counts as what it leads to, also to a file of its own directory, which is then
being listed; links that lead nowhere, or round in a loop, are missing."
  (let ((dir (file-name-as-directory (pkg-file "links/"))))
    (pkg-write "links/clip.mkv" "")
    (make-directory (expand-file-name "sub" dir) t)
    (pcase-dolist (`(,name . ,target) '(("link.mkv" . "clip.mkv") ("dir-link" . "sub")
                                        ("nowhere.mkv" . "gone.mkv")
                                        ("loop-a.mkv" . "loop-b.mkv")
                                        ("loop-b.mkv" . "loop-a.mkv")))
      (make-symbolic-link target (expand-file-name name dir) t))
    (pcase-dolist (`(,name . ,kind) '(("link.mkv" . regular) ("dir-link" . directory)
                                      ("nowhere.mkv" . missing) ("loop-a.mkv" . missing)))
      (ert-info (name :prefix "link: ")
        ;; Each directory listed once, as while a playlist is read, and each file looked at.
        (let ((trel-video-mpv--kinds (make-hash-table :test 'equal)))
          (should (eq (trel-video-mpv--file-kind (expand-file-name name dir)) kind)))
        (should (eq (trel-video-mpv--file-kind (expand-file-name name dir)) kind))))
    (should (equal (mapcar #'file-name-nondirectory (trel-video-mpv--expand-sources dir))
                   '("clip.mkv" "link.mkv")))
    (should (equal (trel-video-mpv--expand-sources (expand-file-name "link.mkv" dir))
                   (list (expand-file-name "link.mkv" dir))))))

;;;; Entries that did not come from the user's own hands

(defun sources-test-expand (source)
  "Expand SOURCE; return (ENTRIES . MESSAGES) with the messages it showed."
  (let (entries)
    (let ((messages (pkg-messages (setq entries (trel-video-mpv--expand-sources source)))))
      (cons entries messages))))

(ert-deftest trel-video-mpv-sources-test-hostile-playlist-entries ()
  "A playlist's entries play only as local files or network URLs, as mpv plays a playlist's:
each refused entry is named with the reason and the others play; local names are passed
absolute, and a name that looks like a protocol without `://' is a file of the playlist's
directory."
  (let* ((dir (file-name-as-directory (pkg-file "hostile/")))
         (fifo (expand-file-name "fifo.mkv" dir)))
    (make-directory dir t)
    (should (eql 0 (call-process "mkfifo" nil nil nil fifo)))
    (should (eql 0 (call-process "mkfifo" nil nil nil (expand-file-name "fifo.m3u" dir))))
    (pcase-dolist (`(,line ,expected ,why)
                   `(("fdclose://5" nil "fdclose:// is not a network protocol")
                     ("FD://0" nil "fd:// is not a network protocol")
                     ("av://lavfi:testsrc2" nil "av:// is not a network protocol")
                     ("edl://a.mkv,0,1" nil "edl:// is not a network protocol")
                     ("memory://abc" nil "memory:// is not a network protocol")
                     ("lavfi:testsrc2" (,(expand-file-name "lavfi:testsrc2" dir)) nil)
                     ("subfile,,x.mkv" (,(expand-file-name "subfile,,x.mkv" dir)) nil)
                     ("-" (,(expand-file-name "-" dir)) nil)
                     ("http://h/a.mp4" ("http://h/a.mp4") nil)
                     ("HTTPS://h/b.mp4" ("HTTPS://h/b.mp4") nil)
                     ("ytdl://abc" ("ytdl://abc") nil)
                     ("file:///abs/x%20y.mkv" ("/abs/x y.mkv") nil)
                     ("file://localhost/abs/y.mkv" ("/abs/y.mkv") nil)
                     ("file:rel.mkv" (,(expand-file-name "rel.mkv" dir)) nil)
                     ("file://otherhost/z.mkv" nil "a file of another host")
                     ("a\0b.mkv" nil "NUL byte")
                     ;; libmpv opens what it plays on a thread of its own.
                     ("fifo.mkv" (,fifo) nil)
                     ("fifo.m3u" nil "a playlist that is not a regular file")))
      (ert-info (line :prefix "entry: ")
        (let* ((list (pkg-write "hostile/list.m3u" (concat line "\nhttp://h/after.mp4\n")))
               (result (sources-test-expand list)))
          (should (equal (car result) (append expected '("http://h/after.mp4"))))
          (if why
              (should (cl-some (lambda (m) (and (string-match-p "\\`Not played: " m)
                                                (string-match-p (regexp-quote why) m)))
                               (cdr result)))
            (should-not (cdr result))))))))

(ert-deftest trel-video-mpv-sources-test-playlists-naming-playlists ()
  "A playlist named by a playlist gives its own entries; one that names itself, or two that
name each other, are refused with the reason, and the entries around them play."
  (pkg-write "nest/inner.m3u" "c.mkv\n")
  (pkg-write "nest/self.m3u" "a.mkv\nself.m3u\nb.mkv\n")
  (pkg-write "nest/ping.m3u" "ping.mkv\npong.m3u\n")
  (pkg-write "nest/pong.m3u" "pong.mkv\nping.m3u\n")
  (pkg-write "nest/outer.pls" "[playlist]\nFile1=inner.m3u\nFile2=\nFile3=d.mkv\n")
  (let ((dir (file-name-as-directory (pkg-file "nest/"))))
    (pcase-dolist (`(,name ,entries ,refused)
                   '(("outer.pls" ("c.mkv" "d.mkv") nil)
                     ("self.m3u" ("a.mkv" "b.mkv") "the playlist names itself")
                     ("ping.m3u" ("ping.mkv" "pong.mkv") "the playlist names itself")))
      (ert-info (name :prefix "playlist: ")
        (let ((result (sources-test-expand (expand-file-name name dir))))
          (should (equal (car result) (mapcar (lambda (e) (expand-file-name e dir)) entries)))
          (if refused
              (should (cl-some (lambda (m) (string-match-p refused m)) (cdr result)))
            (should-not (cdr result))))))))

(ert-deftest trel-video-mpv-sources-test-long-playlists ()
  "A playlist of 100,000 lines gives its 100,000 entries (it is read line by line, once)."
  (let ((file (pkg-file "long.m3u")))
    (with-temp-file file
      (dotimes (i 100000)
        (insert (format "#EXTINF:1,Entry %d\nclip%d.mkv\n" i i))))
    (let ((entries (trel-video-mpv--expand-sources file)))
      (should (= (length entries) 100000))
      (should (equal (car entries) (pkg-file "clip0.mkv")))
      (should (equal (car (last entries)) (pkg-file "clip99999.mkv"))))))

(ert-deftest trel-video-mpv-sources-test-what-the-user-names ()
  "What the user names plays as it is, a FIFO included, but for a playlist that is not a
regular file, which Emacs would wait on for ever to read it, and a name holding a NUL byte."
  (let ((fifo (pkg-file "user-fifo.mkv"))
        (fifo-list (pkg-file "user-fifo.m3u")))
    (should (eql 0 (call-process "mkfifo" nil nil nil fifo)))
    (should (eql 0 (call-process "mkfifo" nil nil nil fifo-list)))
    (should (equal (trel-video-mpv--expand-sources "fd://0") '("fd://0")))
    (should (equal (trel-video-mpv--expand-sources "av://lavfi:testsrc2")
                   '("av://lavfi:testsrc2")))
    (should (equal (trel-video-mpv--expand-sources fifo) (list fifo)))
    (should-error (trel-video-mpv--expand-sources fifo-list) :type 'user-error)
    (should-error (trel-video-mpv--expand-sources "a\0b.mkv") :type 'user-error)))

(ert-deftest trel-video-mpv-sources-test-loading-beside-fifos ()
  "libmpv loads no file by itself beside a video whose directory holds a FIFO named as
subtitles, audio or a picture, nor takes up a position from a note that is not a regular
file; a directory without such a FIFO is loaded as usual."
  (let* ((dir (file-name-as-directory (pkg-file "fifos/")))
         (video (pkg-write "fifos/u.mkv" ""))
         (plain (pkg-write "plain/v.mkv" ""))
         (trel-video-mpv-resume t)
         (note (trel-video-mpv--resume-file plain))
         (cache (make-hash-table :test 'equal)))
    (should (eql 0 (call-process "mkfifo" nil nil nil (expand-file-name "u-notes.vtt" dir))))
    (should (equal (trel-video-mpv--loadfile-command video "replace" cache)
                   (list "loadfile" video "replace" "autoload-files=no")))
    (should (equal (trel-video-mpv--loadfile-command plain "append" cache)
                   (list "loadfile" plain "append")))
    (make-directory (file-name-directory note) t)
    (should (eql 0 (call-process "mkfifo" nil nil nil note)))
    (unwind-protect
        (should (equal (trel-video-mpv--loadfile-command plain "append" cache)
                       (list "loadfile" plain "append" "resume-playback=no")))
      (delete-file note))))

(ert-deftest trel-video-mpv-sources-test-playing-beside-a-fifo ()
  "A video beside a FIFO named as its subtitles plays: libmpv's core never waits on it.
Run in a child Emacs with a time limit, so that a hang fails the test."
  (trel-test-use-real)
  (let* ((dir (file-name-as-directory (pkg-file "fifo-play/")))
         (video (expand-file-name "u.mkv" dir)))
    (make-directory dir t)
    (copy-file (pkg-file "full.mkv") video t)
    (should (eql 0 (call-process "mkfifo" nil nil nil (expand-file-name "u.srt" dir))))
    (let ((trel-test-child-seconds 60))
      (trel-test-with-child child
          (list `(progn
                   (setq trel-video-mpv-module-file ,trel-test-module
                         trel-video-mpv-options '(("ao" . "null"))
                         trel-video-mpv-resume nil)
                   (add-to-list 'load-path ,(expand-file-name "lisp" trel-test-source-dir))
                   (require 'trel-video-mpv)
                   (with-current-buffer (trel-video-mpv-play ,video)
                     (let ((deadline (+ (float-time) 20)))
                       (while (and (< (float-time) deadline)
                                   (not (> (or (trel-video-mpv-get "time-pos" 'float) 0) 0.5)))
                         (sleep-for 0.05))
                       (princ (format "position %s\n" (trel-video-mpv-get "time-pos" 'float)))))))
        (should (eql (car child) 0))
        (should (string-match-p "^position [0-9.]+$" (nth 1 child)))))))

(provide 'trel-video-mpv-sources-test)
;;; trel-video-mpv-sources-test.el ends here
