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

(provide 'trel-video-mpv-sources-test)
;;; trel-video-mpv-sources-test.el ends here
