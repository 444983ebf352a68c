;;; trel-video-mpv-sources.el --- What a video player plays: files, directories, playlists  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Turns what the user asks to play (a file, a directory, an M3U or PLS
;; playlist, a URL, or a list of them) into the entries a player loads,
;; one after the other.
;;
;; It uses trel-video-mpv-util only.

;;; Code:

(require 'seq)
(require 'url-util)
(require 'trel-video-mpv-util)

(defcustom trel-video-mpv-media-extensions
  '("3g2" "3gp" "asf" "avi" "divx" "f4v" "flv" "m2ts" "m2v" "m4v" "mjpeg" "mkv" "mov" "mp4"
    "mpeg" "mpg" "mts" "mxf" "nut" "ogm" "ogv" "rm" "rmvb" "ts" "vob" "webm" "wmv" "y4m"
    "aac" "ac3" "aif" "aiff" "alac" "amr" "ape" "au" "dts" "eac3" "flac" "m4a" "m4b" "mka"
    "mp2" "mp3" "mpc" "oga" "ogg" "opus" "ra" "spx" "tta" "wav" "weba" "wma" "wv")
  "Extensions of the files that playing a directory takes into its playlist.
They are compared without regard to case."
  :group 'trel-video-mpv
  :type '(repeat string))

(defun trel-video-mpv--media-file-p (file)
  "Return non-nil when FILE has one of `trel-video-mpv-media-extensions'."
  (let ((ext (file-name-extension file)))
    (and ext (member (downcase ext) (mapcar #'downcase trel-video-mpv-media-extensions)))))

(defun trel-video-mpv--playlist-file-p (file)
  "Return non-nil when FILE is an M3U or PLS playlist."
  (let ((ext (file-name-extension file)))
    (and ext (member (downcase ext) '("m3u" "m3u8" "pls")))))

(defun trel-video-mpv--directory-entries (dir)
  "Return the media files of DIR, in the order of their names."
  (sort (seq-filter (lambda (f) (and (file-regular-p f) (trel-video-mpv--media-file-p f)))
                    (directory-files dir t "\\`[^.]" t))
        #'string-version-lessp))

(defun trel-video-mpv--playlist-file-entries (file)
  "Return the entries of the M3U or PLS playlist FILE, as absolute names or URLs."
  (let ((dir (file-name-directory (expand-file-name file)))
        (entries nil))
    (with-temp-buffer
      (insert-file-contents file)
      (if (equal (downcase (file-name-extension file)) "pls")
          (progn
            (while (re-search-forward "^[ \t]*File\\([0-9]+\\)[ \t]*=[ \t]*\\(.*?\\)[ \t\r]*$" nil t)
              (push (cons (string-to-number (match-string 1)) (match-string 2)) entries))
            (setq entries (mapcar #'cdr (sort entries (lambda (a b) (< (car a) (car b)))))))
        (dolist (line (split-string (buffer-string) "[\r\n]+" t "[ \t\ufeff]+"))
          (unless (string-prefix-p "#" line)
            (push line entries)))
        (setq entries (nreverse entries))))
    (mapcar (lambda (e)
              (cond ((string-prefix-p "file:" e) (url-unhex-string (replace-regexp-in-string
                                                                    "\\`file:\\(//\\)?" "" e)))
                    ((trel-video-mpv--url-p e) e)
                    (t (expand-file-name e dir))))
            entries)))

(defun trel-video-mpv--expand-sources (sources)
  "Return the list of what SOURCES plays, one entry after the other.
SOURCES is a file, directory, playlist file or URL, or a list of them."
  (seq-mapcat
   (lambda (source)
     (cond ((trel-video-mpv--url-p source) (list source))
           ((file-remote-p source) (user-error "Remote files cannot be played: %s" source))
           ((file-directory-p source)
            (or (trel-video-mpv--directory-entries source)
                (user-error "No video or audio files in %s" source)))
           ((not (file-exists-p source)) (user-error "No such file: %s" source))
           ((trel-video-mpv--playlist-file-p source)
            (or (trel-video-mpv--playlist-file-entries source)
                (user-error "The playlist %s is empty" source)))
           (t (list (expand-file-name source)))))
   (if (stringp sources) (list sources) sources)))

(provide 'trel-video-mpv-sources)
;;; trel-video-mpv-sources.el ends here
