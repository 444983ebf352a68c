;;; frames-bench.el --- the frame primitives end to end, beside libmpv's render alone  -*- lexical-binding: t; -*-

;; Usage: emacs -Q --batch -l frames-bench.el MODULE TIMING-MPV RENDER-PROGRAM [FRAMES [ROUNDS]]
;;
;; A generated 1080p source plays as fast as it decodes (untimed, null audio that does not pace
;; playback). For each size, ROUNDS rounds run in turn: libmpv's render alone (RENDER-PROGRAM,
;; trel_bench_mpv_render, a C++ program calling the render API directly), then each primitive on
;; a fresh player, FRAMES new frames each, each rendered as soon as frame-ready-p says it is
;; there. Taking the rounds in turn spreads a busy moment of the machine over all of them.
;;
;; The module loads libmpv through TIMING-MPV, the real libmpv with a stopwatch on its render
;; call. So each primitive call splits, in this process and on the same frame, into libmpv's
;; render, Emacs's garbage collection (funcall may collect on entry, once the previous frame's
;; string has filled gc-cons-threshold, which keeps its default) and the rest: the module's own
;; time (the conversion pass, the copy into the Lisp string, the call itself).

(require 'cl-lib)

(defconst frames-bench-source "av://lavfi:testsrc2=size=1920x1080:rate=30")
(defconst frames-bench-options
  '(("untimed" . "yes") ("ao" . "null") ("ao-null-untimed" . "yes") ("hwdec" . "no")))
(defconst frames-bench-sizes '((640 360) (1920 1080)))
(defconst frames-bench-warmup 10)
(defconst frames-bench-file
  (make-temp-name (expand-file-name "trel-bench-" temporary-file-directory))
  "The file render-tiff-file rewrites, removed at the end.")

(defconst frames-bench-primitives
  `(("render-raw rgb" . ,(lambda (p w h) (trel-video-mpv--native-render-raw p w h 'rgb)))
    ("render-raw gray" . ,(lambda (p w h) (trel-video-mpv--native-render-raw p w h 'gray)))
    ("render-ppm" . ,(lambda (p w h) (trel-video-mpv--native-render-ppm p w h)))
    ("render-tiff" . ,(lambda (p w h) (trel-video-mpv--native-render-tiff p w h)))
    ;; No string for Lisp, so nothing to collect: the path that spares the garbage collector.
    ;; Its time includes writing the file; it is shown, not held to the target.
    ("render-tiff-file" . ,(lambda (p w h)
                             (trel-video-mpv--native-render-tiff-file
                              p frames-bench-file w h)))))

(defun frames-bench-median (values)
  (let ((v (sort (copy-sequence values) #'<)))
    (nth (/ (length v) 2) v)))

(defun frames-bench-render-alone (program w h frames)
  "One run of libmpv's render alone at W x H: (MEDIAN-MS . FPS)."
  (with-temp-buffer
    (unless (eql 0 (call-process program nil t nil (number-to-string w) (number-to-string h)
                                 (number-to-string frames) frames-bench-source))
      (error "%s failed: %s" program (buffer-string)))
    (goto-char (point-min))
    (unless (re-search-forward "median_ms=\\([0-9.]+\\) .* fps=\\([0-9.]+\\)" nil t)
      (error "%s: unexpected output: %s" program (buffer-string)))
    (cons (string-to-number (match-string 1)) (string-to-number (match-string 2)))))

(defun frames-bench-run (call w h frames)
  "One run of CALL (a function of player, width, height) on FRAMES frames at W x H.
A plist of per-call lists :call (without GC), :render and :own, in ms, and
:fps, :gcs and :gc-ms (collections and their time, per frame)."
  (let ((p (trel-video-mpv--native-create frames-bench-options))
        (calls nil) (renders nil) (owns nil) (seen 0) gcs0 gc-time0 start
        (deadline (+ (float-time) 300)))
    (unless p (error "no player"))
    (trel-video-mpv--native-command p (list "loadfile" frames-bench-source))
    (unwind-protect
        (progn
          (while (and (< (length calls) frames) (< (float-time) deadline))
            (if (not (trel-video-mpv--native-frame-ready-p p))
                (sleep-for 0.0002)
              (timing-mpv-take)
              (let* ((gc0 gc-elapsed)
                     (t0 (float-time))
                     (result (funcall call p w h))
                     (t1 (float-time))
                     (gc (* 1000 (- gc-elapsed gc0)))
                     (render (cdr (timing-mpv-take)))
                     (call-ms (- (* 1000 (- t1 t0)) gc)))
                (unless result (error "the primitive answered nil"))
                (setq seen (1+ seen))
                (cond ((< seen frames-bench-warmup))
                      ((= seen frames-bench-warmup)
                       (setq gcs0 gcs-done gc-time0 gc-elapsed start t1))
                      (t (push call-ms calls)
                         (push render renders)
                         (push (- call-ms render) owns))))))
          (let ((n (length calls)))
            (list :call calls :render renders :own owns
                  :fps (/ n (- (float-time) start))
                  :gcs (/ (- gcs-done gcs0) (float n))
                  :gc-ms (/ (* 1000 (- gc-elapsed gc-time0)) n))))
      (trel-video-mpv--native-destroy p))))

(let* ((module (pop command-line-args-left))
       (timing (pop command-line-args-left))
       (program (pop command-line-args-left))
       (frames (string-to-number (or (pop command-line-args-left) "100")))
       (rounds (string-to-number (or (pop command-line-args-left) "3")))
       (met t))
  (module-load timing)
  (module-load module)
  (unless (trel-video-mpv--native-available-p timing) (error "libmpv not found"))
  (message "source %s; per size %d rounds of %d frames after %d to warm up; gc-cons-threshold %d"
           frames-bench-source rounds frames frames-bench-warmup gc-cons-threshold)
  (dolist (size frames-bench-sizes)
    (let ((w (car size)) (h (cadr size))
          (alone-ms nil) (alone-fps nil)
          (runs (mapcar (lambda (prim) (list (car prim))) frames-bench-primitives)))
      (dotimes (_ rounds)
        (let ((a (frames-bench-render-alone program w h frames)))
          (push (car a) alone-ms)
          (push (cdr a) alone-fps))
        (dolist (prim frames-bench-primitives)
          (push (frames-bench-run (cdr prim) w h frames) (cdr (assoc (car prim) runs)))))
      (let ((alone-median (frames-bench-median alone-ms))
            (alone-rate (frames-bench-median alone-fps)))
        (message "\n%dx%d (medians; ms per frame)" w h)
        (message "  %-16s %6s %6s %8s %8s %8s %8s %7s %7s"
                 "" "fps" "/alone" "call" "render" "module" "/render" "GCs" "GC ms")
        (message "  %-16s %6.1f %6s %8.2f %8.2f %8s %8s %7s %7s" "libmpv alone"
                 alone-rate "" alone-median alone-median "" "" "" "")
        (dolist (prim frames-bench-primitives)
          (let* ((rs (cdr (assoc (car prim) runs)))
                 (pool (lambda (key) (apply #'append (mapcar (lambda (r) (plist-get r key)) rs))))
                 (mean (lambda (key) (/ (apply #'+ (mapcar (lambda (r) (plist-get r key)) rs))
                                        (float (length rs)))))
                 (fps (frames-bench-median (mapcar (lambda (r) (plist-get r :fps)) rs)))
                 (render (frames-bench-median (funcall pool :render)))
                 (own (frames-bench-median (funcall pool :own)))
                 (ratio (/ own render)))
            (when (and (= w 1920) (> ratio 0.15) (not (equal (car prim) "render-tiff-file")))
              (setq met nil))
            (message "  %-16s %6.1f %6.2f %8.2f %8.2f %8.2f %7.0f%% %7.2f %7.2f" (car prim)
                     fps (/ fps alone-rate) (frames-bench-median (funcall pool :call)) render own
                     (* 100 ratio) (funcall mean :gcs) (funcall mean :gc-ms)))))))
  (when (file-exists-p frames-bench-file) (delete-file frames-bench-file))
  (message "\ntarget at 1920x1080 (module's own time <= 15%% of libmpv's render): %s"
           (if met "met" "NOT met")))

;;; frames-bench.el ends here
