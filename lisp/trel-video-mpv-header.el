;;; trel-video-mpv-header.el --- The header line of a video player  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The header line of a player buffer: what the player does, the title,
;; the chapter, a progress bar (a click on it seeks), the position and
;; duration, the playlist entry, the loops, the speed and the volume, in
;; fields of fixed width, so that the bar does not move when, say, the
;; sound is muted.
;;
;; It uses trel-video-mpv-util and trel-video-mpv-player.

;;; Code:

(require 'trel-video-mpv-util)
(require 'trel-video-mpv-player)

(defface trel-video-mpv-title '((t :inherit bold))
  "Face of the title in the header line."
  :group 'trel-video-mpv)

(defface trel-video-mpv-progress-played '((t :inherit highlight))
  "Face of the played part of the progress bar."
  :group 'trel-video-mpv)

(defface trel-video-mpv-progress-remaining '((t :inherit shadow))
  "Face of the remaining part of the progress bar."
  :group 'trel-video-mpv)

(defface trel-video-mpv-chapter '((t :inherit italic))
  "Face of the chapter title in the header line."
  :group 'trel-video-mpv)

(defvar trel-video-mpv-progress-map
  (let ((map (make-sparse-keymap)))
    (define-key map [header-line mouse-1] #'trel-video-mpv-mouse-seek)
    (define-key map [header-line down-mouse-1] #'ignore)
    map)
  "Keys of the header line's progress bar.")

(defun trel-video-mpv--progress-bar (fraction width)
  "Return a progress bar WIDTH characters wide that is FRACTION full.
Clicking it seeks to the point clicked."
  (let ((done (min width (max 0 (round (* width (or fraction 0)))))))
    (propertize (concat (propertize (make-string done ?=) 'face 'trel-video-mpv-progress-played)
                        (propertize (make-string (- width done) ?-)
                                    'face 'trel-video-mpv-progress-remaining))
                'trel-video-mpv-bar t
                'local-map trel-video-mpv-progress-map
                'pointer 'hand
                'help-echo "mouse-1: seek to this point")))

(defun trel-video-mpv--bar-fraction (string index)
  "Return the place of INDEX in the progress bar of STRING, from 0 to 1, or nil."
  (when (and string (< index (length string))
             (get-text-property index 'trel-video-mpv-bar string))
    (let ((start (or (previous-single-property-change (1+ index) 'trel-video-mpv-bar string) 0))
          (end (or (next-single-property-change index 'trel-video-mpv-bar string)
                   (length string))))
      (/ (+ 0.5 (- index start)) (max 1 (- end start))))))

(defun trel-video-mpv-mouse-seek (event)
  "Seek to the point of the progress bar clicked in EVENT."
  (interactive "e")
  (let* ((posn (event-start event))
         (string (posn-string posn))
         (fraction (and string (trel-video-mpv--bar-fraction (car string) (cdr string)))))
    (when fraction
      (trel-video-mpv--with-event-buffer event
        (trel-video-mpv--with-player p
          (trel-video-mpv--run p "seek" (number-to-string (* 100.0 fraction))
                               "absolute-percent"))))))

(defconst trel-video-mpv--state-names
  '("Closed" "Failed" "Cut off" "Ended" "Stopped" "Loading" "Paused" "Playing")
  "The words of the header line for what a player does.")

(defun trel-video-mpv--state-name (p)
  "Return a word for what player P is doing."
  (let ((s (trel-video-mpv--st p)))
    (cond ((null (trel-video-mpv--player-handle p)) "Closed")
          ((trel-video-mpv--state-failed s) "Failed")
          ((and (trel-video-mpv--state-ended-early s)
                (or (trel-video-mpv--state-eof s) (trel-video-mpv--state-idle s)))
           "Cut off")
          ((trel-video-mpv--state-eof s) "Ended")
          ((trel-video-mpv--state-idle s)
           (if (trel-video-mpv--state-eof-reported s) "Ended" "Stopped"))
          ((null (trel-video-mpv--state-position s)) "Loading")
          ((trel-video-mpv--state-paused s) "Paused")
          (t "Playing"))))

(defun trel-video-mpv--header-right (p pos duration)
  "Return the right part of player P's header line, at POS of DURATION."
  (let* ((s (trel-video-mpv--st p))
         (volume (trel-video-mpv--state-volume s))
         (entry (trel-video-mpv--playlist-position p))
         (ab (trel-video-mpv--ab-loop-state p)))
    (concat
     " "
     (trel-video-mpv--pad (trel-video-mpv--time pos)
                          (max 5 (string-width (trel-video-mpv--time duration))) t)
     (if duration (concat " / " (trel-video-mpv--time duration)) "")
     (if entry
         (format "  %s/%d" (trel-video-mpv--pad (number-to-string (car entry))
                                                (length (number-to-string (cdr entry))) t)
                 (cdr entry))
       "")
     " "
     (trel-video-mpv--pad (cond ((null ab) "") ((cdr ab) "A-B") (t "A-")) 3)
     " "
     (if (trel-video-mpv--looping-p p) "loop" "    ")
     " "
     (trel-video-mpv--pad (format "%.2fx" (trel-video-mpv--state-speed s)) 5 t)
     " "
     (trel-video-mpv--pad (cond ((trel-video-mpv--state-muted s) "mute")
                                (volume (format "%d%%" (round volume)))
                                (t ""))
                          4 t)
     " ")))

(defun trel-video-mpv--header-line ()
  "Return the header line of the current player buffer.
Its fields keep their widths while a file plays, so that the progress
bar does not move when, say, the sound is muted."
  ;; The header line reads % as the start of a construct such as %b.
  (string-replace "%" "%%" (trel-video-mpv--header-text)))

(defun trel-video-mpv--header-text ()
  "Return the text of the current player buffer's header line."
  (let ((p trel-video-mpv--current))
    (if (null p)
        ""
      (let* ((s (trel-video-mpv--st p))
             (width (max 20 (window-body-width)))
             (pos (trel-video-mpv--state-position s))
             (duration (trel-video-mpv--known-duration p))
             (left (concat " " (trel-video-mpv--pad
                                (trel-video-mpv--state-name p)
                                (apply #'max (mapcar #'string-width
                                                     trel-video-mpv--state-names)))
                           "  "))
             (right (trel-video-mpv--header-right p pos duration))
             (room (- width (string-width left) (string-width right)))
             (chapter-width (min (trel-video-mpv--state-chapter-width s) (max 0 (/ room 3))))
             (title-width (min (string-width (trel-video-mpv--state-title s))
                               (max 8 (/ room 3))))
             (title (truncate-string-to-width (trel-video-mpv--state-title s)
                                              title-width nil nil "..."))
             (bar (- room title-width 2 (if (> chapter-width 0) (+ 2 chapter-width) 0))))
        (concat left
                (propertize title 'face 'trel-video-mpv-title)
                (if (> chapter-width 0)
                    (concat "  " (propertize (trel-video-mpv--pad
                                              (truncate-string-to-width
                                               (or (trel-video-mpv--chapter-title p) "")
                                               chapter-width nil nil "...")
                                              chapter-width)
                                             'face 'trel-video-mpv-chapter))
                  "")
                (cond ((< bar 5) "")
                      ;; Without a known duration there is no end to show progress towards.
                      ((null duration) (make-string (+ 2 bar) ?\s))
                      (t (concat "  " (trel-video-mpv--progress-bar (and pos (/ pos duration))
                                                                    bar))))
                right)))))

(provide 'trel-video-mpv-header)
;;; trel-video-mpv-header.el ends here
