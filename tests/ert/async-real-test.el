;;; async-real-test.el --- the background pipeline against the real libmpv  -*- lexical-binding: t; -*-
;; trel-test-labels: threads

;; libmpv plays a generated 30 fps source; its own threads announce the frames, the worker
;; writes the ring, and Lisp takes.  Waits poll for conditions with generous time-outs.

(require 'async-helpers)

(defconst async-real-source "av://lavfi:testsrc2=size=320x240:rate=30")

(defun async-real-player ()
  "A new player on the real libmpv, silent."
  (let ((p (trel-video-mpv--native-create '(("ao" . "null")))))
    (should p)
    p))

(defun async-real-play (player)
  (trel-video-mpv--native-command player (list "loadfile" async-real-source)))

(defun async-real-take (player &optional seconds)
  "Wait for the next take of PLAYER: (SLOT PATH COUNT), or nil after SECONDS (default 20)."
  (trel-test-wait-until (lambda () (trel-video-mpv--native-async-take player)) seconds))

(defun async-real-taken-size (player)
  "Take the next file and answer its (WIDTH HEIGHT), read at once: a taken file is not
rewritten before two more takes."
  (let ((taken (async-real-take player)))
    (should taken)
    (seq-take (async-test-tiff (nth 1 taken)) 2)))

(ert-deftest async-real-ring-fills-with-whole-tiffs ()
  "The ring fills with whole TIFF files of the requested size, which libtiff reads too."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((p (async-real-player))
          (prefix (concat dir "clip"))
          (last 0))
      (should (eq t (trel-video-mpv--native-async-start p prefix 160 120)))
      (async-real-play p)
      (should (trel-test-wait-until
               (lambda ()
                 (let ((taken (trel-video-mpv--native-async-take p)))
                   (when taken
                     (should (> (nth 2 taken) last))
                     (setq last (nth 2 taken))
                     (should (equal (nth 1 taken) (format "%s-%d.tif" prefix (car taken))))
                     (should (equal (seq-take (async-test-tiff (nth 1 taken)) 2) '(160 120)))))
                 (cl-every #'file-exists-p (async-test-ring-files prefix)))
               60))
      (let* ((taken (async-real-take p))
             (file (nth 1 taken)))
        (should taken)
        ;; A real picture, not one flat colour.
        (with-temp-buffer
          (set-buffer-multibyte nil)
          (insert-file-contents-literally file)
          (should (> (length (delete-dups (append (buffer-substring 129 (point-max)) nil))) 16)))
        (when (executable-find "tiffinfo")
          (with-temp-buffer
            (should (= 0 (async-test-plain-processes
                          (call-process "tiffinfo" nil t nil file))))
            (let ((info (buffer-string)))
              (should (string-match-p "Image Width: 160 Image Length: 120" info))
              (should (string-match-p "Samples/Pixel: 3" info))
              (should (string-match-p "Photometric Interpretation: RGB" info))))))
      (trel-video-mpv--native-destroy p)
      (should (async-test-no-ring-files prefix)))))

(ert-deftest async-real-resize-while-paused ()
  "async-resize changes the size of the next file even while the video is paused, and the
size already in force still makes a new file."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((p (async-real-player))
          (prefix (concat dir "clip")))
      (should (trel-video-mpv--native-async-start p prefix 160 120))
      (async-real-play p)
      (should (equal (async-real-taken-size p) '(160 120)))
      (trel-video-mpv--native-set-property p "pause" t)
      (should (trel-test-wait-until
               (lambda () (eq t (trel-video-mpv--native-get-property p "pause" 'flag)))))
      ;; Frames already on their way may still come; the first at the new size is what counts.
      (should (trel-video-mpv--native-async-resize p 96 64))
      (should (trel-test-wait-until
               (lambda () (equal (async-real-taken-size p) '(96 64)))))
      (while (trel-video-mpv--native-async-take p)) ; nothing new may follow while paused
      (should (trel-video-mpv--native-async-resize p 96 64))
      (should (equal (async-real-taken-size p) '(96 64)))
      (should-not (trel-video-mpv--native-async-resize p 96 0))
      (should-not (trel-video-mpv--native-async-resize p 8193 64))
      (trel-video-mpv--native-destroy p)
      (should (async-test-no-ring-files prefix)))))

(defun async-real-rate (player seconds)
  "Files per second that PLAYER's worker finishes over about SECONDS, from take counts."
  (let* ((first (async-real-take player))
         (t0 (float-time))
         (count (nth 2 first))
         (end (+ t0 seconds)))
    (should first)
    (while (< (float-time) end)
      (let ((taken (trel-video-mpv--native-async-take player)))
        (when taken (setq count (nth 2 taken))))
      (sleep-for 0.01))
    (let ((taken (trel-video-mpv--native-async-take player)))
      (when taken (setq count (nth 2 taken))))
    (/ (- count (nth 2 first)) (- (float-time) t0))))

(ert-deftest async-real-pacing-at-10-fps ()
  "Paced at 10 frames per second, a 30 fps source gives about 10 files a second."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((paced (async-real-player))
          (free (async-real-player)))
      (should (trel-video-mpv--native-async-start paced (concat dir "paced") 64 48 10))
      (should (trel-video-mpv--native-async-start free (concat dir "free") 64 48))
      (async-real-play paced)
      (async-real-play free)
      (let ((paced-rate (async-real-rate paced 3.0))
            (free-rate (async-real-rate free 3.0)))
        (message "files per second: paced at 10: %.1f, unpaced: %.1f" paced-rate free-rate)
        ;; Pacing never lets more through than the rate, with a margin for the measuring
        ;; window; a loaded machine may give fewer.
        (should (< paced-rate 12.5))
        (should (> paced-rate 4.0))
        ;; When the machine keeps up with the source, pacing is what holds the rate down.
        (when (> free-rate 24)
          (should (> paced-rate 7.5))))
      (trel-video-mpv--native-destroy paced)
      (trel-video-mpv--native-destroy free))))

(ert-deftest async-real-destroy-stops-the-worker ()
  "Destroy, while 1080p frames are being written, stops the worker and deletes all twelve
files."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((p (async-real-player))
          (prefix (concat dir "big")))
      (should (trel-video-mpv--native-async-start p prefix 1920 1080))
      (async-real-play p)
      (should (trel-test-wait-until
               (lambda ()
                 (trel-video-mpv--native-async-take p)
                 (cl-every #'file-exists-p (async-test-ring-files prefix)))
               120))
      (trel-video-mpv--native-destroy p)
      (should (async-test-no-ring-files prefix))
      (should-not (trel-video-mpv--native-async-take p)))))

(defun async-real-start-and-forget (prefix)
  "Start a pipeline writing at PREFIX on a player that nothing keeps.
No `should' sees the player: ERT keeps the arguments of every `should' form until the test
ends."
  (let ((p (trel-video-mpv--native-create '(("ao" . "null")))))
    (unless (and p (trel-video-mpv--native-async-start p prefix 320 240))
      (error "No pipeline"))
    (async-real-play p)
    (setq p nil)
    (should (trel-test-wait-until
             (lambda () (cl-every #'file-exists-p (async-test-ring-files prefix)))
             60))
    nil))

(ert-deftest async-real-collection-stops-the-worker ()
  "A player collected without destroy stops its worker and deletes all twelve files."
  (trel-test-use-real)
  (async-test-with-dir dir
    (let ((prefix (concat dir "gc")))
      (async-test-deep 100 (lambda () (async-real-start-and-forget prefix)))
      (should (trel-test-wait-until
               (lambda () (garbage-collect) (async-test-no-ring-files prefix))
               60)))))

(provide 'async-real-test)
;;; async-real-test.el ends here
