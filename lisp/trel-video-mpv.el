;;; trel-video-mpv.el --- Watch video in a buffer through libmpv  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia
;; URL: https://github.com/trel-video-mpv/trel-video-mpv
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Play a video or audio file, a directory, a playlist or a URL in an Emacs buffer:
;;
;;   M-x trel-video-mpv-play      a file, a directory or an M3U/PLS playlist
;;                                (in Dired: the marked files; with C-u: a URL)
;;   M-x trel-video-mpv-play-url  a URL that libmpv can open
;;   M-x trel-video-mpv-demo      a generated test pattern, no file needed
;;
;; The player buffer shows the video at the size of its window and plays it
;; in real time.  The keys follow mpv's: SPC pause, <left>/<right> seek 5 s,
;; <up>/<down> seek 60 s, the wheel seeks 10 s, PgUp/PgDn chapters, > and <
;; the playlist, # audio, _ video, j/J subtitles, v show or hide them, l
;; A-B loop, L loop the file, [ and ] speed, 9 and 0 volume, m mute, s and S
;; save the frame with and without subtitles, q quit; C-h m lists them all.
;; A click on the picture pauses, a click on the header line's progress bar
;; seeks.  Each file starts where it was left (`trel-video-mpv-resume');
;; `bookmark-set' and, once Org is loaded, `org-store-link' remember a file
;; at a position, with links "trel-video-mpv:FILE::SECONDS" (see
;; `trel-video-mpv-org-link-string').

;; Decoding is done by libmpv, through the trel-video-mpv dynamic module.
;; Loading this package loads the module (see `trel-video-mpv-module-file');
;; when it has not been built yet, the package offers to build it with CMake
;; from the source tree it came with.  libmpv itself is found at run time
;; (see `trel-video-mpv-libmpv').
;;
;; How frames reach the screen.  In a frame of X or of Windows, libmpv draws
;; the picture itself, as the mpv player does, into a child frame laid over the
;; body of the buffer's window: Emacs handles no pixel of it, and watching
;; costs what mpv costs.  Elsewhere, and when `trel-video-mpv-frame-path' says
;; so, the picture is an Emacs image.  Where Emacs can show TIFF images, a
;; background thread of the module keeps a ring of TIFF files current at the
;; window's pixel size and the buffer shows the newest file: the main thread
;; of Emacs only names a file, so no large string is made and nothing waits
;; for a render.  Elsewhere (Emacs on Windows shows TIFF only with extra
;; libraries) each new frame is rendered on demand as a PPM image string.
;; Frames are shown at scale 1 (Emacs would otherwise scale them on high
;; resolution screens, which is slow), the image cache is flushed as frames
;; are replaced, and nothing is drawn while the buffer is not shown.
;;
;; Other packages can follow the player through
;; `trel-video-mpv-file-loaded-functions', `trel-video-mpv-end-file-functions'
;; and `trel-video-mpv-event-functions', and drive it with
;; `trel-video-mpv-command', `trel-video-mpv-get' and `trel-video-mpv-set'.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'subr-x)
(require 'tabulated-list)
(require 'url-util)

(declare-function dired-get-marked-files "dired"
                  (&optional localp arg filter distinguish-one-marked error))
(declare-function bookmark-prop-get "bookmark" (bookmark prop))
(declare-function image-flush "image.c" (image &optional frame))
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
(declare-function trel-video-mpv--native-async-start "ext:trel-video-mpv"
                  (player prefix width height &optional fps))
(declare-function trel-video-mpv--native-async-resize "ext:trel-video-mpv"
                  (player width height))
(declare-function trel-video-mpv--native-async-take "ext:trel-video-mpv" (player))
(declare-function trel-video-mpv--native-async-hold "ext:trel-video-mpv" (player hold))
(declare-function trel-video-mpv--native-async-format "ext:trel-video-mpv" (player format))
(declare-function trel-video-mpv--native-notify "ext:trel-video-mpv"
                  (player process &optional observe))

(defgroup trel-video-mpv nil
  "Watch video in an Emacs buffer through libmpv."
  :group 'multimedia
  :prefix "trel-video-mpv-")

;;;; Options: the module and libmpv

(defcustom trel-video-mpv-module-file nil
  "The module file to load, or nil to look for it.
When nil, the module is looked for next to this package and in
`trel-video-mpv-build-directory'."
  :type '(choice (const :tag "Look for it" nil) file))

(defcustom trel-video-mpv-build-directory nil
  "Where CMake builds the module, or nil for \"build\" in the source tree.
A relative name is taken relative to the source tree, the directory
that holds this package's CMakeLists.txt."
  :type '(choice (const :tag "build in the source tree" nil) directory))

(defcustom trel-video-mpv-build-without-asking nil
  "Non-nil means build a missing module without asking first."
  :type 'boolean)

(defcustom trel-video-mpv-cmake-program "cmake"
  "The CMake program that builds the module."
  :type 'string)

(defcustom trel-video-mpv-cmake-arguments '("-DCMAKE_BUILD_TYPE=Release" "-DTREL_TESTS=OFF")
  "Further arguments of the CMake configure step that builds the module."
  :type '(repeat string))

(defcustom trel-video-mpv-libmpv nil
  "The libmpv library to use: a file name or a path, or nil to look for it.
When nil the module looks in the environment variable
TREL_VIDEO_MPV_LIBRARY, in its own directory and in the usual places
of the system."
  :type '(choice (const :tag "Look for it" nil) string))

;;;; Options: playing

(defcustom trel-video-mpv-options nil
  "Further libmpv options of new players, as (NAME . VALUE) pairs of strings.
For example ((\"ao\" . \"null\")) plays without sound, and
\((\"keep-open\" . \"no\")) unloads a file when it ends instead of
keeping it open at its last frame."
  :type '(alist :key-type string :value-type string))

(defcustom trel-video-mpv-frame-path 'auto
  "How frames reach the buffer.
`window': libmpv draws the picture itself, with the video output of
`trel-video-mpv-video-output', into a child frame laid over the body of
the buffer's window, as the mpv player draws into its own window.  It
costs the least by far, but only one window shows the picture, and only
in a frame of X or of Windows.
`ring': a background thread keeps a ring of image files at the window's
size (TIFF, or PPM where Emacs shows no TIFF) and the buffer shows the
newest one; Emacs only names a file.
`ppm': each new frame is rendered on demand as a PPM image string.
`auto': the window path in a frame of X or of Windows, else the ring
where Emacs can show its files, else PPM strings.
PPM strings cost the main thread of Emacs more and make a large string
per frame, whose garbage collection can keep Emacs from answering keys
for a moment."
  :type '(choice (const :tag "mpv's window where it can be embedded, else images" auto)
                 (const :tag "mpv draws into a child frame over the window" window)
                 (const :tag "Ring of image files" ring)
                 (const :tag "PPM images rendered on demand" ppm)))

(defcustom trel-video-mpv-video-output nil
  "The libmpv video outputs of the `window' frame path, as mpv's --vo takes them.
The first that works is used.  nil means the usual ones of the
platform: \"gpu,x11\" on X and \"gpu,direct3d\" on Windows."
  :type '(choice (const :tag "The platform's usual" nil) (string :tag "Outputs")))

(defcustom trel-video-mpv-max-frame-rate nil
  "Most frames per second the background ring renders, or nil for no limit.
A number from 1 to 120 spaces the frames at least that far apart;
lowering it saves work on slow machines."
  :type '(choice (const :tag "No limit" nil) (integer :tag "Frames per second")))

(defcustom trel-video-mpv-poll-interval 0.01
  "Seconds between two looks at a player that cannot wake Emacs itself.
Players normally wake Emacs when they have events or a new frame, and
are not polled; this applies where the module cannot do that."
  :type 'number)

(defcustom trel-video-mpv-refresh-interval 0.5
  "Seconds between two readings of the state of a player that shows no frames.
A playing player whose picture is hidden, or that plays sound only, has
its position and state read this often; one that shows frames has them
read with its frames, and a paused or ended one only when something
happens to it."
  :type 'number)

(defcustom trel-video-mpv-stale-frames 1
  "How many replaced frames may stay in the image cache before it is flushed.
Each flush makes Emacs redraw the frame that shows the video; a larger
number flushes less often and holds more images in memory."
  :type 'integer)

(defcustom trel-video-mpv-ring-directory nil
  "Directory for the ring files of the players, or nil for a default.
Each player makes a private directory inside it.  The default is
XDG_RUNTIME_DIR when it is set (usually in memory), else the
variable `temporary-file-directory'."
  :type '(choice (const :tag "Default" nil) directory))

(defcustom trel-video-mpv-seek-step 5
  "Seconds that <left> and <right> seek."
  :type 'number)

(defcustom trel-video-mpv-long-seek-step 60
  "Seconds that <up> and <down> seek."
  :type 'number)

(defcustom trel-video-mpv-speed-step 1.1
  "Factor by which ] raises and [ lowers the playback speed."
  :type 'number)

(defcustom trel-video-mpv-volume-step 2
  "Percent by which 0 raises and 9 lowers the volume."
  :type 'number)

(defcustom trel-video-mpv-frame-directory nil
  "Directory offered for saved frames, or nil for the buffer's directory."
  :type '(choice (const :tag "The buffer's directory" nil) directory))

(defcustom trel-video-mpv-frame-format "png"
  "File type of saved frames: \"png\", \"jpg\" or \"webp\"."
  :type '(choice (const "png") (const "jpg") (const "webp") string))

(defcustom trel-video-mpv-demo-source "av://lavfi:testsrc2=size=1280x720:rate=30"
  "What `trel-video-mpv-demo' plays: a generated test pattern by default."
  :type 'string)

(defcustom trel-video-mpv-wheel-seek-step 10
  "Seconds that the mouse wheel seeks, up forward and down backward."
  :type 'number)

(defcustom trel-video-mpv-media-extensions
  '("3g2" "3gp" "asf" "avi" "divx" "f4v" "flv" "m2ts" "m2v" "m4v" "mjpeg" "mkv" "mov" "mp4"
    "mpeg" "mpg" "mts" "mxf" "nut" "ogm" "ogv" "rm" "rmvb" "ts" "vob" "webm" "wmv" "y4m"
    "aac" "ac3" "aif" "aiff" "alac" "amr" "ape" "au" "dts" "eac3" "flac" "m4a" "m4b" "mka"
    "mp2" "mp3" "mpc" "oga" "ogg" "opus" "ra" "spx" "tta" "wav" "weba" "wma" "wv")
  "Extensions of the files that playing a directory takes into its playlist.
They are compared without regard to case."
  :type '(repeat string))

(defcustom trel-video-mpv-resume t
  "Non-nil means remember where each file was left and start there next time.
The position is saved when the player's buffer is killed, also when
Emacs exits, and when the player moves to another playlist entry by
a command; a file watched to its end starts from its beginning.
The positions are libmpv's watch-later files, kept in
`trel-video-mpv-resume-directory'."
  :type 'boolean)

(defcustom trel-video-mpv-resume-directory nil
  "Directory of the remembered positions; nil for one in `user-emacs-directory'."
  :type '(choice (const :tag "trel-video-mpv/watch-later in user-emacs-directory" nil)
                 directory))

(defcustom trel-video-mpv-resume-options "aid,vid,sid,sub-visibility"
  "What libmpv remembers with the position: a comma-separated list of properties.
The tracks chosen by default; pause, speed and volume are left out, so
that a file played again plays at once, as loud as the others."
  :type 'string)

(defcustom trel-video-mpv-early-end-margin 1.5
  "Seconds before its duration at which a file that ends is said to end early.
Such a file is usually cut short or damaged: the header line and a
message say so."
  :type 'number)

;;;; Hooks

(defcustom trel-video-mpv-file-loaded-functions nil
  "Functions called when a player has loaded its file.
Each is called with the player buffer, which is current."
  :type 'hook)

(defcustom trel-video-mpv-end-file-functions nil
  "Functions called when a player's file has ended.
Each is called with the player buffer, which is current, a REASON and
an ERROR.  REASON is one of the symbols `eof' (the end was reached,
also when the file stays open at its last frame), `stop', `quit',
`error', `redirect' and `other'.  ERROR is libmpv's message when
REASON is `error', else nil."
  :type 'hook)

(defcustom trel-video-mpv-event-functions nil
  "Functions called with the player buffer and each playback event.
The event is a property list such as (:event file-loaded) or
\(:event end-file :reason eof :error nil); the buffer is current."
  :type 'hook)

;;;; Faces

(defface trel-video-mpv-screen '((t :background "black"))
  "Face of the player buffer around the picture.")

(defface trel-video-mpv-title '((t :inherit bold))
  "Face of the title in the header line.")

(defface trel-video-mpv-progress-played '((t :inherit highlight))
  "Face of the played part of the progress bar.")

(defface trel-video-mpv-progress-remaining '((t :inherit shadow))
  "Face of the remaining part of the progress bar.")

(defface trel-video-mpv-chapter '((t :inherit italic))
  "Face of the chapter title in the header line.")

;; The screen is black under any theme: the texts on it have colours of their own, so that
;; they read on it whether the theme is light or dark.

(defface trel-video-mpv-screen-text '((t :foreground "gray80"))
  "Face of the texts the player shows in place of the picture.")

(defface trel-video-mpv-placeholder-title
  '((t :inherit trel-video-mpv-screen-text :foreground "white" :weight bold :height 1.6))
  "Face of the title shown in place of the picture of a file without video.")

(defface trel-video-mpv-placeholder-artist
  '((t :inherit trel-video-mpv-screen-text :foreground "gray70" :height 1.3))
  "Face of the artist shown in place of the picture of a file without video.")

(defface trel-video-mpv-error-text
  '((t :inherit trel-video-mpv-screen-text :foreground "#ff8c8c" :weight bold))
  "Face of the note shown in place of the picture when a file cannot be played.")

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

;;;; Players

(cl-defstruct (trel-video-mpv--player
               (:constructor trel-video-mpv--player-make)
               (:copier nil))
  "A playing video: its libmpv player and the state of its buffer."
  handle buffer source overlay
  path                 ; `window', `ring' or `ppm'
  child                ; child frame libmpv draws into, on the `window' path
  child-key            ; the parent frame and body edges it was last placed at
  screen               ; the buffer the child frame shows under libmpv's window
  hidden-vo            ; video outputs to take up again once the picture is seen again
  ring-dir             ; private directory of the ring files
  ring-running
  ring-type            ; image type of the ring files: `pbm' or `tiff'
  size                 ; (W . H) frames are rendered at, nil while not drawing
  box                  ; (W . H) of the window area the picture is centred in
  video-size           ; (W . H) of the video, nil until known
  (frames 0)           ; frames shown so far
  image                ; image descriptor on the screen
  shown                ; (IMAGE . SIZE) it was made from, without placing
  shown-box            ; box it was centred in
  stale                ; replaced images still in the image cache
  title position duration paused (speed 1.0) volume muted
  eof idle eof-reported no-video
  (refreshed 0.0)      ; when the state was last read
  header-key
  window-overlays      ; ((WINDOW . OVERLAY) ...) of the other windows that show the picture
  artist               ; the file's artist, for the placeholder of a file without video
  failed               ; libmpv's message when the file could not be played
  ended-early          ; non-nil when the file ended well before its duration
  live                 ; non-nil when the duration is not known: it grows as it plays
  first-duration       ; the first duration read of the file, to see it grow
  chapter chapters     ; the current chapter's index and the file's chapter list
  (chapter-width 0)    ; columns of the longest chapter title
  playlist-pos playlist-count
  ab-a ab-b loop-file  ; the A-B loop's points (nil when unset) and the loop-file value
  pending-start        ; non-nil while a file starts at a position asked for
  wake                 ; pipe process through which the player wakes Emacs, or nil
  wake-kind            ; what wakes it: t (events and frames), `frames', or nil (polled)
  held)                ; non-nil while its ring renders nothing (the picture is hidden)

(defvar trel-video-mpv--players nil
  "The live players.")

(defvar trel-video-mpv--timer nil
  "Timer that looks at the players for events and frames.")

(defvar trel-video-mpv--timer-interval nil
  "Seconds between two runs of `trel-video-mpv--timer'.")

(defconst trel-video-mpv--observed
  '("pause" "eof-reached" "idle-active" "speed" "volume" "mute" "duration" "media-title"
    "dwidth" "dheight" "chapter" "playlist-pos" "playlist-count" "ab-loop-a" "ab-loop-b"
    "loop-file")
  "Properties whose changes wake a player's buffer.
The state these properties hold is read again after each change;
other packages may add the names of what they show.")

(defvar-local trel-video-mpv--current nil
  "The player of this buffer.")
(put 'trel-video-mpv--current 'permanent-local t)

(defconst trel-video-mpv--max-size 8192
  "Largest frame side the module renders.")

(defun trel-video-mpv--this-player ()
  "Return the current buffer's live player or signal an error."
  (let ((p trel-video-mpv--current))
    (unless (and p (trel-video-mpv--player-handle p))
      (user-error "This buffer has no video player"))
    p))

(defun trel-video-mpv--get (p name &optional type)
  "Return property NAME of player P read as TYPE, or nil."
  (trel-video-mpv--native-get-property (trel-video-mpv--player-handle p) name type))

(defun trel-video-mpv--check (result report what)
  "Return t unless RESULT, what a primitive answered, is an error pair.
For an error pair (CODE . MESSAGE) call REPORT (`error', `user-error'
or `message') with the text \"WHAT: MESSAGE\" and return nil."
  (if (consp result)
      (progn (funcall report "%s: %s" what (cdr result)) nil)
    t))

(defun trel-video-mpv--run (p &rest args)
  "Run the mpv command ARGS on player P; return t, or nil after a message."
  (trel-video-mpv--check (trel-video-mpv--native-command (trel-video-mpv--player-handle p) args)
                         #'message (car args)))

(defun trel-video-mpv--ring-base ()
  "Return the directory in which players make their ring directories."
  (or trel-video-mpv-ring-directory
      ;; In memory where there is such a place: a frame file on a disk costs the kernel
      ;; as much as the frame's conversion.
      (seq-find (lambda (dir) (and dir (file-directory-p dir) (file-writable-p dir)))
                (list (getenv "XDG_RUNTIME_DIR")
                      (and (eq system-type 'gnu/linux) "/dev/shm")))
      temporary-file-directory))

(defun trel-video-mpv--ring-type ()
  "Return the image type of new rings: `tiff', or `pbm' where Emacs has no TIFF.
Emacs's own PPM reader needs no library, but costs a little more per
frame than libtiff's: three divisions per pixel."
  (if (or (image-type-available-p 'tiff)
          (not (fboundp 'trel-video-mpv--native-async-format)))
      'tiff
    'pbm))

(defun trel-video-mpv--window-path-p ()
  "Return non-nil when libmpv can draw into a child frame of the selected frame."
  (and (not noninteractive)
       (memq (framep (selected-frame)) '(x w32))
       (frame-parameter nil 'window-id)
       t))

(defun trel-video-mpv--choose-path ()
  "Return the frame path new players use: `window', `ring' or `ppm'."
  (pcase trel-video-mpv-frame-path
    ((and 'window (guard (trel-video-mpv--window-path-p))) 'window)
    ('ppm 'ppm)
    ((or 'ring 'window) 'ring)
    (_ (cond ((trel-video-mpv--window-path-p) 'window)
             ((image-type-available-p (trel-video-mpv--ring-type)) 'ring)
             ((image-type-available-p 'pbm) 'ppm)
             ;; No images at all (a batch session): the ring still runs, so the
             ;; buffer plays and its frames can be looked at.
             (t 'ring)))))

(defun trel-video-mpv--url-p (source)
  "Return non-nil when SOURCE is a URL rather than a file name."
  (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" source))

(defun trel-video-mpv--source-title (source)
  "Return a short title for SOURCE."
  (if (trel-video-mpv--url-p source)
      source
    (file-name-nondirectory source)))

(defun trel-video-mpv--generated-p (source)
  "Return non-nil when SOURCE is generated by libmpv, not read from anywhere."
  (string-match-p "\\`\\(?:av://\\|lavfi:\\)" source))

(defun trel-video-mpv--resume-directory ()
  "Return the directory of the remembered positions."
  (file-name-as-directory
   (expand-file-name (or trel-video-mpv-resume-directory
                         (locate-user-emacs-file "trel-video-mpv/watch-later/")))))

(defun trel-video-mpv--resume-options ()
  "Return the libmpv options that remember and restore positions."
  (list (cons "resume-playback" (if trel-video-mpv-resume "yes" "no"))
        (cons "watch-later-directory" (trel-video-mpv--resume-directory))
        (cons "watch-later-options" trel-video-mpv-resume-options)))

(defun trel-video-mpv--start-at (p seconds &optional reload)
  "Start the next file of player P at SECONDS, not where it was left.
RELOAD non-nil means the file playing is loaded again."
  (when seconds
    (setf (trel-video-mpv--player-pending-start p) (cons seconds reload))
    (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p) "start"
                                         (trel-video-mpv--seconds-string seconds))
    (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p)
                                         "resume-playback" "no")))

(defun trel-video-mpv--start (sources &optional start)
  "Make a player for SOURCES in a new `trel-video-mpv-mode' buffer; return it.
SOURCES is a source or a list of them, played one after the other.
START, when non-nil, is the position in seconds to start the first at."
  (when (stringp sources)
    (setq sources (list sources)))
  (let* ((source (car sources))
         (path (trel-video-mpv--choose-path))
         (child (and (eq path 'window) (trel-video-mpv--make-child)))
         (handle (or (trel-video-mpv--native-create
                      (append (trel-video-mpv--resume-options)
                              (and child (trel-video-mpv--child-options child))
                              trel-video-mpv-options))
                     (progn (when child
                              (trel-video-mpv--delete-child
                               child (frame-parameter child 'trel-video-mpv-screen)))
                            (error "No player could be made: libmpv refused"))))
         (buffer (generate-new-buffer
                  (format "*Video: %s*" (trel-video-mpv--source-title source))))
         (p (trel-video-mpv--player-make
             :handle handle :buffer buffer :source source :path path :child child
             :screen (and child (frame-parameter child 'trel-video-mpv-screen))
             :title (trel-video-mpv--source-title source))))
    (push p trel-video-mpv--players)
    (with-current-buffer buffer
      (setq trel-video-mpv--current p)
      (add-hook 'kill-buffer-hook #'trel-video-mpv--kill-buffer nil t))
    ;; From here on killing the buffer destroys the player, also on the way out of an error.
    (let ((done nil))
      (unwind-protect
          (progn
            (with-current-buffer buffer
              (trel-video-mpv-mode)
              (unless (trel-video-mpv--url-p source)
                (setq default-directory (file-name-directory source)))
              (let ((inhibit-read-only t))
                (insert " "))
              (set-buffer-modified-p nil)
              (setf (trel-video-mpv--player-overlay p)
                    (make-overlay (point-min) (point-max) nil t))
              (trel-video-mpv--show-state p))
            (trel-video-mpv--wire p)
            (when child
              ;; libmpv's window takes the clicks on the picture: it answers them itself.
              (trel-video-mpv--native-command handle (list "define-section" "trel-video-mpv-mouse"
                                                           (trel-video-mpv--mouse-bindings)
                                                           "force"))
              (trel-video-mpv--native-command handle (list "enable-section"
                                                           "trel-video-mpv-mouse")))
            (trel-video-mpv--start-at p start)
            (let ((first t))
              (dolist (s sources)
                (trel-video-mpv--check
                 (trel-video-mpv--native-command
                  handle (if first (list "loadfile" s) (list "loadfile" s "append")))
                 #'error (format "Cannot play %s" s))
                (setq first nil)))
            (trel-video-mpv--ensure-timer)
            (setq done t))
        (unless done
          (kill-buffer buffer))))
    buffer))

(defun trel-video-mpv--remember-position (p)
  "Save where player P is in its file, for `trel-video-mpv-resume'.
A file at its end is forgotten instead, so that it starts afresh."
  (let* ((handle (trel-video-mpv--player-handle p))
         (path (and handle trel-video-mpv-resume
                    (trel-video-mpv--native-get-property handle "path" 'string))))
    (when (and path (not (trel-video-mpv--generated-p path)))
      (if (or (trel-video-mpv--native-get-property handle "eof-reached" 'bool)
              (null (trel-video-mpv--native-get-property handle "time-pos" 'float)))
          (trel-video-mpv--native-command handle (list "delete-watch-later-config"))
        (make-directory (trel-video-mpv--resume-directory) t)
        (trel-video-mpv--native-command handle (list "write-watch-later-config"))))))

(defun trel-video-mpv--release (p)
  "Stop player P for good: destroy it and remove its ring files."
  (setq trel-video-mpv--players (delq p trel-video-mpv--players))
  (let ((handle (trel-video-mpv--player-handle p)))
    (when handle
      (with-demoted-errors "trel-video-mpv: the position was not saved: %S"
        (trel-video-mpv--remember-position p))
      (setf (trel-video-mpv--player-handle p) nil)
      ;; Destroying the player stops its ring thread and deletes the ring files.
      (trel-video-mpv--native-destroy handle)))
  ;; Only once libmpv has closed the window it made in it.
  (trel-video-mpv--delete-child (trel-video-mpv--player-child p)
                                (trel-video-mpv--player-screen p))
  (setf (trel-video-mpv--player-child p) nil)
  ;; Only once the player can no longer write to it.
  (let* ((wake (trel-video-mpv--player-wake p))
         (wake-buffer (and wake (process-buffer wake))))
    (when wake
      (delete-process wake)
      (setf (trel-video-mpv--player-wake p) nil))
    ;; The players share it: the last one takes it away.
    (when (and (buffer-live-p wake-buffer) (null (get-buffer-process wake-buffer)))
      (kill-buffer wake-buffer)))
  (trel-video-mpv--flush p t)
  (let ((dir (trel-video-mpv--player-ring-dir p)))
    (when (and dir (file-directory-p dir))
      (delete-directory dir t)))
  (trel-video-mpv--ensure-timer))

(defun trel-video-mpv--kill-buffer ()
  "Destroy the player of the buffer being killed."
  (when trel-video-mpv--current
    (trel-video-mpv--release trel-video-mpv--current)))
(put 'trel-video-mpv--kill-buffer 'permanent-local-hook t)

(defun trel-video-mpv--kill-emacs ()
  "Stop every player and remove its ring files: finalizers do not run at exit."
  (mapc #'trel-video-mpv--release (copy-sequence trel-video-mpv--players)))

(defun trel-video-mpv--wire (p)
  "Have player P wake Emacs through a pipe when something happens, where it can.
A player that cannot is polled every `trel-video-mpv-poll-interval' seconds."
  (when (fboundp 'trel-video-mpv--native-notify)
    (let* ((proc (let ((process-adaptive-read-buffering nil))
                   ;; Adaptive buffering would hold back each one-byte wake-up, by up to
                   ;; 50 ms: frames would wait for it and be dropped.  Without a buffer
                   ;; named, a pipe process makes one of its own name, which the user
                   ;; would come across among theirs.
                   (make-pipe-process :name "trel-video-mpv" :noquery t :coding 'binary
                                      :buffer " *trel-video-mpv wake-up*"
                                      :sentinel #'ignore
                                      :filter (lambda (_proc bytes)
                                                (trel-video-mpv--wake p bytes)))))
           (kind (trel-video-mpv--native-notify (trel-video-mpv--player-handle p) proc
                                                trel-video-mpv--observed)))
      (if kind
          (setf (trel-video-mpv--player-wake p) proc
                (trel-video-mpv--player-wake-kind p) kind)
        (delete-process proc)))))

(defun trel-video-mpv--wake (p bytes)
  "Serve player P, which has told of events or a new frame.
BYTES holds \"e\" for events, such as a change of an observed
property, and \"f\" for a new frame."
  (when (memq p trel-video-mpv--players)
    (condition-case err
        (trel-video-mpv--serve p (if (string-search "e" bytes) 'events 'frame))
      (error (message "trel-video-mpv: %s" (error-message-string err))))
    (trel-video-mpv--ensure-timer)))

(defun trel-video-mpv--playing-p (p)
  "Return non-nil when player P is playing, its position advancing."
  (and (trel-video-mpv--player-handle p)
       (not (or (trel-video-mpv--player-paused p) (trel-video-mpv--player-eof p)
                (trel-video-mpv--player-idle p)))))

(defun trel-video-mpv--timer-wanted ()
  "Return how many seconds apart the players need the timer, or nil for no timer."
  (let ((interval nil))
    (dolist (p trel-video-mpv--players)
      (let ((want (cond ((not (eq (trel-video-mpv--player-wake-kind p) t))
                         trel-video-mpv-poll-interval)
                        ;; Frames wake a player whose picture is shown; one without a
                        ;; picture to show still has a position to read, and a hidden one
                        ;; a window that may show it again.
                        ((and (trel-video-mpv--playing-p p)
                              (or (trel-video-mpv--player-no-video p)
                                  ;; libmpv shows its frames itself: only the position
                                  ;; is left to read.
                                  (eq (trel-video-mpv--player-path p) 'window)
                                  (trel-video-mpv--player-held p)
                                  (null (trel-video-mpv--player-image p))))
                         trel-video-mpv-refresh-interval))))
        (when (and want (or (null interval) (< want interval)))
          (setq interval want))))
    interval))

(defun trel-video-mpv--ensure-timer ()
  "Run the timer that serves the players as often as they need it, or not at all."
  (let ((want (trel-video-mpv--timer-wanted)))
    (unless (and trel-video-mpv--timer (eql want trel-video-mpv--timer-interval))
      (when trel-video-mpv--timer
        (cancel-timer trel-video-mpv--timer))
      (setq trel-video-mpv--timer (and want (run-at-time want want #'trel-video-mpv--tick))
            trel-video-mpv--timer-interval want))))

(defun trel-video-mpv--tick ()
  "Serve every player: run its events, refresh its state, show its newest frame."
  (dolist (p (copy-sequence trel-video-mpv--players))
    (condition-case err
        (trel-video-mpv--serve p)
      (error (message "trel-video-mpv: %s" (error-message-string err)))))
  (trel-video-mpv--ensure-timer))

(defvar trel-video-mpv--child-timer nil
  "Timer that lays the child frames over their windows once redisplay is done.")

(defun trel-video-mpv--draw-safely (p)
  "Show the picture of player P in its buffer, if it still has both."
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer))
      (with-current-buffer buffer
        (condition-case err
            (trel-video-mpv--draw p)
          (error (message "trel-video-mpv: %s" (error-message-string err))))))))

(defun trel-video-mpv--place-children ()
  "Lay the child frames of the players over their windows, or out of sight."
  (setq trel-video-mpv--child-timer nil)
  (dolist (p trel-video-mpv--players)
    (when (eq (trel-video-mpv--player-path p) 'window)
      (trel-video-mpv--draw-safely p)))
  (trel-video-mpv--ensure-timer))

(defun trel-video-mpv--windows-changed (_frame)
  "Fit the pictures of the players to their windows, or hold them when hidden."
  (dolist (p trel-video-mpv--players)
    (if (not (eq (trel-video-mpv--player-path p) 'window))
        (trel-video-mpv--draw-safely p)
      ;; Redisplay runs this: the child frames move, and libmpv's windows open or close,
      ;; once it is done rather than in the middle of it.
      (unless trel-video-mpv--child-timer
        (setq trel-video-mpv--child-timer
              (run-at-time 0 nil #'trel-video-mpv--place-children)))))
  (when trel-video-mpv--players
    (trel-video-mpv--ensure-timer)))

(defun trel-video-mpv--serve (p &optional woken)
  "Run the events of player P, refresh its state and show its newest frame.
WOKEN is `events' or `frame' when P has told of one, nil when it is polled."
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (if (not (buffer-live-p buffer))
        (trel-video-mpv--release p)
      (with-current-buffer buffer
        (let ((events (trel-video-mpv--native-poll-events (trel-video-mpv--player-handle p))))
          (dolist (event events)
            (when (trel-video-mpv--player-handle p)
              (trel-video-mpv--event p event)))
          (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer))
            (trel-video-mpv--draw p)
            ;; Reading a property waits for libmpv's core, which can be busy: the state
            ;; is read at once after events, of which a change of an observed property is
            ;; one; otherwise at most ten times a second, and only the position when the
            ;; player tells of the rest.
            (cond ((or events (eq woken 'events))
                   (trel-video-mpv--refresh p))
                  ((> (- (float-time) (trel-video-mpv--player-refreshed p)) 0.1)
                   (trel-video-mpv--refresh p (eq (trel-video-mpv--player-wake-kind p) t))))))))))

;;;; Events and state

(defun trel-video-mpv--run-hook (hook &rest args)
  "Run HOOK with ARGS; a failing function is reported and does not stop the player."
  (with-demoted-errors "trel-video-mpv: %S"
    (apply #'run-hook-with-args hook args)))

(defun trel-video-mpv--event (p event)
  "Act on the playback EVENT of player P, in its buffer."
  (pcase (plist-get event :event)
    ('start-file
     (setf (trel-video-mpv--player-eof-reported p) nil
           (trel-video-mpv--player-failed p) nil
           (trel-video-mpv--player-ended-early p) nil
           (trel-video-mpv--player-no-video p) nil
           (trel-video-mpv--player-live p) nil
           (trel-video-mpv--player-first-duration p) nil
           (trel-video-mpv--player-position p) nil
           (trel-video-mpv--player-duration p) nil
           (trel-video-mpv--player-chapters p) nil
           (trel-video-mpv--player-chapter-width p) 0
           (trel-video-mpv--player-video-size p) nil)
     (trel-video-mpv--forget-picture p)
     (trel-video-mpv--show-state p))
    ('file-loaded
     (setf (trel-video-mpv--player-title p)
           (or (trel-video-mpv--get p "media-title" 'string)
               (trel-video-mpv--player-title p))
           (trel-video-mpv--player-artist p)
           (trel-video-mpv--get p "metadata/by-key/artist" 'string)
           ;; A generated source grows as it plays: its duration says nothing.
           (trel-video-mpv--player-live p)
           (equal (trel-video-mpv--get p "file-format" 'string) "lavfi"))
     (trel-video-mpv--note-chapters p)
     (let ((start (trel-video-mpv--player-pending-start p))
           (handle (trel-video-mpv--player-handle p)))
       (when start
         ;; The position asked for is for this file only; the next ones start where they
         ;; were left.
         (setf (trel-video-mpv--player-pending-start p) nil)
         (trel-video-mpv--native-set-property handle "start" "none")
         (trel-video-mpv--native-set-property handle "resume-playback"
                                              (if trel-video-mpv-resume "yes" "no"))
         ;; libmpv puts back the start option of the file before when it loads another,
         ;; so the entry reloaded in a playlist is taken to the position here.
         (let ((pos (trel-video-mpv--get p "time-pos" 'float)))
           (when (and (cdr start) (not (and pos (< (abs (- pos (car start))) 0.5))))
             (trel-video-mpv--native-command
              handle (list "seek" (trel-video-mpv--seconds-string (car start)) "absolute"))))))
     ;; A placeholder drawn before the file was loaded names the file before it.
     (trel-video-mpv--check-video p t)
     (trel-video-mpv--video-size p)
     (trel-video-mpv--playlist-changed p)
     (trel-video-mpv--run-hook 'trel-video-mpv-file-loaded-functions (current-buffer)))
    ('video-reconfig
     (trel-video-mpv--check-video p)
     (trel-video-mpv--video-size p))
    ('end-file
     (let ((reason (plist-get event :reason)))
       (unless (and (eq reason 'eof) (trel-video-mpv--player-eof-reported p))
         (setf (trel-video-mpv--player-eof-reported p) (eq reason 'eof))
         (pcase reason
           ('error
            (let ((err (or (plist-get event :error) "unknown error")))
              (setf (trel-video-mpv--player-failed p) err)
              (message "Cannot play %s: %s" (trel-video-mpv--player-title p) err)
              (trel-video-mpv--show-state p)))
           ('eof (trel-video-mpv--check-early-end p)))
         (trel-video-mpv--run-hook 'trel-video-mpv-end-file-functions (current-buffer)
                                   reason (plist-get event :error)))))
    ('shutdown
     (trel-video-mpv--release p)))
  (trel-video-mpv--run-hook 'trel-video-mpv-event-functions (current-buffer) event))

(defun trel-video-mpv--check-video (p &optional redraw)
  "Note whether player P has a picture to show, and show a placeholder if not.
Cover art embedded in a file, or next to it, counts as a picture.  With
REDRAW non-nil the text that stands for the picture is drawn again even
when nothing changed here: the title or the artist it shows may have."
  (let ((none (equal (trel-video-mpv--get p "vid" 'string) "no")))
    (unless (eq none (trel-video-mpv--player-no-video p))
      (setf (trel-video-mpv--player-no-video p) none)
      (when none
        (trel-video-mpv--forget-picture p))
      (setq redraw t))
    (when redraw
      (trel-video-mpv--show-state p))))

(defun trel-video-mpv--check-early-end (p)
  "Say so when player P's file has ended well before its duration."
  ;; The position read last can be from before a seek that took the file to its end.
  (let ((pos (or (trel-video-mpv--get p "time-pos" 'float) (trel-video-mpv--player-position p)))
        (duration (trel-video-mpv--known-duration p)))
    (when (and pos duration (< pos (- duration trel-video-mpv-early-end-margin)))
      (setf (trel-video-mpv--player-ended-early p) t)
      (message "%s ended early, at %s of %s: the file is cut short or damaged"
               (trel-video-mpv--player-title p) (trel-video-mpv--time pos)
               (trel-video-mpv--time duration)))))

(defun trel-video-mpv--video-size (p)
  "Note the display size of player P's video."
  (let ((w (trel-video-mpv--get p "dwidth" 'int))
        (h (trel-video-mpv--get p "dheight" 'int)))
    (when (and w h (> w 0) (> h 0))
      (setf (trel-video-mpv--player-video-size p) (cons w h)))))

(defun trel-video-mpv--refresh (p &optional position-only)
  "Read the playback state of player P and update its header line.
With POSITION-ONLY non-nil, read the position alone: the player wakes
Emacs when any of `trel-video-mpv--observed' changes."
  (setf (trel-video-mpv--player-refreshed p) (float-time))
  (if position-only
      (setf (trel-video-mpv--player-position p) (trel-video-mpv--get p "time-pos" 'float))
    (trel-video-mpv--read-state p))
  ;; Playing, pausing and ending change how often the players need a look.
  (trel-video-mpv--ensure-timer)
  (trel-video-mpv--update-header p))

(defun trel-video-mpv--read-state (p)
  "Read the whole playback state of player P; run the end hooks at its end."
  (setf (trel-video-mpv--player-position p) (trel-video-mpv--get p "time-pos" 'float)
        (trel-video-mpv--player-duration p) (trel-video-mpv--get p "duration" 'float)
        (trel-video-mpv--player-paused p) (trel-video-mpv--get p "pause" 'bool)
        (trel-video-mpv--player-speed p) (or (trel-video-mpv--get p "speed" 'float) 1.0)
        (trel-video-mpv--player-volume p) (trel-video-mpv--get p "volume" 'float)
        (trel-video-mpv--player-muted p) (trel-video-mpv--get p "mute" 'bool)
        (trel-video-mpv--player-idle p) (trel-video-mpv--get p "idle-active" 'bool))
  (trel-video-mpv--refresh-more p)
  ;; A file kept open at its end sends no end-file event: its end shows as eof-reached.
  (let ((eof (trel-video-mpv--get p "eof-reached" 'bool)))
    (setf (trel-video-mpv--player-eof p) eof)
    (cond ((and eof (not (trel-video-mpv--player-eof-reported p)))
           (setf (trel-video-mpv--player-eof-reported p) t)
           (trel-video-mpv--check-early-end p)
           (trel-video-mpv--run-hook 'trel-video-mpv-end-file-functions (current-buffer) 'eof nil))
          ((and (not eof) (not (trel-video-mpv--player-idle p)))
           (setf (trel-video-mpv--player-eof-reported p) nil)))))

(defun trel-video-mpv--update-header (p)
  "Redraw the header line of player P when its contents have changed."
  (let ((key (list (and (trel-video-mpv--player-position p)
                        (floor (trel-video-mpv--player-position p)))
                   (and (trel-video-mpv--player-duration p)
                        (floor (trel-video-mpv--player-duration p)))
                   (trel-video-mpv--player-paused p) (trel-video-mpv--player-speed p)
                   (trel-video-mpv--player-volume p) (trel-video-mpv--player-muted p)
                   (trel-video-mpv--player-eof p) (trel-video-mpv--player-idle p)
                   (trel-video-mpv--player-title p)
                   (trel-video-mpv--player-failed p) (trel-video-mpv--player-ended-early p)
                   (trel-video-mpv--player-live p) (trel-video-mpv--player-chapter p)
                   (trel-video-mpv--player-playlist-pos p)
                   (trel-video-mpv--player-playlist-count p)
                   (trel-video-mpv--player-ab-a p) (trel-video-mpv--player-ab-b p)
                   (trel-video-mpv--player-loop-file p))))
    (unless (equal key (trel-video-mpv--player-header-key p))
      (setf (trel-video-mpv--player-header-key p) key)
      (force-mode-line-update))))

(defun trel-video-mpv--time-property (p name)
  "Return the time option NAME of player P in seconds, or nil when it is unset."
  (let ((v (trel-video-mpv--get p name 'string)))
    (and v (string-match-p "\\`-?[0-9.]+\\'" v) (string-to-number v))))

(defun trel-video-mpv--refresh-more (p)
  "Read the chapter, playlist and loop state of player P."
  (setf (trel-video-mpv--player-chapter p) (and (trel-video-mpv--player-chapters p)
                                                (trel-video-mpv--get p "chapter" 'int))
        (trel-video-mpv--player-playlist-pos p) (trel-video-mpv--get p "playlist-pos" 'int)
        (trel-video-mpv--player-playlist-count p) (trel-video-mpv--get p "playlist-count" 'int)
        (trel-video-mpv--player-ab-a p) (trel-video-mpv--time-property p "ab-loop-a")
        (trel-video-mpv--player-ab-b p) (trel-video-mpv--time-property p "ab-loop-b")
        (trel-video-mpv--player-loop-file p) (trel-video-mpv--get p "loop-file" 'string))
  ;; A stream whose duration grows as it plays (a live stream, a file still being written)
  ;; has no end to show progress towards.
  (let ((duration (trel-video-mpv--player-duration p))
        (first (trel-video-mpv--player-first-duration p)))
    (cond ((null duration))
          ((null first) (setf (trel-video-mpv--player-first-duration p) duration))
          ((> (abs (- duration first)) 0.5) (setf (trel-video-mpv--player-live p) t)))))

;;;; State accessors, for the header line and the commands

(defun trel-video-mpv--known-duration (p)
  "Return the duration of player P's file, or nil when it is not known."
  (let ((d (trel-video-mpv--player-duration p)))
    (and d (> d 0) (not (trel-video-mpv--player-live p)) d)))

(defun trel-video-mpv--chapter-title (p &optional index)
  "Return the title of chapter INDEX of player P, or of its current one, or nil."
  (let* ((chapters (trel-video-mpv--player-chapters p))
         (i (or index (trel-video-mpv--player-chapter p))))
    (when (and chapters i (>= i 0) (< i (length chapters)))
      (let ((title (cdr (assoc "title" (nth i chapters)))))
        (if (and (stringp title) (not (string-empty-p title)))
            title
          (format "Chapter %d" (1+ i)))))))

(defun trel-video-mpv--playlist-position (p)
  "Return (N . M) when player P plays entry N of M > 1 in a playlist, else nil."
  (let ((pos (trel-video-mpv--player-playlist-pos p))
        (count (trel-video-mpv--player-playlist-count p)))
    (and pos count (> count 1) (>= pos 0) (cons (1+ pos) count))))

(defun trel-video-mpv--ab-loop-state (p)
  "Return the A-B loop of player P: nil, (A) or (A . B), in seconds."
  (let ((a (trel-video-mpv--player-ab-a p)))
    (and a (cons a (trel-video-mpv--player-ab-b p)))))

(defun trel-video-mpv--looping-p (p)
  "Return non-nil when player P plays its file again and again."
  (not (member (trel-video-mpv--player-loop-file p) '(nil "no"))))

;;;; Drawing

(defun trel-video-mpv--window (buffer)
  "Return the window whose size the picture of BUFFER follows, or nil."
  ;; While the minibuffer is read, the window it was entered from counts as selected: the
  ;; picture stays where it was.
  (let ((selected (or (minibuffer-selected-window) (selected-window))))
    (if (eq (window-buffer selected) buffer)
        selected
      (seq-find (lambda (w) (eq (frame-visible-p (window-frame w)) t))
                (get-buffer-window-list buffer nil t)))))

(defun trel-video-mpv--fit (video box)
  "Return the largest size with the proportions of VIDEO that fits in BOX.
Both are (WIDTH . HEIGHT) conses; so is the result."
  (let* ((vw (car video)) (vh (cdr video))
         (bw (max 1 (car box))) (bh (max 1 (cdr box)))
         (scale (min (/ (float bw) vw) (/ (float bh) vh))))
    (cons (max 1 (min bw trel-video-mpv--max-size (round (* vw scale))))
          (max 1 (min bh trel-video-mpv--max-size (round (* vh scale)))))))

(defun trel-video-mpv--layout (p)
  "Return the size to render player P's frames at, or nil not to draw.
Set the box the picture is centred in as a side effect."
  (let ((window (trel-video-mpv--window (trel-video-mpv--player-buffer p)))
        (video (trel-video-mpv--player-video-size p)))
    (cond
     ((or (null window) (null video)) nil)
     ((display-images-p (window-frame window))
      (let ((box (cons (window-body-width window t) (window-body-height window t))))
        (setf (trel-video-mpv--player-box p) box)
        (trel-video-mpv--fit video box)))
     ;; Without a display (a batch session) the picture is made at the video's own
     ;; size, so that scripts and tests see the frames that would be shown.
     (noninteractive
      (let ((size (if (and (<= (car video) trel-video-mpv--max-size)
                           (<= (cdr video) trel-video-mpv--max-size))
                      video
                    (trel-video-mpv--fit video (cons trel-video-mpv--max-size
                                                     trel-video-mpv--max-size)))))
        (setf (trel-video-mpv--player-box p) size)
        size))
     ;; A text terminal cannot show the picture: it would be made for nothing.
     (t
      (let ((note "This frame cannot show images: the video plays unseen.")
            (overlay (trel-video-mpv--player-overlay p)))
        (unless (or (trel-video-mpv--player-image p)
                    (equal (overlay-get overlay 'display) note))
          (overlay-put overlay 'display note)))
      nil))))

(defun trel-video-mpv--draw (p)
  "Show the newest frame of player P if its buffer is shown."
  (if (or (trel-video-mpv--player-no-video p) (trel-video-mpv--player-failed p))
      (progn
        (when (eq (trel-video-mpv--player-path p) 'window)
          (trel-video-mpv--place-child p nil))
        (trel-video-mpv--follow-windows p nil))
    (let ((size (trel-video-mpv--layout p))
          (frames (trel-video-mpv--player-frames p)))
      (pcase (trel-video-mpv--player-path p)
        ('window (trel-video-mpv--draw-window p size))
        ('ring (trel-video-mpv--draw-ring p size))
        (_ (trel-video-mpv--draw-ppm p size)))
      ;; A paused picture is placed anew when only its windows changed.
      (when (= frames (trel-video-mpv--player-frames p))
        (trel-video-mpv--follow-windows p size)))))

(defun trel-video-mpv--placement-key (p)
  "Return what placing player P's picture depends on: its windows and their sizes."
  (cons (trel-video-mpv--player-box p)
        (mapcar (lambda (w) (list w (window-body-width w t) (window-body-height w t)))
                (get-buffer-window-list (trel-video-mpv--player-buffer p) nil t))))

(defun trel-video-mpv--follow-windows (p size)
  "Place player P's picture or text anew when its windows have changed.
SIZE is the size its frames are rendered at, nil when none is shown."
  (let ((key (trel-video-mpv--placement-key p)))
    (unless (equal key (trel-video-mpv--player-shown-box p))
      (let ((shown (trel-video-mpv--player-shown p)))
        (cond ((trel-video-mpv--state-lines p) (trel-video-mpv--show-state p))
              ((and size shown) (trel-video-mpv--show p (car shown) (cdr shown) t))
              (t (setf (trel-video-mpv--player-shown-box p) key)))))))

(defconst trel-video-mpv--idle-size '(1 . 1)
  "Frame size of a ring whose buffer is not shown, where it cannot be held.")

(defun trel-video-mpv--tiff-bytes (size)
  "Return the length of the module's TIFF file of SIZE."
  (+ 128 (* 3 (car size) (cdr size))))

(defun trel-video-mpv--draw-ring (p size)
  "Show the newest ring file of player P, wanted at SIZE (nil: not shown)."
  (let ((handle (trel-video-mpv--player-handle p))
        (current (trel-video-mpv--player-size p)))
    (cond
     ((null size)
      ;; Nobody sees the picture: the ring renders nothing and libmpv only decodes.
      (when (and (trel-video-mpv--player-ring-running p) (not (trel-video-mpv--player-held p)))
        (if (fboundp 'trel-video-mpv--native-async-hold)
            (trel-video-mpv--native-async-hold handle t)
          (trel-video-mpv--native-async-resize handle (car trel-video-mpv--idle-size)
                                               (cdr trel-video-mpv--idle-size))
          (setf (trel-video-mpv--player-size p) trel-video-mpv--idle-size))
        (setf (trel-video-mpv--player-held p) t)))
     ((not (trel-video-mpv--player-ring-running p))
      (let ((dir (make-temp-file (expand-file-name "trel-video-mpv-" (trel-video-mpv--ring-base))
                                 t)))
        (setf (trel-video-mpv--player-ring-dir p) dir
              (trel-video-mpv--player-ring-type p) (trel-video-mpv--ring-type))
        (when (eq (trel-video-mpv--player-ring-type p) 'pbm)
          (trel-video-mpv--native-async-format handle 'ppm))
        (if (trel-video-mpv--native-async-start handle (expand-file-name "frame" dir)
                                                (car size) (cdr size)
                                                trel-video-mpv-max-frame-rate)
            (setf (trel-video-mpv--player-ring-running p) t
                  (trel-video-mpv--player-size p) size)
          (setf (trel-video-mpv--player-path p) 'ppm))))
     (t
      (when (trel-video-mpv--player-held p)
        (when (fboundp 'trel-video-mpv--native-async-hold)
          (trel-video-mpv--native-async-hold handle nil))
        (setf (trel-video-mpv--player-held p) nil))
      (unless (equal size current)
        (trel-video-mpv--native-async-resize handle (car size) (cdr size))
        (setf (trel-video-mpv--player-size p) size))
      (let ((take (trel-video-mpv--native-async-take handle)))
        ;; Frames made at the idle size while the buffer was hidden are too small to show.
        (when (and take
                   (or (fboundp 'trel-video-mpv--native-async-hold)
                       (not (eql (file-attribute-size (file-attributes (nth 1 take)))
                                 (trel-video-mpv--tiff-bytes trel-video-mpv--idle-size)))))
          (trel-video-mpv--show p (list 'image :type (trel-video-mpv--player-ring-type p)
                                        :file (nth 1 take))
                                size)))))))

(defconst trel-video-mpv--away -10000
  "Position of a child frame out of sight: its left and top edge.")

(defun trel-video-mpv--make-child ()
  "Return a new child frame of the selected frame for libmpv to draw into.
It is mapped at once, out of sight, and stays mapped until it is deleted:
libmpv's X11 window code takes its parent being mapped for its own window
being mapped, and would leave the picture unmapped if its parent were
mapped while it opened its window."
  (let* ((screen (generate-new-buffer " *trel-video-mpv screen*"))
         (child (make-frame
                 ;; The minibuffer of its parent, for its parent only can be deleted with it.
                 `((parent-frame . ,(selected-frame)) (minibuffer . ,(minibuffer-window))
                   (undecorated . t) (no-accept-focus . t) (no-focus-on-map . t)
                   (no-other-frame . t)
                   (skip-taskbar . t) (unsplittable . t) (desktop-dont-save . t)
                   (internal-border-width . 0) (child-frame-border-width . 0)
                   (border-width . 0) (left-fringe . 0) (right-fringe . 0)
                   (vertical-scroll-bars . nil) (horizontal-scroll-bars . nil)
                   (menu-bar-lines . 0) (tool-bar-lines . 0) (tab-bar-lines . 0)
                   (cursor-type . nil) (background-color . "black")
                   (left . ,trel-video-mpv--away) (top . ,trel-video-mpv--away)
                   (width . (text-pixels . 64)) (height . (text-pixels . 36))
                   (visibility . t) (trel-video-mpv-screen . ,screen)))))
    (with-current-buffer screen
      (setq-local mode-line-format nil
                  header-line-format nil
                  cursor-type nil
                  cursor-in-non-selected-windows nil))
    (let ((window (frame-root-window child)))
      (set-window-buffer window screen)
      (set-window-dedicated-p window t))
    ;; X sends keys to the window under the pointer when it lies inside the one with
    ;; the focus: typed over the picture, they are still the parent frame's.
    (redirect-frame-focus child (frame-parameter child 'parent-frame))
    ;; The map must be done before libmpv opens its window, whatever the server's delay.
    (let ((deadline (+ (float-time) 2)))
      (while (and (not (eq (frame-visible-p child) t)) (< (float-time) deadline))
        (accept-process-output nil 0.01)))
    child))

(defun trel-video-mpv--delete-child (child screen)
  "Delete CHILD, the child frame of a picture, if live, and its SCREEN buffer."
  (when (frame-live-p child)
    (delete-frame child t))
  (when (buffer-live-p screen)
    (kill-buffer screen)))

(defun trel-video-mpv--mouse-bindings ()
  "Return libmpv's input section for the mouse on its picture.
The clicks and the wheel do what they do in the player buffer."
  (let ((step (number-to-string trel-video-mpv-wheel-seek-step))
        (volume (number-to-string trel-video-mpv-volume-step)))
    (mapconcat (lambda (b) (concat (car b) " " (cdr b)))
               `(("MBTN_LEFT" . "cycle pause") ("MBTN_RIGHT" . "cycle pause")
                 ("WHEEL_UP" . ,(concat "seek " step)) ("WHEEL_DOWN" . ,(concat "seek -" step))
                 ("WHEEL_LEFT" . ,(concat "add volume -" volume))
                 ("WHEEL_RIGHT" . ,(concat "add volume " volume))
                 ("MBTN_BACK" . "playlist-prev") ("MBTN_FORWARD" . "playlist-next"))
               "\n")))

(defun trel-video-mpv--child-options (child)
  "Return the libmpv options that have it draw into CHILD, a child frame."
  (append
   (list (cons "vo" (or trel-video-mpv-video-output
                        (if (eq (framep child) 'w32) "gpu,direct3d" "gpu,x11")))
         (cons "wid" (frame-parameter child 'window-id)))
   ;; Where no GPU renders on X, libmpv's GPU output goes on to its Vulkan display context,
   ;; which closes file descriptor 0 as it gives up: Emacs's, or by then the X connection of
   ;; another player's window, which then hangs.  OpenGL is what it finds first anyway.
   (and (eq (framep child) 'x) (list (cons "gpu-api" "opengl")))
   ;; The picture is shown, not read back: mpv's own defaults for its outputs.
   (list (cons "video-timing-offset" "0.050")
         (cons "dither" "auto")
         (cons "fbo-format" "auto"))))

(defun trel-video-mpv--place-child (p window)
  "Lay player P's child frame over the body of WINDOW, or out of sight for nil."
  (let* ((child (trel-video-mpv--player-child p))
         (frame (and window (window-frame window)))
         (key (and window (cons frame (window-body-pixel-edges window)))))
    (when (and (frame-live-p child) (not (equal key (trel-video-mpv--player-child-key p))))
      (setf (trel-video-mpv--player-child-key p) key)
      (if (null key)
          (set-frame-position child trel-video-mpv--away trel-video-mpv--away)
        (unless (eq (frame-parameter child 'parent-frame) frame)
          (set-frame-parameter child 'parent-frame frame)
          ;; A frame that is the minibuffer frame of another cannot be deleted: the frame
          ;; the picture left must stay free to go.
          (set-frame-parameter child 'minibuffer (minibuffer-window frame))
          (redirect-frame-focus child frame))
        (pcase-let ((`(,left ,top ,right ,bottom) (cdr key)))
          (set-frame-size child (max 1 (- right left)) (max 1 (- bottom top)) t)
          (set-frame-position child left top))))))

(defun trel-video-mpv--keep-focus (&optional _frame)
  "Give the focus back to the parent when a picture's child frame has taken it.
Without a window manager, X gives the focus to the window under the
pointer, and Emacs then redirects the parent's keys to the child."
  (let* ((frame (selected-frame))
         (parent (and (frame-parameter frame 'trel-video-mpv-screen)
                      (frame-parameter frame 'parent-frame))))
    (when (frame-live-p parent)
      (redirect-frame-focus frame parent)
      (redirect-frame-focus parent nil)
      (select-frame-set-input-focus parent))))

(defun trel-video-mpv--set-video-aside (p)
  "Have player P draw no picture while nobody can see it.
It still decodes, so that its clock and its sound go on as they were."
  (unless (trel-video-mpv--player-hidden-vo p)
    (let ((vo (trel-video-mpv--get p "vo" 'string)))
      (when (and vo (not (equal vo "null")))
        (setf (trel-video-mpv--player-hidden-vo p) vo)
        (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p) "vo" "null")))))

(defun trel-video-mpv--take-up-video (p)
  "Have player P draw its picture again, with the outputs it set aside."
  (let ((vo (trel-video-mpv--player-hidden-vo p)))
    (when vo
      (setf (trel-video-mpv--player-hidden-vo p) nil)
      (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p) "vo" vo))))

(defun trel-video-mpv--frame-deleted (frame)
  "Close libmpv's video output in FRAME, a child frame about to be deleted.
A child frame goes with its parent; libmpv must close its window first,
while the window it is in still exists: it would quit when the window
went, or wait for ever to close the window once it had gone."
  (dolist (p trel-video-mpv--players)
    (when (and (eq frame (trel-video-mpv--player-child p)) (trel-video-mpv--player-handle p))
      (trel-video-mpv--set-video-aside p)
      (setf (trel-video-mpv--player-child p) nil
            (trel-video-mpv--player-child-key p) nil))))

(defun trel-video-mpv--renew-child (p frame)
  "Give player P a new child frame in FRAME, its own having gone with its parent."
  (let ((child (with-selected-frame frame (trel-video-mpv--make-child))))
    (trel-video-mpv--delete-child nil (trel-video-mpv--player-screen p))
    (setf (trel-video-mpv--player-child p) child
          (trel-video-mpv--player-screen p) (frame-parameter child 'trel-video-mpv-screen))
    ;; Read when the video output opens again.
    (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p) "wid"
                                         (frame-parameter child 'window-id))))

(defun trel-video-mpv--draw-window (p size)
  "Lay player P's child frame over its window when there is a picture to show.
SIZE is nil when there is none, or no window of a graphical frame shows it."
  (let* ((window (trel-video-mpv--window (trel-video-mpv--player-buffer p)))
         (seen (and window (memq (framep (window-frame window)) '(x w32)))))
    (when (and seen (not (frame-live-p (trel-video-mpv--player-child p))))
      (trel-video-mpv--renew-child p (window-frame window)))
    (if seen
        (trel-video-mpv--take-up-video p)
      (trel-video-mpv--set-video-aside p))
    (if (not (and size seen))
        (trel-video-mpv--place-child p nil)
      (unless (trel-video-mpv--player-image p)
        ;; The picture is libmpv's: the windows show what is around it.
        (setf (trel-video-mpv--player-image p) 'window
              (trel-video-mpv--player-shown-box p) nil))
      (trel-video-mpv--place-child p window)
      (unless (equal (trel-video-mpv--placement-key p) (trel-video-mpv--player-shown-box p))
        (let ((elsewhere (list (cons "The picture is in another window"
                                     'trel-video-mpv-screen-text))))
          (trel-video-mpv--place p (lambda (w primary)
                                     (if primary
                                         ""
                                       (trel-video-mpv--centred-text elsewhere w)))))))))

(defun trel-video-mpv--draw-ppm (p size)
  "Render and show a PPM frame of player P at SIZE when one is due.
A nil SIZE means the buffer is not shown."
  (let ((handle (trel-video-mpv--player-handle p)))
    (if (null size)
        (setf (trel-video-mpv--player-size p) nil)
      (when (or (trel-video-mpv--native-frame-ready-p handle)
                (not (equal size (trel-video-mpv--player-size p))))
        (let ((data (trel-video-mpv--native-render-ppm handle (car size) (cdr size))))
          (when data
            (setf (trel-video-mpv--player-size p) size)
            (trel-video-mpv--show p (list 'image :type 'pbm :data data) size)))))))

(defun trel-video-mpv--show (p image size &optional again)
  "Put IMAGE, a frame of SIZE, on the screen of player P, centred.
AGAIN non-nil means IMAGE is the frame on the screen, placed anew."
  (let ((n (if again
               (trel-video-mpv--player-frames p)
             (cl-incf (trel-video-mpv--player-frames p)))))
    (setf (trel-video-mpv--player-shown p) (cons image size))
    (trel-video-mpv--place
     p (lambda (window primary)
         (cond
          (primary
           (setf (trel-video-mpv--player-image p)
                 (trel-video-mpv--frame-display image size n
                                                (or (trel-video-mpv--player-box p) size))))
          ((display-images-p (window-frame window))
           (trel-video-mpv--frame-display image size n (cons (window-body-width window t)
                                                             (window-body-height window t)))))))
    (when (>= (length (trel-video-mpv--player-stale p)) (max 1 trel-video-mpv-stale-frames))
      (trel-video-mpv--flush p nil))))

(defun trel-video-mpv--frame-display (image size n box)
  "Return the display of frame N, IMAGE of SIZE, centred in BOX, a (W . H) area.
A frame larger than BOX is shown smaller, by Emacs."
  (let* ((fits (and (<= (car size) (car box)) (<= (cdr size) (cdr box))))
         (shown (if fits size (trel-video-mpv--fit size box)))
         (mx (max 0 (/ (- (car box) (car shown)) 2)))
         (my (max 0 (/ (- (cdr box) (cdr shown)) 2))))
    ;; At scale 1 Emacs shows the pixels as they come; scaling them itself is slow, so it
    ;; is left to the windows other than the one the frames are rendered for.
    ;; The frame number keeps two frames from one ring file apart in the image cache.
    (append image (list :scale 1 :margin (cons mx my))
            (unless fits (list :max-width (car shown) :max-height (cdr shown)))
            (list :trel-video-mpv-frame n))))

(defun trel-video-mpv--place (p display-function)
  "Show DISPLAY-FUNCTION's display in each window of player P's buffer.
It is called with a window and whether it is the window the frames are
made for; that one's display goes to the buffer's own overlay, the
others' to overlays of their own windows.  A nil display leaves a
window to the buffer's own overlay."
  (let* ((buffer (trel-video-mpv--player-buffer p))
         (primary (trel-video-mpv--window buffer))
         (others (seq-remove (lambda (w) (eq w primary)) (get-buffer-window-list buffer nil t)))
         (kept nil))
    (trel-video-mpv--set-display p (trel-video-mpv--player-overlay p)
                                 (funcall display-function primary t))
    (dolist (w others)
      (let ((display (funcall display-function w nil)))
        (when display
          (let ((overlay (cdr (assq w (trel-video-mpv--player-window-overlays p)))))
            (unless overlay
              (setq overlay (make-overlay (point-min) (point-max) buffer))
              (overlay-put overlay 'window w)
              (overlay-put overlay 'priority 10))
            (trel-video-mpv--set-display p overlay display)
            (push (cons w overlay) kept)))))
    (dolist (entry (trel-video-mpv--player-window-overlays p))
      (unless (rassq (cdr entry) kept)
        (trel-video-mpv--set-display p (cdr entry) nil)
        (delete-overlay (cdr entry))))
    (setf (trel-video-mpv--player-window-overlays p) kept
          (trel-video-mpv--player-shown-box p) (trel-video-mpv--placement-key p))))

(defun trel-video-mpv--set-display (p overlay display)
  "Put DISPLAY in OVERLAY of player P; a replaced frame is flushed later."
  (let ((old (overlay-get overlay 'display)))
    (unless (eq old display)
      (when (eq (car-safe old) 'image)
        (push old (trel-video-mpv--player-stale p)))
      (overlay-put overlay 'display display))))

(defun trel-video-mpv--forget-picture (p)
  "Take player P's picture off its screen: its file is replaced or has no video."
  (setf (trel-video-mpv--player-image p) nil
        (trel-video-mpv--player-shown p) nil))

(defun trel-video-mpv--face-scale (face)
  "Return how many times the default height FACE's text is."
  (let ((h (face-attribute face :height nil t)))
    (if (floatp h) h 1.0)))

(defun trel-video-mpv--centred-text (lines window)
  "Return LINES, a list of (TEXT . FACE), as one text centred in WINDOW.
With WINDOW nil, the text is not centred."
  (let* ((cols (if window (window-body-width window) 0))
         (rows (if window (window-body-height window) 0))
         (scales (mapcar (lambda (l) (trel-video-mpv--face-scale (cdr l))) lines))
         (top (max 0 (floor (- rows (apply #'+ scales)) 2))))
    (concat
     (make-string top ?\n)
     (mapconcat
      (lambda (l)
        (let* ((scale (trel-video-mpv--face-scale (cdr l)))
               (text (if (> cols 0)
                         (truncate-string-to-width (car l) (max 4 (floor (- cols 2) scale))
                                                   nil nil "...")
                       (car l)))
               (pad (max 0 (floor (- cols (* scale (string-width text))) 2))))
          (concat (make-string pad ?\s) (propertize text 'face (cdr l)))))
      lines "\n"))))

(defun trel-video-mpv--state-lines (p)
  "Return the lines that stand for player P's picture, or nil to show the picture.
They are a list of (TEXT . FACE)."
  (let ((title (trel-video-mpv--player-title p)))
    (cond
     ((trel-video-mpv--player-failed p)
      (list (cons (format "Cannot play %s" title) 'trel-video-mpv-error-text)
            (cons (trel-video-mpv--player-failed p) 'trel-video-mpv-screen-text)))
     ((trel-video-mpv--player-no-video p)
      (delq nil (list (cons title 'trel-video-mpv-placeholder-title)
                      (and (trel-video-mpv--player-artist p)
                           (cons (trel-video-mpv--player-artist p)
                                 'trel-video-mpv-placeholder-artist))
                      (cons "" 'trel-video-mpv-screen-text)
                      (cons "No video" 'trel-video-mpv-screen-text))))
     ((null (trel-video-mpv--player-image p))
      (list (cons "Loading..." 'trel-video-mpv-screen-text)
            (cons title 'trel-video-mpv-screen-text))))))

(defun trel-video-mpv--show-state (p)
  "Show in player P's buffer the text that stands for its picture, if any."
  (let ((lines (trel-video-mpv--state-lines p)))
    (when lines
      (trel-video-mpv--place p (lambda (window _primary)
                                 (trel-video-mpv--centred-text lines window)))
      (trel-video-mpv--flush p nil))))

(defun trel-video-mpv--flush (p all)
  "Drop the replaced frames of player P from the image cache.
With ALL non-nil, drop its frames on the screen too."
  (let ((images (trel-video-mpv--player-stale p)))
    (when all
      (dolist (overlay (cons (trel-video-mpv--player-overlay p)
                             (mapcar #'cdr (trel-video-mpv--player-window-overlays p))))
        (let ((display (and overlay (overlay-get overlay 'display))))
          (when (eq (car-safe display) 'image)
            (push display images)))))
    (setf (trel-video-mpv--player-stale p) nil)
    ;; Emacs keeps every image it has shown until it is flushed: over a long video
    ;; that would be all of its frames.
    (when (fboundp 'image-flush)
      (dolist (image images)
        (image-flush image t)))))

;;;; Header line

(defun trel-video-mpv--time (seconds)
  "Return SECONDS as a clock time such as 1:05 or 1:02:03."
  (if (null seconds)
      "--:--"
    (let* ((s (max 0 (floor seconds)))
           (h (/ s 3600)) (m (% (/ s 60) 60)) (sec (% s 60)))
      (if (> h 0)
          (format "%d:%02d:%02d" h m sec)
        (format "%d:%02d" m sec)))))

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

(defconst trel-video-mpv--state-names
  '("Closed" "Failed" "Cut off" "Ended" "Stopped" "Loading" "Paused" "Playing")
  "The words of the header line for what a player does.")

(defun trel-video-mpv--state-name (p)
  "Return a word for what player P is doing."
  (cond ((null (trel-video-mpv--player-handle p)) "Closed")
        ((trel-video-mpv--player-failed p) "Failed")
        ((and (trel-video-mpv--player-ended-early p)
              (or (trel-video-mpv--player-eof p) (trel-video-mpv--player-idle p)))
         "Cut off")
        ((trel-video-mpv--player-eof p) "Ended")
        ((trel-video-mpv--player-idle p)
         (if (trel-video-mpv--player-eof-reported p) "Ended" "Stopped"))
        ((null (trel-video-mpv--player-position p)) "Loading")
        ((trel-video-mpv--player-paused p) "Paused")
        (t "Playing")))

(defun trel-video-mpv--pad (text width &optional left)
  "Return TEXT padded with spaces to WIDTH columns, on the LEFT when non-nil."
  (let ((pad (make-string (max 0 (- width (string-width text))) ?\s)))
    (if left (concat pad text) (concat text pad))))

(defun trel-video-mpv--chapter-width (p)
  "Return the columns that the chapter titles of player P take in the header line."
  (let ((chapters (trel-video-mpv--player-chapters p)))
    (if (null chapters)
        0
      (min 24 (apply #'max (mapcar (lambda (i) (string-width (trel-video-mpv--chapter-title p i)))
                                   (number-sequence 0 (1- (length chapters)))))))))

(defun trel-video-mpv--note-chapters (p)
  "Read the chapters of player P's file."
  (setf (trel-video-mpv--player-chapters p) (trel-video-mpv--get p "chapter-list"))
  (setf (trel-video-mpv--player-chapter-width p) (trel-video-mpv--chapter-width p)))

(defun trel-video-mpv--header-right (p pos duration)
  "Return the right part of player P's header line, at POS of DURATION."
  (let ((volume (trel-video-mpv--player-volume p))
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
     (trel-video-mpv--pad (format "%.2fx" (trel-video-mpv--player-speed p)) 5 t)
     " "
     (trel-video-mpv--pad (cond ((trel-video-mpv--player-muted p) "mute")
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
      (let* ((width (max 20 (window-body-width)))
             (pos (trel-video-mpv--player-position p))
             (duration (trel-video-mpv--known-duration p))
             (left (concat " " (trel-video-mpv--pad (trel-video-mpv--state-name p)
                                                    (apply #'max (mapcar #'string-width
                                                                         trel-video-mpv--state-names)))
                           "  "))
             (right (trel-video-mpv--header-right p pos duration))
             (room (- width (string-width left) (string-width right)))
             (chapter-width (min (trel-video-mpv--player-chapter-width p) (max 0 (/ room 3))))
             (title-width (min (string-width (trel-video-mpv--player-title p))
                               (max 8 (/ room 3))))
             (title (truncate-string-to-width (trel-video-mpv--player-title p)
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

;;;; The mode and its commands

;; The transcript and the sheet of pictures live in files of their own, loaded on first use.
(autoload 'trel-video-mpv-transcript "trel-video-mpv-transcript" nil t)
(autoload 'trel-video-mpv-thumbnails "trel-video-mpv-thumbnails" nil t)

(defvar trel-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'trel-video-mpv-toggle-pause)
    (define-key map "p" #'trel-video-mpv-toggle-pause)
    (define-key map (kbd "<right>") #'trel-video-mpv-seek-forward)
    (define-key map (kbd "<left>") #'trel-video-mpv-seek-backward)
    (define-key map (kbd "<up>") #'trel-video-mpv-seek-forward-long)
    (define-key map (kbd "<down>") #'trel-video-mpv-seek-backward-long)
    (define-key map (kbd "<prior>") #'trel-video-mpv-next-chapter)
    (define-key map (kbd "<next>") #'trel-video-mpv-previous-chapter)
    (define-key map "@" #'trel-video-mpv-next-chapter)
    (define-key map "!" #'trel-video-mpv-previous-chapter)
    (define-key map "c" #'trel-video-mpv-choose-chapter)
    (define-key map ">" #'trel-video-mpv-playlist-next)
    (define-key map "<" #'trel-video-mpv-playlist-previous)
    (define-key map (kbd "RET") #'trel-video-mpv-playlist-next)
    (define-key map "a" #'trel-video-mpv-append)
    (define-key map (kbd "<f8>") #'trel-video-mpv-playlist)
    (define-key map (kbd "<f9>") #'trel-video-mpv-show-tracks)
    (define-key map "]" #'trel-video-mpv-faster)
    (define-key map "[" #'trel-video-mpv-slower)
    (define-key map (kbd "DEL") #'trel-video-mpv-normal-speed)
    (define-key map "0" #'trel-video-mpv-volume-up)
    (define-key map "9" #'trel-video-mpv-volume-down)
    (define-key map "m" #'trel-video-mpv-toggle-mute)
    (define-key map "#" #'trel-video-mpv-next-audio)
    (define-key map "_" #'trel-video-mpv-next-video)
    (define-key map "j" #'trel-video-mpv-next-subtitle)
    (define-key map "J" #'trel-video-mpv-previous-subtitle)
    (define-key map "v" #'trel-video-mpv-toggle-subtitles)
    (define-key map "l" #'trel-video-mpv-ab-loop)
    (define-key map "L" #'trel-video-mpv-toggle-loop)
    (define-key map "." #'trel-video-mpv-frame-step)
    (define-key map "," #'trel-video-mpv-frame-back-step)
    (define-key map "s" #'trel-video-mpv-save-frame)
    (define-key map "S" #'trel-video-mpv-save-frame-without-subtitles)
    (define-key map "n" #'trel-video-mpv-insert-org-link)
    (define-key map "g" #'trel-video-mpv-reload)
    (define-key map "t" #'trel-video-mpv-transcript)
    (define-key map "C" #'trel-video-mpv-thumbnails)
    (define-key map "q" #'trel-video-mpv-quit)
    ;; The mouse, as in mpv: a click on the picture pauses, the wheel seeks.
    (define-key map [mouse-1] #'trel-video-mpv-mouse-toggle-pause)
    (define-key map [down-mouse-1] #'ignore)
    (define-key map [mouse-3] #'trel-video-mpv-mouse-toggle-pause)
    (define-key map [down-mouse-3] #'ignore)
    (define-key map [mouse-8] #'trel-video-mpv-mouse-playlist-previous)
    (define-key map [mouse-9] #'trel-video-mpv-mouse-playlist-next)
    (dolist (area '(nil header-line))
      (dolist (binding '((mouse-4 . trel-video-mpv-wheel-forward)
                         (wheel-up . trel-video-mpv-wheel-forward)
                         (mouse-5 . trel-video-mpv-wheel-backward)
                         (wheel-down . trel-video-mpv-wheel-backward)
                         (mouse-6 . trel-video-mpv-wheel-volume-down)
                         (wheel-left . trel-video-mpv-wheel-volume-down)
                         (mouse-7 . trel-video-mpv-wheel-volume-up)
                         (wheel-right . trel-video-mpv-wheel-volume-up)))
        (define-key map (vconcat (and area (list area)) (list (car binding))) (cdr binding))))
    map)
  "Keys of `trel-video-mpv-mode'.")

(defvar bookmark-make-record-function)

(define-derived-mode trel-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video.
The keys follow mpv's.  The header line shows what the player does,
the title, the chapter, a progress bar (click it to seek), the
position and duration, the playlist entry (N/M), the A-B loop (A- or
A-B) and the file loop (loop), the speed and the volume.  With
`trel-video-mpv-resume', each file starts where it was left.
`bookmark-set' and `org-store-link' remember the file at the current
position.

\\{trel-video-mpv-mode-map}"
  :group 'trel-video-mpv
  (setq-local truncate-lines t
              cursor-type nil
              cursor-in-non-selected-windows nil
              show-trailing-whitespace nil
              header-line-format '(:eval (trel-video-mpv--header-line))
              bookmark-make-record-function #'trel-video-mpv-bookmark-make-record
              revert-buffer-function (lambda (&rest _) (trel-video-mpv-reload)))
  (face-remap-add-relative 'default 'trel-video-mpv-screen))

(defmacro trel-video-mpv--with-player (p &rest body)
  "Run BODY with P bound to the current buffer's player, then refresh it."
  (declare (indent 1) (debug (symbolp body)))
  `(let ((,p (trel-video-mpv--this-player)))
     (prog1 (progn ,@body)
       (when (trel-video-mpv--player-handle ,p)
         (trel-video-mpv--refresh ,p)))))

(defun trel-video-mpv-toggle-pause ()
  "Pause or resume playing; at the end, play again from the start."
  (interactive)
  (trel-video-mpv--with-player p
    (cond ((trel-video-mpv--get p "eof-reached" 'bool)
           (trel-video-mpv--run p "seek" "0" "absolute")
           (trel-video-mpv--run p "set" "pause" "no"))
          ((and (trel-video-mpv--get p "idle-active" 'bool)
                (> (or (trel-video-mpv--get p "playlist-count" 'int) 0) 0))
           (trel-video-mpv--run p "set" "pause" "no")
           (trel-video-mpv--run p "playlist-play-index" "0"))
          (t (trel-video-mpv--run p "cycle" "pause")))))

(defmacro trel-video-mpv--with-event-buffer (event &rest body)
  "Run BODY in the buffer of the window that mouse EVENT happened in."
  (declare (indent 1) (debug (form body)))
  `(let ((window (posn-window (event-start ,event))))
     (with-current-buffer (if (windowp window) (window-buffer window) (current-buffer))
       ,@body)))

(defun trel-video-mpv-mouse-toggle-pause (event)
  "Pause or resume the player of the window clicked in EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-toggle-pause)))

(defun trel-video-mpv-wheel-forward (event)
  "Seek `trel-video-mpv-wheel-seek-step' seconds forward, in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-seek trel-video-mpv-wheel-seek-step)))

(defun trel-video-mpv-wheel-backward (event)
  "Seek `trel-video-mpv-wheel-seek-step' seconds backward, in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-seek (- trel-video-mpv-wheel-seek-step))))

(defun trel-video-mpv-wheel-volume-up (event)
  "Raise the volume of the player in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-volume-up)))

(defun trel-video-mpv-wheel-volume-down (event)
  "Lower the volume of the player in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-volume-down)))

(defun trel-video-mpv-mouse-playlist-next (event)
  "Play the next playlist entry of the player in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-playlist-next)))

(defun trel-video-mpv-mouse-playlist-previous (event)
  "Play the previous playlist entry of the player in the window of EVENT."
  (interactive "e")
  (trel-video-mpv--with-event-buffer event
    (trel-video-mpv-playlist-previous)))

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

(defun trel-video-mpv-seek (seconds)
  "Seek SECONDS forward, or backward when SECONDS is negative."
  (interactive "nSeek by seconds: ")
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "seek" (number-to-string seconds) "relative")))

(defun trel-video-mpv-seek-forward (&optional n)
  "Seek `trel-video-mpv-seek-step' seconds forward, or N seconds."
  (interactive "P")
  (trel-video-mpv-seek (if n (prefix-numeric-value n) trel-video-mpv-seek-step)))

(defun trel-video-mpv-seek-backward (&optional n)
  "Seek `trel-video-mpv-seek-step' seconds backward, or N seconds."
  (interactive "P")
  (trel-video-mpv-seek (- (if n (prefix-numeric-value n) trel-video-mpv-seek-step))))

(defun trel-video-mpv-seek-forward-long ()
  "Seek `trel-video-mpv-long-seek-step' seconds forward."
  (interactive)
  (trel-video-mpv-seek trel-video-mpv-long-seek-step))

(defun trel-video-mpv-seek-backward-long ()
  "Seek `trel-video-mpv-long-seek-step' seconds backward."
  (interactive)
  (trel-video-mpv-seek (- trel-video-mpv-long-seek-step)))

(defun trel-video-mpv--set-speed (p speed)
  "Set the playback speed of player P to SPEED, within libmpv's limits."
  (let ((r (trel-video-mpv--native-set-property (trel-video-mpv--player-handle p) "speed"
                                                (float (min 100.0 (max 0.01 speed))))))
    (when (trel-video-mpv--check r #'message "speed")
      (message "Speed %.2fx" (or (trel-video-mpv--get p "speed" 'float) speed)))))

(defun trel-video-mpv-faster ()
  "Play faster, by the factor `trel-video-mpv-speed-step'."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p (* (or (trel-video-mpv--get p "speed" 'float) 1.0)
                                    trel-video-mpv-speed-step))))

(defun trel-video-mpv-slower ()
  "Play slower, by the factor `trel-video-mpv-speed-step'."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p (/ (or (trel-video-mpv--get p "speed" 'float) 1.0)
                                    trel-video-mpv-speed-step))))

(defun trel-video-mpv-normal-speed ()
  "Play at normal speed."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--set-speed p 1.0)))

(defun trel-video-mpv-volume-up ()
  "Raise the volume by `trel-video-mpv-volume-step' percent."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "add" "volume" (number-to-string trel-video-mpv-volume-step))))

(defun trel-video-mpv-volume-down ()
  "Lower the volume by `trel-video-mpv-volume-step' percent."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "add" "volume" (number-to-string (- trel-video-mpv-volume-step)))))

(defun trel-video-mpv-toggle-mute ()
  "Mute or unmute the sound."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "cycle" "mute")))

(defun trel-video-mpv--tracks (p type)
  "Return the tracks of TYPE (\"audio\", \"video\" or \"sub\") of player P."
  (seq-filter (lambda (track) (equal (cdr (assoc "type" track)) type))
              (trel-video-mpv--get p "track-list")))

(defun trel-video-mpv--track-name (track)
  "Return a short description of TRACK: its number, title and language."
  (let ((title (cdr (assoc "title" track)))
        (lang (cdr (assoc "lang" track))))
    (concat (format "%d" (cdr (assoc "id" track)))
            (if (and (stringp title) (not (string-empty-p title))) (format " \"%s\"" title) "")
            (if (and (stringp lang) (not (string-empty-p lang))) (format " (%s)" lang) "")
            (if (cdr (assoc "albumart" track)) " (cover art)" "")
            (if (cdr (assoc "external" track)) " (external)" ""))))

(defun trel-video-mpv--track-message (p type)
  "Say which track of TYPE player P now plays, with its title and language."
  (let* ((tracks (trel-video-mpv--tracks p type))
         (kind (pcase type ("audio" "Audio") ("video" "Video") (_ "Subtitles")))
         ;; The track property changes at once; the track list follows a moment later.
         (id (trel-video-mpv--get p (pcase type ("audio" "aid") ("video" "vid") (_ "sid"))
                                  'string))
         (selected (seq-find (lambda (track) (equal (format "%s" (cdr (assoc "id" track))) id))
                             tracks)))
    (cond ((null tracks) (message "%s: none in this file" kind))
          ((null selected) (message "%s off" kind))
          (t (message "%s track %s, %d of %d" kind (trel-video-mpv--track-name selected)
                      (1+ (seq-position tracks selected)) (length tracks))))))

(defun trel-video-mpv--cycle-track (p property type &rest direction)
  "Switch PROPERTY of player P to its next TYPE track, or the one DIRECTION names."
  (when (apply #'trel-video-mpv--run p "cycle" property direction)
    (trel-video-mpv--track-message p type)))

(defun trel-video-mpv-next-subtitle ()
  "Show the next subtitle track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "sub" "sub")))

(defun trel-video-mpv-previous-subtitle ()
  "Show the previous subtitle track."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "sub" "sub" "down")))

(defun trel-video-mpv-next-audio ()
  "Play the next audio track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "audio" "audio")))

(defun trel-video-mpv-next-video ()
  "Show the next video track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-track p "video" "video")
    (trel-video-mpv--check-video p)))

(defun trel-video-mpv-toggle-subtitles ()
  "Show or hide the subtitles."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "cycle" "sub-visibility")
      (message (if (trel-video-mpv--get p "sub-visibility" 'bool)
                   "Subtitles shown"
                 "Subtitles hidden")))))

(defun trel-video-mpv-show-tracks ()
  "Show the tracks of the file, the ones playing marked with *."
  (interactive)
  (trel-video-mpv--with-player p
    (let ((tracks (trel-video-mpv--get p "track-list")))
      (message "%s"
               (if (null tracks)
                   "No tracks"
                 (mapconcat (lambda (track)
                              (format "%s %-9s %s"
                                      (if (cdr (assoc "selected" track)) "*" " ")
                                      (cdr (assoc "type" track))
                                      (trel-video-mpv--track-name track)))
                            tracks "\n"))))))

;;;; Chapters

(defun trel-video-mpv--chapter-message (p index)
  "Tell the title of chapter INDEX of player P, which it is going to."
  (let ((count (length (trel-video-mpv--player-chapters p))))
    (if (and (>= index 0) (< index count))
        (message "Chapter %d of %d: %s" (1+ index) count (trel-video-mpv--chapter-title p index))
      (message "No more chapters"))))

(defun trel-video-mpv--add-chapter (p n)
  "Move player P by N chapters."
  (if (null (trel-video-mpv--player-chapters p))
      (message "This file has no chapters")
    (let ((current (or (trel-video-mpv--get p "chapter" 'int) -1)))
      (when (trel-video-mpv--run p "add" "chapter" (number-to-string n))
        (trel-video-mpv--chapter-message p (+ current n))))))

(defun trel-video-mpv-next-chapter ()
  "Go to the next chapter."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--add-chapter p 1)))

(defun trel-video-mpv-previous-chapter ()
  "Go to the start of the previous chapter."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--add-chapter p -1)))

(defun trel-video-mpv-choose-chapter (title)
  "Go to the chapter named TITLE, read with completion."
  (interactive
   (let* ((p (trel-video-mpv--this-player))
          (chapters (or (trel-video-mpv--player-chapters p)
                        (user-error "This file has no chapters"))))
     (list (completing-read
            "Chapter: "
            (trel-video-mpv--chapter-choices p chapters) nil t nil nil
            (trel-video-mpv--chapter-choice p (or (trel-video-mpv--player-chapter p) 0))))))
  (trel-video-mpv--with-player p
    (let ((index (seq-position (trel-video-mpv--chapter-choices p (trel-video-mpv--player-chapters p))
                               title)))
      (unless index
        (user-error "No chapter %s" title))
      (when (trel-video-mpv--run p "set" "chapter" (number-to-string index))
        (trel-video-mpv--chapter-message p index)))))

(defun trel-video-mpv--chapter-choice (p index)
  "Return the completion candidate of chapter INDEX of player P."
  (format "%d. %s (%s)" (1+ index) (trel-video-mpv--chapter-title p index)
          (trel-video-mpv--time (cdr (assoc "time" (nth index (trel-video-mpv--player-chapters p)))))))

(defun trel-video-mpv--chapter-choices (p chapters)
  "Return the completion candidates of CHAPTERS of player P, in order."
  (mapcar (lambda (i) (trel-video-mpv--chapter-choice p i))
          (number-sequence 0 (1- (length chapters)))))

;;;; Loops

(defun trel-video-mpv-ab-loop ()
  "Set point A of the A-B loop, then point B, then clear the loop."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "ab-loop")
      (let ((a (trel-video-mpv--time-property p "ab-loop-a"))
            (b (trel-video-mpv--time-property p "ab-loop-b")))
        (cond ((and a b) (message "A-B loop from %s to %s"
                                  (trel-video-mpv--time a) (trel-video-mpv--time b)))
              (a (message "A-B loop: A at %s; l again sets B" (trel-video-mpv--time a)))
              (t (message "A-B loop cleared")))))))

(defun trel-video-mpv-toggle-loop ()
  "Play the file again and again, or stop doing so."
  (interactive)
  (trel-video-mpv--with-player p
    (when (trel-video-mpv--run p "cycle-values" "loop-file" "inf" "no")
      (message (if (equal (trel-video-mpv--get p "loop-file" 'string) "no")
                   "Not looping this file"
                 "Looping this file")))))

(defun trel-video-mpv-frame-step ()
  "Show the next frame and pause."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "frame-step")))

(defun trel-video-mpv-frame-back-step ()
  "Show the previous frame and pause."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "frame-back-step")))

(defun trel-video-mpv--frame-file-name (p)
  "Return a new file name for the current frame of player P.
It is made of the title and the position, in `trel-video-mpv-frame-directory'."
  (let* ((title (string-trim (replace-regexp-in-string
                              "[^[:alnum:]_.-]+" "-"
                              (file-name-sans-extension (trel-video-mpv--player-title p)))
                             "[-.]+" "[-.]+"))
         (pos (max 0.0 (or (trel-video-mpv--get p "time-pos" 'float) 0.0)))
         (h (floor pos 3600))
         (m (% (floor pos 60) 60))
         (sec (- pos (* 60 (floor pos 60))))
         (base (expand-file-name
                (format "%s-at-%s" (truncate-string-to-width title 60)
                        (if (> h 0)
                            (format "%dh%02dm%06.3fs" h m sec)
                          (format "%dm%06.3fs" m sec)))
                (or trel-video-mpv-frame-directory default-directory)))
         (file (concat base "." trel-video-mpv-frame-format))
         (n 1))
    (while (file-exists-p file)
      (setq file (format "%s-%d.%s" base n trel-video-mpv-frame-format)
            n (1+ n)))
    file))

(defun trel-video-mpv-save-frame (&optional file ask)
  "Save the current frame with the subtitles shown, as an image; return its file.
The image has the video's own size.  The file is FILE, or one named
after the title and the position in `trel-video-mpv-frame-directory'.
With ASK non-nil (interactively, a prefix argument), read the file
name, pausing while asking.  The extension of the file name chooses
the image type: png, jpg or webp."
  (interactive (list nil current-prefix-arg))
  (trel-video-mpv--save-frame file ask "subtitles"))

(defun trel-video-mpv-save-frame-without-subtitles (&optional file ask)
  "Save the current frame without subtitles, as an image; return its file.
FILE and ASK are as for `trel-video-mpv-save-frame'."
  (interactive (list nil current-prefix-arg))
  (trel-video-mpv--save-frame file ask "video"))

(defun trel-video-mpv--save-frame (file ask mode)
  "Save the current frame to FILE, asking for it when ASK, in screenshot MODE."
  (trel-video-mpv--with-player p
    (let ((resume nil))
      (unwind-protect
          (progn
            (when ask
              ;; The frame to save is the one on the screen now, not the one after the question.
              (unless (trel-video-mpv--get p "pause" 'bool)
                (setq resume (trel-video-mpv--run p "set" "pause" "yes")))
              (let ((default (trel-video-mpv--frame-file-name p)))
                (setq file (read-file-name "Save frame to: " (file-name-directory default) nil
                                           nil (file-name-nondirectory default))))
              (when (and (file-exists-p file)
                         (not (y-or-n-p (format "%s exists; replace it? " file))))
                (user-error "Frame not saved")))
            (setq file (expand-file-name (or file (trel-video-mpv--frame-file-name p))))
            (trel-video-mpv--check (trel-video-mpv--native-command
                                    (trel-video-mpv--player-handle p)
                                    (list "screenshot-to-file" file mode))
                                   #'user-error "The frame could not be saved")
            (message "Saved the frame at %s to %s"
                     (trel-video-mpv--time (trel-video-mpv--get p "time-pos" 'float)) file)
            file)
        (when resume
          (trel-video-mpv--run p "set" "pause" "no"))))))

(defun trel-video-mpv-quit ()
  "Stop playing and kill the buffer.
With `trel-video-mpv-resume', the position is remembered."
  (interactive)
  (quit-window t))

(defun trel-video-mpv--current-path (p)
  "Return the file or URL that player P plays, or nil."
  (let ((path (trel-video-mpv--get p "path" 'string)))
    (cond ((null path) nil)
          ((or (trel-video-mpv--url-p path) (trel-video-mpv--generated-p path)) path)
          (t (expand-file-name path)))))

(defun trel-video-mpv-reload ()
  "Load the file again at the same position, as when it has changed meanwhile."
  (interactive)
  (trel-video-mpv--with-player p
    (let ((pos (trel-video-mpv--get p "time-pos" 'float)))
      (if (not (trel-video-mpv--current-path p))
          (message "Nothing to reload")
        (trel-video-mpv--start-at p pos t)
        (when (trel-video-mpv--run p "playlist-play-index" "current")
          (message "Reloading %s" (trel-video-mpv--player-title p)))))))

;;;; Playlists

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

(defun trel-video-mpv--player-buffers ()
  "Return the buffers of the live players, the one seen most recently first."
  (let ((buffers (seq-filter #'buffer-live-p
                             (mapcar #'trel-video-mpv--player-buffer trel-video-mpv--players))))
    (append (seq-filter (lambda (b) (memq b buffers)) (buffer-list))
            (seq-remove (lambda (b) (memq b (buffer-list))) buffers))))

(defun trel-video-mpv--some-player-buffer ()
  "Return the current buffer if it plays, else the player seen most recently."
  (if (and trel-video-mpv--current (trel-video-mpv--player-handle trel-video-mpv--current))
      (current-buffer)
    (or (seq-find (lambda (b) (get-buffer-window b 'visible)) (trel-video-mpv--player-buffers))
        (car (trel-video-mpv--player-buffers))
        (user-error "No video is playing"))))

(defun trel-video-mpv-append (sources &optional buffer)
  "Add SOURCES at the end of the playlist of the player in BUFFER.
SOURCES is as for `trel-video-mpv-play'.  BUFFER defaults to the current
buffer if it plays, else to the player seen most recently."
  (interactive (list (trel-video-mpv--read-source "Append to the playlist: ")))
  (with-current-buffer (or buffer (trel-video-mpv--some-player-buffer))
    (trel-video-mpv--with-player p
      (let ((entries (trel-video-mpv--expand-sources sources)))
        (dolist (e entries)
          (trel-video-mpv--run p "loadfile" e "append-play"))
        (trel-video-mpv--playlist-changed p)
        (message "Added %d to the playlist, which has %d entries" (length entries)
                 (or (trel-video-mpv--get p "playlist-count" 'int) 0))))))

(defun trel-video-mpv--move-in-playlist (command)
  "Run the playlist COMMAND on the current player, remembering where it was."
  (trel-video-mpv--with-player p
    (with-demoted-errors "trel-video-mpv: the position was not saved: %S"
      (trel-video-mpv--remember-position p))
    (unless (trel-video-mpv--run p command)
      (message "No %s entry in the playlist"
               (if (equal command "playlist-next") "next" "previous")))))

(defun trel-video-mpv-playlist-next ()
  "Play the next entry of the playlist."
  (interactive)
  (trel-video-mpv--move-in-playlist "playlist-next"))

(defun trel-video-mpv-playlist-previous ()
  "Play the previous entry of the playlist."
  (interactive)
  (trel-video-mpv--move-in-playlist "playlist-prev"))

;;;; Entry points

(defun trel-video-mpv--read-source (&optional prompt)
  "Read what `trel-video-mpv-play' plays, with PROMPT.
In Dired it is the marked files, or the file at point; with a prefix
argument it is a URL."
  (cond (current-prefix-arg (trel-video-mpv--read-url))
        ((derived-mode-p 'dired-mode)
         (let ((files (dired-get-marked-files)))
           (cond ((null files) (user-error "No file on this line"))
                 ((cdr files) files)
                 (t (car files)))))
        (t (read-file-name (or prompt "Play video: ") nil nil t))))

(defun trel-video-mpv--read-url ()
  "Read a URL, offering the one at point."
  (let ((at-point (thing-at-point 'url t)))
    (read-string (format-prompt "Play URL" at-point) nil nil at-point)))

;;;###autoload
(defun trel-video-mpv-play (source &optional start)
  "Play SOURCE in a new buffer; return the buffer.
SOURCE is a video or audio file, a directory (its video and audio
files, in the order of their names), an M3U or PLS playlist, a URL,
or a list of these.  START, when non-nil, is the position in seconds
to start at; otherwise a file starts where it was left, see
`trel-video-mpv-resume'.  Interactively, in Dired play the marked
files or the file at point, else read a file name; with a prefix
argument read a URL.  See `trel-video-mpv-mode' for the keys."
  (interactive (list (trel-video-mpv--read-source)))
  (let ((buffer (trel-video-mpv--open source start)))
    (when buffer
      (pop-to-buffer-same-window buffer))
    buffer))

(defun trel-video-mpv--open (source &optional start)
  "Make a player buffer for SOURCE, starting at START; return it, not shown.
SOURCE is as for `trel-video-mpv-play'.  Return nil when the module is
being built: SOURCE is then played once it is loaded."
  (let ((sources (trel-video-mpv--expand-sources source)))
    (when (trel-video-mpv--ensure-module (lambda () (trel-video-mpv-play source start)))
      (trel-video-mpv--ensure-libmpv)
      (trel-video-mpv--start sources start))))

;;;###autoload
(defun trel-video-mpv-play-url (url)
  "Play URL in a new buffer; return the buffer.
Any URL that libmpv opens will do, streaming sites included when
yt-dlp is installed."
  (interactive (list (trel-video-mpv--read-url)))
  (trel-video-mpv-play url))

;;;###autoload
(defun trel-video-mpv-demo ()
  "Play `trel-video-mpv-demo-source', a generated test pattern."
  (interactive)
  (trel-video-mpv-play trel-video-mpv-demo-source))

(defun trel-video-mpv-frames-shown (&optional buffer)
  "Return how many frames the player of BUFFER has put on its screen."
  (with-current-buffer (or buffer (current-buffer))
    (trel-video-mpv--player-frames (trel-video-mpv--this-player))))

(defun trel-video-mpv-command (&rest args)
  "Run the mpv command ARGS, a list of strings, on the current buffer's player.
Signal an error when libmpv refuses it."
  (trel-video-mpv--check (trel-video-mpv--native-command
                          (trel-video-mpv--player-handle (trel-video-mpv--this-player)) args)
                         #'error (car args)))

(defun trel-video-mpv-get (name &optional type)
  "Return the property NAME of the current buffer's player, or nil.
TYPE is `string', `bool', `int', `float' or nil for any Lisp value."
  (trel-video-mpv--get (trel-video-mpv--this-player) name (or type 'node)))

(defun trel-video-mpv-set (name value)
  "Set the property NAME of the current buffer's player to VALUE.
Signal an error when libmpv refuses it."
  (trel-video-mpv--check (trel-video-mpv--native-set-property
                          (trel-video-mpv--player-handle (trel-video-mpv--this-player)) name value)
                         #'error name)
  value)

;;;; The playlist view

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
                (format "*Video playlist: %s*"
                        (string-trim (buffer-name player) "\\*Video: " "\\*")))))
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

(defun trel-video-mpv--playlist-changed (p)
  "Bring the playlist views of player P up to date."
  (let ((buffer (trel-video-mpv--player-buffer p)))
    (dolist (view (buffer-list))
      (when (eq (buffer-local-value 'trel-video-mpv--playlist-player view) buffer)
        (with-current-buffer view
          (let ((line (line-number-at-pos)))
            (trel-video-mpv--playlist-entries)
            (tabulated-list-print t)
            (goto-char (point-min))
            (forward-line (1- line))))))))

(defun trel-video-mpv-playlist-play ()
  "Play the playlist entry at point."
  (interactive)
  (let ((index (tabulated-list-get-id)))
    (unless index
      (user-error "No playlist entry on this line"))
    (with-current-buffer trel-video-mpv--playlist-player
      (trel-video-mpv--with-player p
        (with-demoted-errors "trel-video-mpv: the position was not saved: %S"
          (trel-video-mpv--remember-position p))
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
        (trel-video-mpv--playlist-changed p)))))

;;;; Going back to a position: bookmarks and Org links

(defun trel-video-mpv--seconds-string (seconds)
  "Return SECONDS as a short decimal number, to a tenth of a second."
  (let ((s (format "%.1f" (max 0 seconds))))
    (if (string-suffix-p ".0" s) (substring s 0 -2) s)))

(defun trel-video-mpv--visit (source seconds)
  "Return a player buffer that plays SOURCE from SECONDS, not shown.
A buffer that already plays SOURCE seeks there; else a new one starts there."
  (let* ((source (if (trel-video-mpv--url-p source) source (expand-file-name source)))
         (playing (seq-find
                   (lambda (b)
                     (let ((p (buffer-local-value 'trel-video-mpv--current b)))
                       (and p (trel-video-mpv--player-handle p)
                            (equal (with-current-buffer b (trel-video-mpv--current-path p))
                                   source))))
                   (trel-video-mpv--player-buffers))))
    (if (not playing)
        (trel-video-mpv--open source seconds)
      (with-current-buffer playing
        (trel-video-mpv--with-player p
          (when seconds
            (trel-video-mpv--run p "seek" (trel-video-mpv--seconds-string seconds) "absolute"))))
      playing)))

(defun trel-video-mpv--position-description (p seconds)
  "Return a description of player P's file at SECONDS, such as \"a.mkv 1:23\"."
  (let ((path (trel-video-mpv--current-path p)))
    (format "%s %s"
            (if (and path (not (trel-video-mpv--url-p path)))
                (file-name-nondirectory path)
              (trel-video-mpv--player-title p))
            (trel-video-mpv--time seconds))))

(defun trel-video-mpv--here (p)
  "Return the file of player P and its position as (SOURCE . SECONDS)."
  (let ((path (or (trel-video-mpv--current-path p) (user-error "No file is playing"))))
    (cons path (or (trel-video-mpv--get p "time-pos" 'float) 0.0))))

(defun trel-video-mpv-bookmark-make-record ()
  "Return a bookmark record of the file playing and its position."
  (let* ((p (trel-video-mpv--this-player))
         (here (trel-video-mpv--here p)))
    (list (trel-video-mpv--position-description p (cdr here))
          (cons 'filename (car here))
          (cons 'trel-video-mpv-position (cdr here))
          (cons 'handler #'trel-video-mpv-bookmark-jump))))

;;;###autoload
(defun trel-video-mpv-bookmark-jump (bookmark)
  "Play the file of BOOKMARK from its position."
  (set-buffer (trel-video-mpv--visit (bookmark-prop-get bookmark 'filename)
                                     (bookmark-prop-get bookmark 'trel-video-mpv-position))))
(put 'trel-video-mpv-bookmark-jump 'bookmark-handler-type "Video")

(defun trel-video-mpv-org-link-string (source seconds)
  "Return the Org link to SOURCE at SECONDS, as \"trel-video-mpv:FILE::SECONDS\".
SOURCE is a file, made absolute, or a URL; SECONDS is rounded to a
tenth of a second.  Following such a link plays SOURCE from SECONDS,
or seeks there when a buffer plays it already."
  (format "trel-video-mpv:%s::%s"
          (if (or (trel-video-mpv--url-p source) (trel-video-mpv--generated-p source))
              source
            (expand-file-name source))
          (trel-video-mpv--seconds-string seconds)))

(defun trel-video-mpv--parse-link (path)
  "Return the source and seconds of the Org link PATH, as (SOURCE . SECONDS)."
  (if (string-match "\\`\\(.*\\)::\\([0-9]+\\(?:\\.[0-9]*\\)?\\)\\'" path)
      (cons (match-string 1 path) (string-to-number (match-string 2 path)))
    (cons path nil)))

;;;###autoload
(defun trel-video-mpv-org-follow (path &optional _arg)
  "Play the source of the Org link PATH from its time, or seek there if it plays."
  (let* ((link (trel-video-mpv--parse-link path))
         (buffer (trel-video-mpv--visit (car link) (cdr link))))
    (when buffer
      (pop-to-buffer buffer))))

(declare-function org-link-store-props "ol" (&rest plist))
(declare-function org-link-set-parameters "ol" (type &rest parameters))
(declare-function org-link-make-string "ol" (link &optional description))

(defvar-local trel-video-mpv-org-link-function nil
  "Function that names the Org link to store in this buffer, or nil.
Called with no arguments, it returns (LINK . DESCRIPTION), or nil when
point has nothing to link to.  Buffers that show part of a video, such
as its transcript, set it; player buffers need not.")

;;;###autoload
(defun trel-video-mpv-org-store-link ()
  "Store an Org link to the video in the current buffer, at its position.
In a player buffer that is the position of the file playing; elsewhere
it is what `trel-video-mpv-org-link-function' names."
  (let ((link (cond (trel-video-mpv-org-link-function
                     (funcall trel-video-mpv-org-link-function))
                    ((and (derived-mode-p 'trel-video-mpv-mode) trel-video-mpv--current
                          (trel-video-mpv--player-handle trel-video-mpv--current))
                     (let* ((p trel-video-mpv--current)
                            (here (trel-video-mpv--here p)))
                       (cons (trel-video-mpv-org-link-string (car here) (cdr here))
                             (trel-video-mpv--position-description p (cdr here))))))))
    (when link
      (org-link-store-props :type "trel-video-mpv" :link (car link) :description (cdr link))
      t)))

(defun trel-video-mpv--notes-target ()
  "Return the buffer and window to put a note in, from a player buffer.
It is the buffer of another window that is not a player, else the
buffer shown most recently."
  (let ((window (seq-find (lambda (w)
                            (not (buffer-local-value 'trel-video-mpv--current (window-buffer w))))
                          (window-list nil 'no-minibuf))))
    (if window
        (cons (window-buffer window) window)
      (cons (seq-find (lambda (b)
                        (and (not (buffer-local-value 'trel-video-mpv--current b))
                             (not (minibufferp b))
                             (not (string-prefix-p " " (buffer-name b)))))
                      (buffer-list))
            nil))))

(defun trel-video-mpv-insert-org-link (&optional ask)
  "Insert an Org link to the current position of a video, for notes.
In a player buffer the link goes to the buffer of another window (with
ASK, interactively a prefix argument, the buffer is read); elsewhere it
goes at point, and links to the video seen most recently."
  (interactive "P")
  (let* ((player (trel-video-mpv--some-player-buffer))
         (in-player (eq player (current-buffer)))
         (p (buffer-local-value 'trel-video-mpv--current player))
         (here (with-current-buffer player (trel-video-mpv--here p)))
         (link (trel-video-mpv-org-link-string (car here) (cdr here)))
         (description (with-current-buffer player
                        (trel-video-mpv--position-description p (cdr here))))
         (text (if (fboundp 'org-link-make-string)
                   (org-link-make-string link description)
                 (format "[[%s][%s]]" link description)))
         (target (cond ((not in-player) (cons (current-buffer) nil))
                       (ask (let ((b (get-buffer (read-buffer "Insert the link in buffer: "
                                                              (car (trel-video-mpv--notes-target))
                                                              t))))
                              (cons b (get-buffer-window b))))
                       (t (trel-video-mpv--notes-target)))))
    (unless (car target)
      (user-error "No buffer to insert the link in"))
    (when (buffer-local-value 'trel-video-mpv--current (car target))
      (user-error "Links go to a buffer of notes, not to a player"))
    (if (window-live-p (cdr target))
        (with-selected-window (cdr target) (insert text))
      (with-current-buffer (car target) (insert text)))
    (unless (eq (car target) (current-buffer))
      (message "Inserted %s in %s" text (buffer-name (car target))))
    text))

;;;###autoload
(with-eval-after-load 'org
  (org-link-set-parameters "trel-video-mpv"
                           :follow #'trel-video-mpv-org-follow
                           :store #'trel-video-mpv-org-store-link))

;;;; Loading

(add-hook 'kill-emacs-hook #'trel-video-mpv--kill-emacs)
;; Players wake Emacs for their events and frames; a window that shows, hides or resizes a
;; picture is looked at when it changes.
(add-hook 'window-size-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'window-buffer-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'window-selection-change-functions #'trel-video-mpv--keep-focus)
;; The picture of a player shown in several windows is in the one selected.
(add-hook 'window-selection-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'delete-frame-functions #'trel-video-mpv--frame-deleted)

(defun trel-video-mpv--load-time ()
  "Load the module when the package is loaded, or offer to build it."
  (unless (or (trel-video-mpv--module-loaded-p) (bound-and-true-p byte-compile-current-file))
    (condition-case err
        (cond ((trel-video-mpv--find-module)
               (trel-video-mpv--load-module (trel-video-mpv--find-module)))
              ((or (not noninteractive) trel-video-mpv-build-without-asking)
               (trel-video-mpv--ensure-module)))
      ((error quit)
       (display-warning 'trel-video-mpv (error-message-string err))))))

(trel-video-mpv--load-time)

(provide 'trel-video-mpv)
;;; trel-video-mpv.el ends here
