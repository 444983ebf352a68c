;;; trel-video-mpv-playlist-test.el --- the playlist view  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)

(ert-deftest trel-video-mpv-playlist-test-playlist-keys-and-view ()
  "A directory plays as a playlist: > and < move in it, the header line shows N/M, the
append command adds to it, and RET in the playlist view plays the entry at point."
  (trel-test-use-real)
  (let ((dir (pkg-file "list/")))
    (make-directory dir t)
    (dolist (f '("one.mkv" "two.mkv"))
      (copy-file (pkg-file "chapters.mkv") (expand-file-name f dir) t))
    (pkg-write "list/readme.txt" "not a video")
    (trel-test-with-player b dir
      (pkg-loaded)
      (should (= (trel-video-mpv-get "playlist-count" 'int) 2))
      (should (string-match-p "  1/2 " (trel-video-mpv--header-line)))
      (pkg-key ">")
      (pkg-prop "path" 'string (lambda (v) (string-match-p "two\\.mkv\\'" v)))
      (pkg-wait (lambda () (string-match-p "  2/2 " (trel-video-mpv--header-line))))
      (pkg-key "<")
      (pkg-prop "playlist-pos" 'int (lambda (v) (eql v 0)))
      (trel-video-mpv-append (pkg-file "tracks.mkv"))
      (should (= (trel-video-mpv-get "playlist-count" 'int) 3))
      (let ((view (trel-video-mpv-playlist b)))
        (unwind-protect
            (with-current-buffer view
              (should (equal (mapcar (lambda (e) (aref (cadr e) 2)) tabulated-list-entries)
                             '("one.mkv" "two.mkv" "tracks.mkv")))
              (goto-char (point-min))
              (forward-line 2)
              (pkg-key "RET")
              (with-current-buffer b
                (pkg-prop "playlist-pos" 'int (lambda (v) (eql v 2)))
                (pkg-wait
                 (lambda () (string-match-p "  3/3 " (trel-video-mpv--header-line)))))
              ;; The view follows the player: the entry playing is marked.
              (pkg-wait
               (lambda () (equal (aref (cadr (nth 2 tabulated-list-entries)) 0) ">"))))
          (kill-buffer view))))))

(provide 'trel-video-mpv-playlist-test)
;;; trel-video-mpv-playlist-test.el ends here
