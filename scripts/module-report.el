;;; module-report.el --- load the module, play a video, report on it  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l module-report.el MODULE [SOURCE]

(let* ((module (pop command-line-args-left))
       (source (or (pop command-line-args-left)
                   "av://lavfi:testsrc2=size=320x240:rate=30:duration=2")))
  (module-load module)
  (unless (trel-video-mpv--native-available-p)
    (message "libmpv was not found: install libmpv2 (Debian) or set TREL_VIDEO_MPV_LIBRARY")
    (kill-emacs 1))
  (let ((v (trel-video-mpv--native-version)))
    (message "libmpv found: client API version %d.%d" (ash v -16) (logand v #xffff)))
  (let ((player (trel-video-mpv--native-create '(("ao" . "null") ("keep-open" . "no"))))
        (deadline (+ (float-time) 30))
        (duration nil)
        (done nil))
    (trel-video-mpv--native-command player (list "loadfile" source))
    (while (and (not done) (< (float-time) deadline))
      ;; A generated stream has no container to state its length: libmpv estimates it as the
      ;; stream plays, so the last estimate before the end is the one to report.
      (setq duration (or (trel-video-mpv--native-get-property player "duration" 'float)
                         duration))
      (dolist (event (trel-video-mpv--native-poll-events player))
        (message "event: %S" event)
        (pcase (plist-get event :event)
          ('file-loaded
           (message "video: %sx%s"
                    (trel-video-mpv--native-get-property player "width" 'int)
                    (trel-video-mpv--native-get-property player "height" 'int)))
          ('playback-restart
           (let ((frame (trel-video-mpv--native-render-ppm player 160 120)))
             (message "frame: %s bytes of PPM at 160x120" (and frame (length frame)))))
          ('end-file (setq done t))))
      (sleep-for 0.02))
    (trel-video-mpv--native-destroy player)
    (when duration (message "duration: %.2f s" duration))
    (message (if done "played to the end" "gave up waiting"))
    (kill-emacs (if done 0 1))))
