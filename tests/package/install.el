;;; install.el --- install the package as a user would, then play its demo  -*- lexical-binding: t; -*-

;; Usage, with HOME a fresh home of the user's own:
;;   emacs -Q --batch -l install.el vc URL      package-vc-install from a clone of URL
;;   emacs -Q --batch -l install.el file FILE   package-install-file of the package tar FILE
;;   emacs -Q --batch -l install.el play        start as a user's Emacs does, build the module on
;;                                              demand, play the demo until it shows frames
;;   emacs -Q --batch -l install.el activate    start as a user's Emacs does with a package folder
;;                                              unpacked into package-user-dir (the Windows
;;                                              bundle): package.el takes it for installed, its
;;                                              commands are autoloaded, package-recompile (Emacs
;;                                              29 and later) compiles it, and the package looks
;;                                              for the Windows module beside itself
;; Installing prints what package.el prints and then the buffers a user would be shown (the
;; compilation log and the warnings); the caller judges that text. Playing fails unless the module
;; was built under HOME and frames reached the player's screen.

(require 'package)

(defvar trel-video-mpv-build-without-asking)
(defvar trel-video-mpv-options)
(declare-function package-vc-install "package-vc" (package &optional rev backend name))
(declare-function trel-video-mpv-demo "trel-video-mpv" ())
(declare-function trel-video-mpv-frames-shown "trel-video-mpv" (&optional buffer))
(declare-function trel-video-mpv--find-module "trel-video-mpv" ())

(defun install-show-buffers ()
  "Print the buffers in which Emacs tells an interactive user about an install."
  (dolist (name '("*Compile-Log*" "*Warnings*"))
    (when (get-buffer name)
      (message "---- %s ----\n%s" name
               (with-current-buffer name (buffer-string))))))

(let ((command (pop command-line-args-left))
      (home (file-name-as-directory (expand-file-name "~"))))
  ;; Nothing comes from a package archive: the package depends on Emacs alone.
  (setq package-archives nil)
  (pcase command
    ("vc"
     (let ((url (pop command-line-args-left)))
       (message "install: package-vc-install from %s into %s" url package-user-dir)
       (package-vc-install `(trel-video-mpv :url ,url :lisp-dir "lisp"))
       (install-show-buffers)))
    ("file"
     (let ((file (pop command-line-args-left)))
       (message "install: package-install-file %s into %s" file package-user-dir)
       (package-initialize)
       (package-install-file file)
       (install-show-buffers)))
    ("play"
     ;; As the Emacs of a user who has installed it starts: the package's autoloads, no more.
     (package-initialize)
     (setq trel-video-mpv-build-without-asking t)
     (let ((started (float-time)))
       (require 'trel-video-mpv)
       (unless (fboundp 'trel-video-mpv--native-version)
         (install-show-buffers)
         (error "The module was not loaded"))
       (let ((module (trel-video-mpv--find-module)))
         (message "play: module %s, found or built in %.1f s" module (- (float-time) started))
         (unless (file-in-directory-p module home)
           (error "The module %s is not under the user's home %s" module home))))
     (let* ((trel-video-mpv-options '(("ao" . "null")))
            (buffer (trel-video-mpv-demo))
            (deadline (+ (float-time) 60)))
       (while (and (< (trel-video-mpv-frames-shown buffer) 10) (< (float-time) deadline))
         (sleep-for 0.05))
       (let ((shown (trel-video-mpv-frames-shown buffer)))
         (message "play: the demo showed %d frames" shown)
         (kill-buffer buffer)
         (kill-emacs (if (>= shown 10) 0 1)))))
    ("activate"
     (package-initialize)
     (let ((desc (cadr (assq 'trel-video-mpv package-alist))))
       (unless desc
         (error "package.el does not take %s for a package" package-user-dir))
       (message "activate: trel-video-mpv %s in %s"
                (package-version-join (package-desc-version desc)) (package-desc-dir desc))
       (unless (autoloadp (symbol-function 'trel-video-mpv-demo))
         (error "trel-video-mpv-demo is not autoloaded"))
       (when (fboundp 'package-recompile)
         (package-recompile 'trel-video-mpv)
         (install-show-buffers))
       (require 'trel-video-mpv)
       (let* ((module-file-suffix ".dll")
              (module (trel-video-mpv--find-module))
              (beside (expand-file-name "trel-video-mpv.dll" (package-desc-dir desc))))
         (message "activate: with Windows's module suffix, the package loads %s" module)
         (unless (equal module beside)
           (error "The package would not load %s" beside)))))
    (_ (error "Unknown command %S" command))))

;;; install.el ends here
