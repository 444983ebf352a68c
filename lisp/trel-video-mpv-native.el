;;; trel-video-mpv-native.el --- The one owner of the trel-video-mpv module  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The only file of the package that talks to the dynamic module: it finds
;; the module, builds it with CMake on demand, loads it, and wraps its
;; primitives (every trel-video-mpv--native-* call of the package is here).
;; Every libmpv player it makes is closed when Emacs exits, whoever made
;; it: Emacs runs no finalizer then.  Emacs also exits from its handler of
;; SIGTERM, SIGHUP and SIGINT, running `kill-emacs-hook' wherever the
;; signal stopped it (in a garbage collection, inside Xlib or libmpv):
;; then the module only drops the ring files, and nothing else is done.
;;
;; It uses trel-video-mpv-util only.

;;; Code:

(require 'seq)
(require 'trel-video-mpv-util)

(declare-function trel-video-mpv--native-available-p "ext:trel-video-mpv" (&optional path))
(declare-function trel-video-mpv--native-version "ext:trel-video-mpv" ())
(declare-function trel-video-mpv--native-create "ext:trel-video-mpv" (&optional options))
(declare-function trel-video-mpv--native-destroy "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-command "ext:trel-video-mpv" (player args))
(declare-function trel-video-mpv--native-set-property "ext:trel-video-mpv"
                  (player name value))
(declare-function trel-video-mpv--native-get-property "ext:trel-video-mpv"
                  (player name &optional type))
(declare-function trel-video-mpv--native-poll-events "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-frame-ready-p "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-render-ppm "ext:trel-video-mpv"
                  (player width height))
(declare-function trel-video-mpv--native-render-tiff "ext:trel-video-mpv"
                  (player width height))
(declare-function trel-video-mpv--native-async-start "ext:trel-video-mpv"
                  (player prefix width height &optional fps))
(declare-function trel-video-mpv--native-async-resize "ext:trel-video-mpv"
                  (player width height))
(declare-function trel-video-mpv--native-async-take "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-async-hold "ext:trel-video-mpv" (player hold))
(declare-function trel-video-mpv--native-async-format "ext:trel-video-mpv" (player format))
(declare-function trel-video-mpv--native-notify "ext:trel-video-mpv"
                  (player process &optional observe))
(declare-function trel-video-mpv--native-async-private "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-exit-from-signal "ext:trel-video-mpv" ())
(declare-function trel-video-mpv--native-gtk-place "ext:trel-video-mpv"
                  (player window-id x y width height &optional renderer))
(declare-function trel-video-mpv--native-gtk-hide "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-gtk-release "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-gtk-stats "ext:trel-video-mpv" (player))

;;;; Options

(defcustom trel-video-mpv-module-file nil
  "The module file to load, or nil to look for it.
When nil, the module is looked for next to this package and in
`trel-video-mpv-build-directory'."
  :group 'trel-video-mpv
  :type '(choice (const :tag "Look for it" nil) file))

(defcustom trel-video-mpv-build-directory nil
  "Where CMake builds the module, or nil for \"build\" in the source tree.
A relative name is taken relative to the source tree, the directory
that holds this package's CMakeLists.txt."
  :group 'trel-video-mpv
  :type '(choice (const :tag "build in the source tree" nil) directory))

(defcustom trel-video-mpv-build-without-asking nil
  "Non-nil means build a missing module without asking first."
  :group 'trel-video-mpv
  :type 'boolean)

(defcustom trel-video-mpv-cmake-program "cmake"
  "The CMake program that builds the module."
  :group 'trel-video-mpv
  :type 'string)

(defcustom trel-video-mpv-cmake-arguments '("-DCMAKE_BUILD_TYPE=Release" "-DTREL_TESTS=OFF")
  "Further arguments of the CMake configure step that builds the module."
  :group 'trel-video-mpv
  :type '(repeat string))

(defcustom trel-video-mpv-libmpv nil
  "The libmpv library to use: a file name or a path, or nil to look for it.
When nil the module looks in the environment variable
TREL_VIDEO_MPV_LIBRARY, in its own directory and in the usual places
of the system."
  :group 'trel-video-mpv
  :type '(choice (const :tag "Look for it" nil) string))

;;;; Finding, building and loading the module

(defconst trel-video-mpv--directory
  (file-name-directory (or load-file-name buffer-file-name default-directory))
  "The directory this package was loaded from.")

(defconst trel-video-mpv--build-buffer-name "*trel-video-mpv build*"
  "Name of the buffer that shows the module's build.")

(defvar trel-video-mpv--after-build nil
  "Functions to call once a running build has made and loaded the module.")

(defun trel-video-mpv--module-loaded-p ()
  "Return non-nil when the module is loaded."
  (fboundp 'trel-video-mpv--native-version))

(defun trel-video-mpv--module-name ()
  "Return the file name of the module on this system."
  (concat "trel-video-mpv" (or module-file-suffix ".so")))

(defun trel-video-mpv--source-directory ()
  "Return the source tree of the module, or nil when there is none."
  (seq-find (lambda (dir)
              (file-exists-p (expand-file-name "src/module/module.cpp" dir)))
            (list trel-video-mpv--directory
                  (file-name-directory (directory-file-name trel-video-mpv--directory)))))

(defun trel-video-mpv--build-directory (source)
  "Return the build directory for the source tree SOURCE."
  (file-name-as-directory (expand-file-name (or trel-video-mpv-build-directory "build") source)))

(defun trel-video-mpv--find-module ()
  "Return the module file to load, or nil when there is none."
  (if trel-video-mpv-module-file
      (and (file-exists-p trel-video-mpv-module-file)
           (expand-file-name trel-video-mpv-module-file))
    (let ((source (trel-video-mpv--source-directory))
          (name (trel-video-mpv--module-name)))
      (seq-find #'file-exists-p
                (delq nil (list (expand-file-name name trel-video-mpv--directory)
                                (and source (expand-file-name
                                             name (trel-video-mpv--build-directory source)))))))))

(defun trel-video-mpv--load-module (file)
  "Load the module FILE and return t."
  (unless module-file-suffix
    (user-error "This Emacs cannot load dynamic modules: it was built without them"))
  (module-load file)
  t)

(defun trel-video-mpv--build-commands (source build)
  "Return the commands that build the module of SOURCE in BUILD.
Each is a list of a program and its arguments."
  (list (append (list trel-video-mpv-cmake-program "-S" (expand-file-name source)
                      "-B" (expand-file-name build))
                trel-video-mpv-cmake-arguments)
        (list trel-video-mpv-cmake-program "--build" (expand-file-name build)
              "--target" "trel-video-mpv" "--config" "Release")))

(defun trel-video-mpv--build-environment ()
  "Return `process-environment' for a build, with its tools asked for plain output.
Make, Ninja and the compiler colour their output on a terminal, which
the build buffer is; their escape codes would show there as they are."
  (append '("TERM=dumb" "CLICOLOR=0" "CLICOLOR_FORCE" "CMAKE_COLOR_DIAGNOSTICS=OFF"
            "GCC_COLORS=")
          process-environment))

(defun trel-video-mpv--build-sources ()
  "Return the source tree and build directory as a cons, or signal an error."
  (let ((source (trel-video-mpv--source-directory)))
    (unless source
      (user-error "The trel-video-mpv module is missing and its sources are not next to \
this package: build it and set `trel-video-mpv-module-file'"))
    (unless (executable-find trel-video-mpv-cmake-program)
      (user-error "Building the trel-video-mpv module needs CMake and a C++ compiler: \
install them (Debian: sudo apt install cmake g++ libmpv-dev)"))
    (cons source (trel-video-mpv--build-directory source))))

;;;###autoload
(defun trel-video-mpv-build-module (&optional wait)
  "Build the trel-video-mpv module with CMake and load it.
The output goes to a compilation buffer.  With WAIT non-nil, or when
Emacs runs without a terminal, build before returning and return t
on success; otherwise return at once and load the module when the
build has finished."
  (interactive)
  (pcase-let* ((`(,source . ,build) (trel-video-mpv--build-sources))
               (commands (trel-video-mpv--build-commands source build)))
    (if (or wait noninteractive)
        (trel-video-mpv--build-now commands)
      (require 'compile)
      (let* ((command (mapconcat (lambda (c) (mapconcat #'shell-quote-argument c " "))
                                 commands " && "))
             (buffer (let ((default-directory source)
                           (process-environment (trel-video-mpv--build-environment)))
                       (compilation-start command nil
                                          (lambda (_) trel-video-mpv--build-buffer-name)))))
        (with-current-buffer buffer
          (add-hook 'compilation-finish-functions #'trel-video-mpv--build-finished nil t))
        (message "Building the trel-video-mpv module%s"
                 (if trel-video-mpv--after-build "; this goes on once it is loaded" ""))
        nil))))

(defun trel-video-mpv--build-now (commands)
  "Run the build COMMANDS one after the other, load the module, return t."
  (let ((buffer (get-buffer-create trel-video-mpv--build-buffer-name)))
    (with-current-buffer buffer (erase-buffer))
    (dolist (c commands)
      (with-current-buffer buffer
        (insert (mapconcat #'identity c " ") "\n"))
      (unless (eql 0 (let ((process-environment (trel-video-mpv--build-environment)))
                       (apply #'call-process (car c) nil buffer nil (cdr c))))
        (error "Building the trel-video-mpv module failed:\n%s"
               (with-current-buffer buffer (buffer-string)))))
    (trel-video-mpv--after-build)
    t))

(defun trel-video-mpv--build-finished (_buffer status)
  "Load the module after a build that ended with STATUS."
  (if (string-prefix-p "finished" status)
      (trel-video-mpv--after-build)
    (setq trel-video-mpv--after-build nil)
    (message "Building the trel-video-mpv module failed: see the buffer %s"
             trel-video-mpv--build-buffer-name)))

(defun trel-video-mpv--after-build ()
  "Load the module just built and run what waited for it."
  (let ((file (trel-video-mpv--find-module))
        (waiting (reverse trel-video-mpv--after-build)))
    (setq trel-video-mpv--after-build nil)
    (unless file
      (error "The build finished but left no %s" (trel-video-mpv--module-name)))
    (unless (trel-video-mpv--module-loaded-p)
      (trel-video-mpv--load-module file))
    (message "trel-video-mpv module loaded from %s" file)
    (mapc #'funcall waiting)))

(defun trel-video-mpv--ensure-module (&optional then)
  "Return t when the module is loaded, loading it if need be.
When it is missing, offer to build it.  A build that runs in the
background returns nil at once and calls THEN, when non-nil, once
the module has been loaded."
  (cond
   ((trel-video-mpv--module-loaded-p) t)
   ((trel-video-mpv--find-module)
    (trel-video-mpv--load-module (trel-video-mpv--find-module)))
   (trel-video-mpv-module-file
    (user-error "The module file %s does not exist: see `trel-video-mpv-module-file'"
                trel-video-mpv-module-file))
   ((get-buffer-process (get-buffer trel-video-mpv--build-buffer-name))
    (when then (push then trel-video-mpv--after-build))
    (message "The trel-video-mpv module is being built%s"
             (if then "; this goes on once it is loaded" ""))
    nil)
   ((progn (trel-video-mpv--build-sources)
           (or trel-video-mpv-build-without-asking
               (y-or-n-p "The trel-video-mpv module is not built yet.  Build it now? ")))
    (when then (push then trel-video-mpv--after-build))
    (trel-video-mpv-build-module))
   (t (user-error "The trel-video-mpv module is needed: M-x trel-video-mpv-build-module"))))

(defun trel-video-mpv--libmpv-hint ()
  "Return what to install so that libmpv can be found on this system."
  (pcase system-type
    ('windows-nt "put libmpv-2.dll next to the module (it comes with mpv's Windows \
builds and with the MSYS2 package mingw-w64-ucrt-x86_64-mpv)")
    ('darwin "install mpv (Homebrew: brew install mpv; MacPorts: port install mpv)")
    (_ "install libmpv (Debian and Ubuntu: sudo apt install libmpv2; Fedora: \
sudo dnf install mpv-libs; Arch: sudo pacman -S mpv)")))

(defun trel-video-mpv--ensure-libmpv ()
  "Signal an error that names what to install when libmpv cannot be found."
  (unless (trel-video-mpv--native-available-p trel-video-mpv-libmpv)
    (user-error "The libmpv library was not found: %s, or set `trel-video-mpv-libmpv' to its file%s"
                (trel-video-mpv--libmpv-hint)
                (if trel-video-mpv-libmpv
                    (format " (now %s)" trel-video-mpv-libmpv)
                  ""))))

(defun trel-video-mpv--require-native ()
  "Signal an error unless the module is loaded and has found libmpv."
  (unless (trel-video-mpv--module-loaded-p)
    (user-error "The trel-video-mpv module is not loaded: M-x trel-video-mpv-build-module"))
  (trel-video-mpv--ensure-libmpv))

;;;; Players of libmpv

(defvar trel-video-mpv--handles nil
  "Every libmpv player made through this file and not destroyed yet.")

(defun trel-video-mpv--check (result report what)
  "Return t unless RESULT, what a primitive answered, is an error pair.
For an error pair (CODE . MESSAGE) call REPORT (`error', `user-error'
or `message') with the text \"WHAT: MESSAGE\" and return nil."
  (if (consp result)
      (progn (funcall report "%s: %s" what (cdr result)) nil)
    t))

(defun trel-video-mpv--mpv-create (options)
  "Return a new libmpv player made with OPTIONS, (NAME . VALUE) pairs, or nil."
  (let ((handle (trel-video-mpv--native-create options)))
    (when handle
      (push handle trel-video-mpv--handles))
    handle))

(defun trel-video-mpv--mpv-destroy (handle)
  "Close the libmpv player HANDLE: its ring thread stops and its files go."
  (setq trel-video-mpv--handles (delq handle trel-video-mpv--handles))
  (trel-video-mpv--native-destroy handle))

(defun trel-video-mpv--mpv-command (handle args)
  "Run the mpv command ARGS, a list of strings, on HANDLE.
Return 0, or libmpv's error pair (CODE . MESSAGE)."
  (trel-video-mpv--native-command handle args))

(defun trel-video-mpv--mpv-get (handle name &optional type)
  "Return property NAME of HANDLE read as TYPE, or nil.
TYPE is `string', `bool', `int', `float', `node' or nil for a Lisp value."
  (trel-video-mpv--native-get-property handle name type))

(defun trel-video-mpv--mpv-set (handle name value)
  "Set property NAME of HANDLE to VALUE; return 0 or an error pair."
  (trel-video-mpv--native-set-property handle name value))

(defun trel-video-mpv--mpv-events (handle)
  "Return the events of HANDLE since the last call, as property lists."
  (trel-video-mpv--native-poll-events handle))

(defun trel-video-mpv--mpv-frame-ready-p (handle)
  "Return non-nil when HANDLE has a new frame to render."
  (trel-video-mpv--native-frame-ready-p handle))

(defun trel-video-mpv--mpv-render (handle type width height)
  "Return the current frame of HANDLE at WIDTH x HEIGHT as an image of TYPE.
TYPE is `tiff' or `pbm' (a PPM image); the value is a unibyte string,
or nil when no frame could be rendered."
  (if (eq type 'tiff)
      (trel-video-mpv--native-render-tiff handle width height)
    (trel-video-mpv--native-render-ppm handle width height)))

(defun trel-video-mpv--mpv-notify (handle process observe)
  "Have HANDLE wake Emacs through the pipe PROCESS; OBSERVE names properties.
Return t when events and frames wake it, `frames' when only frames
do, nil when it cannot be wired."
  (trel-video-mpv--native-notify handle process observe))

(defun trel-video-mpv--ring-start (handle prefix type size rate)
  "Start the ring of HANDLE: files named after PREFIX, of TYPE, at SIZE.
TYPE is `tiff' or `pbm'; the files are PREFIX-0 to PREFIX-11, in a
directory of the ring's own, which goes with them when Emacs exits.
SIZE is (WIDTH . HEIGHT); RATE is the most frames a second, or nil.
Return non-nil when it runs."
  (when (eq type 'pbm)
    (trel-video-mpv--native-async-format handle 'ppm))
  (when (fboundp 'trel-video-mpv--native-async-private) ; a module built before it had none
    (trel-video-mpv--native-async-private handle))
  (trel-video-mpv--native-async-start handle prefix (car size) (cdr size) rate))

(defun trel-video-mpv--ring-resize (handle size)
  "Have the ring of HANDLE make its next files at SIZE, a (WIDTH . HEIGHT) cons."
  (trel-video-mpv--native-async-resize handle (car size) (cdr size)))

(defun trel-video-mpv--ring-take (handle)
  "Return the name of the ring file of HANDLE not seen yet, or nil."
  (nth 1 (trel-video-mpv--native-async-take handle)))

(defun trel-video-mpv--ring-hold (handle hold)
  "Have the ring of HANDLE render nothing while HOLD is non-nil."
  (trel-video-mpv--native-async-hold handle hold))

(defun trel-video-mpv--gtk-available-p ()
  "Return non-nil when the module can have libmpv draw into a GTK widget.
A module built before it could has none of its primitives."
  (fboundp 'trel-video-mpv--native-gtk-place))

(defun trel-video-mpv--gtk-place (handle frame box renderer)
  "Have HANDLE draw its picture in a GTK widget over BOX of FRAME, of pure GTK.
BOX is (X Y WIDTH HEIGHT) in FRAME's drawing area, where
`window-inside-pixel-edges' counts.  RENDERER is `gl', `software' or
`auto', as `trel-video-mpv-gtk-renderer' says.  The first call takes the
place of HANDLE's own frames; later ones move the widget, show it again,
or take it to another frame.  Return t, or the error pair (CODE .
MESSAGE) when it cannot be drawn there, or nil for a closed player or a
frame without a window-id."
  (apply #'trel-video-mpv--native-gtk-place handle (frame-parameter frame 'window-id)
         (append box
                 ;; A module built before the software widget takes six arguments.
                 (and (not (eq renderer 'gl))
                      (eq (cdr (func-arity 'trel-video-mpv--native-gtk-place)) 7)
                      (list renderer)))))

(defun trel-video-mpv--gtk-hide (handle)
  "Take the GTK widget of HANDLE off the screen; its frames are passed over."
  (trel-video-mpv--native-gtk-hide handle))

(defun trel-video-mpv--gtk-release (handle)
  "Destroy the GTK widget of HANDLE and give HANDLE its own frames back.
Return t, an error pair, or nil when HANDLE has no widget."
  (trel-video-mpv--native-gtk-release handle))

(defun trel-video-mpv--gtk-stats (handle)
  "Return the frame counts of HANDLE's GTK widget, as a property list, or nil."
  (trel-video-mpv--native-gtk-stats handle))

(defvar trel-video-mpv--exiting-from-signal nil
  "Non-nil once Emacs is known to exit from a signal handler.")

(defun trel-video-mpv--exit-from-signal-p ()
  "Return non-nil when Emacs exits from a signal handler, having dropped the rings.
Emacs runs `kill-emacs' from its handler of SIGTERM, SIGHUP and
SIGINT, wherever the signal stopped it: in a garbage collection, inside
Xlib, or inside libmpv with its locks held.  Then the module has
deleted the files of every ring, and removed their directories, without
waiting for anything; nothing else may be done: no libmpv call, no X
call, and as little Lisp as can be.  Only the first call asks the
module, and none does without players."
  (or trel-video-mpv--exiting-from-signal
      (and trel-video-mpv--handles
           ;; A module built before it came cannot tell: the exit is taken for a normal one.
           (fboundp 'trel-video-mpv--native-exit-from-signal)
           (setq trel-video-mpv--exiting-from-signal
                 (trel-video-mpv--native-exit-from-signal)))))

(defun trel-video-mpv--close-all ()
  "Close every libmpv player still open: finalizers do not run at exit.
Not when Emacs exits from a signal handler: closing a player waits for
libmpv, which the code the signal stopped may be inside."
  (unless (trel-video-mpv--exit-from-signal-p)
    (mapc #'trel-video-mpv--mpv-destroy (copy-sequence trel-video-mpv--handles))))

;; Late: the players' own exit functions save their positions first.
(add-hook 'kill-emacs-hook #'trel-video-mpv--close-all 90)

(provide 'trel-video-mpv-native)
;;; trel-video-mpv-native.el ends here
