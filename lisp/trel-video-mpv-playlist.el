;;; trel-video-mpv-playlist.el --- The playlist of a video player, as a list  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; P in a player buffer lists its playlist, the entry being played
;; marked with >: RET plays the entry at point, D removes it.  The list
;; follows the player through `trel-video-mpv-playlist-changed-functions'.
;;
;; It uses trel-video-mpv-util and trel-video-mpv-player, and sits on
;; top of the mode, trel-video-mpv.

;;; Code:

(require 'seq)
(require 'tabulated-list)
(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)
(require 'trel-video-mpv)

(defvar-local trel-video-mpv--playlist-player nil
  "The player buffer whose playlist this buffer shows.")

(defvar trel-video-mpv-playlist-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'trel-video-mpv-playlist-play)
    (define-key map [mouse-2] #'trel-video-mpv-playlist-mouse-play)
    (define-key map "D" #'trel-video-mpv-playlist-remove)
    map)
  "Keys of `trel-video-mpv-playlist-mode'.")

(define-derived-mode trel-video-mpv-playlist-mode tabulated-list-mode "Video playlist"
  "Major mode of the list of a player's playlist.
The entry being played is marked with >.

\\{trel-video-mpv-playlist-mode-map}"
  :group 'trel-video-mpv
  (setq tabulated-list-format [(" " 1 nil) ("#" 4 nil :right-align t) ("Title" 40 nil)
                               ("File" 0 nil)]
        tabulated-list-padding 1)
  (add-hook 'tabulated-list-revert-hook #'trel-video-mpv--playlist-entries nil t)
  (tabulated-list-init-header))

(defun trel-video-mpv--playlist-entries ()
  "Fill `tabulated-list-entries' from the playlist of this view's player."
  (let* ((buffer trel-video-mpv--playlist-player)
         (p (and (buffer-live-p buffer) (buffer-local-value 'trel-video-mpv--current buffer)))
         (entries (and p (trel-video-mpv--player-handle p) (trel-video-mpv--get p "playlist")))
         (i 0))
    (setq tabulated-list-entries
          (mapcar (lambda (e)
                    (let* ((file (or (cdr (assoc "filename" e)) ""))
                           (title (cdr (assoc "title" e)))
                           (row (list i (vector (if (cdr (assoc "current" e)) ">" " ")
                                                (number-to-string (1+ i))
                                                (if (stringp title)
                                                    title
                                                  (trel-video-mpv--source-title file))
                                                file))))
                      (setq i (1+ i))
                      row))
                  entries))))

;;;###autoload
(defun trel-video-mpv-playlist (&optional buffer)
  "Show the playlist of the player in BUFFER, by default the current one.
In the list, RET plays the entry at point."
  (interactive)
  (let* ((player (or buffer (trel-video-mpv--some-player-buffer)))
         (view (get-buffer-create
                (format "*Video playlist: %s*" (trel-video-mpv--buffer-title player)))))
    (with-current-buffer view
      (trel-video-mpv-playlist-mode)
      (setq trel-video-mpv--playlist-player player)
      (trel-video-mpv--playlist-entries)
      (tabulated-list-print)
      (goto-char (point-min))
      (let ((current (seq-position tabulated-list-entries ">"
                                   (lambda (e s) (equal (aref (cadr e) 0) s)))))
        (when current (forward-line current))))
    (pop-to-buffer view)
    view))

(defun trel-video-mpv--playlist-changed (buffer)
  "Bring the playlist views of the player in BUFFER up to date."
  (dolist (view (buffer-list))
    (when (eq (buffer-local-value 'trel-video-mpv--playlist-player view) buffer)
      (with-current-buffer view
        (let ((line (line-number-at-pos)))
          (trel-video-mpv--playlist-entries)
          (tabulated-list-print t)
          (goto-char (point-min))
          (forward-line (1- line)))))))

(defun trel-video-mpv-playlist-play ()
  "Play the playlist entry at point."
  (interactive)
  (let ((index (tabulated-list-get-id)))
    (unless index
      (user-error "No playlist entry on this line"))
    (with-current-buffer trel-video-mpv--playlist-player
      (trel-video-mpv--with-player p
        (trel-video-mpv--save-position p)
        (trel-video-mpv--run p "playlist-play-index" (number-to-string index))))))

(defun trel-video-mpv-playlist-mouse-play (event)
  "Play the playlist entry clicked in EVENT."
  (interactive "e")
  (mouse-set-point event)
  (trel-video-mpv-playlist-play))

(defun trel-video-mpv-playlist-remove ()
  "Remove the playlist entry at point from the playlist."
  (interactive)
  (let ((index (tabulated-list-get-id)))
    (unless index
      (user-error "No playlist entry on this line"))
    (with-current-buffer trel-video-mpv--playlist-player
      (trel-video-mpv--with-player p
        (trel-video-mpv--run p "playlist-remove" (number-to-string index))
        (trel-video-mpv--playlist-changed (current-buffer))))))

(add-hook 'trel-video-mpv-playlist-changed-functions #'trel-video-mpv--playlist-changed)

(provide 'trel-video-mpv-playlist)
;;; trel-video-mpv-playlist.el ends here
