;;; trel-video-mpv-display.el --- The ways a video's picture reaches the screen  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The interface between a player and the way its picture reaches the
;; screen (a display path): libmpv drawing into a window of its own laid
;; over the buffer's window, or Emacs images of the frames.  A display is
;; a record that includes `trel-video-mpv--display', with the fields its
;; path needs of its own, and methods of the generic functions below.
;;
;; The player (trel-video-mpv-player) calls `trel-video-mpv--display-options'
;; when it makes its libmpv player, `trel-video-mpv--display-start' once it
;; exists, `trel-video-mpv--display-update' after its events and frames,
;; `trel-video-mpv--display-show-state' when what stands for the picture
;; may have changed, `trel-video-mpv--display-forget' when a file starts,
;; `trel-video-mpv--display-clock-p' to know how often to look at itself,
;; and `trel-video-mpv--display-release' when it is gone.
;;
;; trel-video-mpv-picture implements the part every path shares (which
;; window shows the picture, its size, the texts that stand for it); it
;; calls a path's `trel-video-mpv--display-draw',
;; `trel-video-mpv--display-hide' and `trel-video-mpv--display-clear'.
;; A path registers itself with `trel-video-mpv--register-display-path'.
;;
;; It uses nothing of the package.

;;; Code:

(require 'cl-lib)

(defcustom trel-video-mpv-smallest-picture 24
  "Pixels below which a picture drawn by libmpv is not shown.
When the picture fitted in its window is narrower or lower than this,
its window is too small to hold a picture worth showing, on the paths
where libmpv draws the picture itself (a child frame, a GTK widget):
nothing is shown, and libmpv draws nowhere to be seen."
  :group 'trel-video-mpv
  :type 'natnum)

(cl-defstruct (trel-video-mpv--display (:constructor nil) (:copier nil))
  "What every display path keeps: where the picture is and what stands for it."
  path              ; the path's name, such as `window' or `ring'
  overlay           ; the buffer's overlay that holds the picture or its text
  window-overlays   ; ((WINDOW . OVERLAY) ...) of the other windows that show the buffer
  box               ; (W . H) of the window area the picture is centred in
  placed            ; what the picture was placed for last, see `trel-video-mpv--placement-key'
  showing           ; non-nil once the picture is on the screen rather than a text
  stale             ; replaced images still in Emacs's image cache
  (frames 0))       ; frames put on the screen so far

(defun trel-video-mpv--picture-box (edges size)
  "Return (X Y W H), a picture of SIZE centred in the body of EDGES, or nil.
EDGES are those of `window-inside-pixel-edges'; SIZE is (W . H),
which the body holds.  Nil when a side would be shorter than
`trel-video-mpv-smallest-picture': the body is too small for a picture
worth showing."
  (pcase-let* ((`(,left ,top ,right ,bottom) edges)
               ;; Never wider nor taller than the body, whatever SIZE was fitted to.
               (w (min (car size) (- right left)))
               (h (min (cdr size) (- bottom top))))
    (when (and (>= w trel-video-mpv-smallest-picture) (>= h trel-video-mpv-smallest-picture))
      (list (+ left (/ (- right left w) 2)) (+ top (/ (- bottom top h) 2)) w h))))

(defvar trel-video-mpv--display-paths nil
  "The display paths, best first: a list of (NAME USABLE-P MAKE).
USABLE-P, called with no argument, says whether the path can show a
picture in the selected frame; MAKE returns a new display of the path.")

(defun trel-video-mpv--register-display-path (name usable-p make &optional before)
  "Make NAME a display path, with USABLE-P and MAKE.
See `trel-video-mpv--display-paths' for these two functions.
It goes before the path BEFORE in the order of preference, else last."
  (let* ((entry (list name usable-p make))
         (paths (assq-delete-all name (copy-sequence trel-video-mpv--display-paths)))
         (at (and before (cl-position before paths :key #'car))))
    (setq trel-video-mpv--display-paths
          (if at
              (append (cl-subseq paths 0 at) (list entry) (nthcdr at paths))
            (append paths (list entry))))))

;;;; What the player calls

(cl-defgeneric trel-video-mpv--display-options (_display)
  "Return the libmpv options, (NAME . VALUE) pairs, of a player shown by DISPLAY."
  nil)

(cl-defgeneric trel-video-mpv--display-start (_display _player)
  "Set DISPLAY up for PLAYER, whose libmpv player has just been made."
  nil)

(cl-defgeneric trel-video-mpv--display-update (display player)
  "Show the newest picture of PLAYER through DISPLAY where its buffer is seen.")

(cl-defgeneric trel-video-mpv--display-show-state (display player)
  "Show through DISPLAY the text that stands for PLAYER's picture, if any.")

(cl-defgeneric trel-video-mpv--display-forget (display player)
  "Take PLAYER's picture off DISPLAY, for a new file or one without video.")

(cl-defgeneric trel-video-mpv--display-clock-p (_display _player)
  "Return non-nil when PLAYER, playing, must be looked at by the clock.
A path that shows no frame of its own, or none at the moment, still
has a position to show."
  t)

(cl-defgeneric trel-video-mpv--display-release (display player)
  "Undo all that DISPLAY did for PLAYER, which is gone.")

;;;; What each path does

(cl-defgeneric trel-video-mpv--display-draw (display player window size)
  "Show PLAYER's newest picture in WINDOW, at SIZE, through DISPLAY.
SIZE is (W . H), the largest the video fits in WINDOW's body, or nil
when it is not known yet or WINDOW cannot show images.")

(cl-defgeneric trel-video-mpv--display-hide (display player)
  "Nobody sees PLAYER's picture: have DISPLAY draw nothing until drawn again.")

(cl-defgeneric trel-video-mpv--display-clear (_display _player)
  "PLAYER has no picture to show (no video, or its file failed)."
  nil)

(provide 'trel-video-mpv-display)
;;; trel-video-mpv-display.el ends here
