;;; trel-video-mpv.el --- Watch video in an Emacs buffer through libmpv  -*- lexical-binding: t; -*-

;; Author: The trel-video-mpv authors
;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Play a video file, a directory entry or a URL in an Emacs buffer:
;;
;;   M-x trel-video-mpv-play      a file (in Dired: the file at point)
;;   M-x trel-video-mpv-play-url  a URL that libmpv can open
;;   M-x trel-video-mpv-demo      a generated test pattern, no file needed
;;
;; The player buffer shows the video at the size of its window and plays it
;; in real time.  Keys: SPC pause, <left>/<right> seek 5 s, <up>/<down> seek
;; 60 s, [ and ] slower and faster (DEL resets the speed), 9 and 0 volume,
;; m mute, j and J subtitle tracks, . and , step one frame, s save the
;; current frame as an image file (C-u s asks for its name), q quit.  The
;; header line shows the title, the position, the duration, a progress
;; bar, pause and speed.
;;
;; Decoding is done by libmpv, through the trel-video-mpv dynamic module.
;; Loading this package loads the module (see `trel-video-mpv-module-file');
;; when it has not been built yet, the package offers to build it with CMake
;; from the source tree it came with.  libmpv itself is found at run time
;; (see `trel-video-mpv-libmpv').
;;
;; How frames reach the screen.  Where Emacs can show TIFF images, a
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

(declare-function dired-get-file-for-visit "dired" ())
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
`ring': a background thread keeps a ring of image files at the window's
size (TIFF, or PPM where Emacs shows no TIFF) and the buffer shows the
newest one; Emacs only names a file.
`ppm': each new frame is rendered on demand as a PPM image string.
`auto': the ring where Emacs can show its files, else PPM strings.
PPM strings cost the main thread of Emacs more and make a large string
per frame, whose garbage collection can keep Emacs from answering keys
for a moment."
  :type '(choice (const :tag "Ring where its files can be shown, else PPM strings" auto)
                 (const :tag "Ring of image files" ring)
                 (const :tag "PPM images rendered on demand" ppm)))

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
             (buffer (let ((default-directory source))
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
      (unless (eql 0 (apply #'call-process (car c) nil buffer nil (cdr c)))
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
  path                 ; `ring' or `ppm'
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
    "dwidth" "dheight")
  "Properties whose changes wake a player's buffer.
The state these properties hold is read again after each change;
other packages may add the names of what they show.")

(defvar-local trel-video-mpv--current nil
  "The player of this buffer.")
(put 'trel-video-mpv--current 'permanent-local t)

(defconst trel-video-mpv--max-size 8192
  "Largest frame side the module renders.")

(defun trel-video-mpv--player ()
  "Return the current buffer's live player or signal an error."
  (let ((p trel-video-mpv--current))
    (unless (and p (trel-video-mpv--player-handle p))
      (user-error "This buffer has no video player"))
    p))

(defun trel-video-mpv--get (p name &optional type)
  "Return property NAME of player P read as TYPE, or nil."
  (trel-video-mpv--native-get-property (trel-video-mpv--player-handle p) name type))

(defun trel-video-mpv--run (p &rest args)
  "Run the mpv command ARGS on player P; return t, or nil after a message."
  (let ((r (trel-video-mpv--native-command (trel-video-mpv--player-handle p) args)))
    (if (consp r)
        (progn (message "%s: %s" (car args) (cdr r)) nil)
      t)))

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

(defun trel-video-mpv--choose-path ()
  "Return the frame path new players use: `ring' or `ppm'."
  (pcase trel-video-mpv-frame-path
    ('ring 'ring)
    ('ppm 'ppm)
    (_ (cond ((image-type-available-p (trel-video-mpv--ring-type)) 'ring)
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

(defun trel-video-mpv--start (source)
  "Make a player for SOURCE in a new `trel-video-mpv-mode' buffer; return it."
  (let* ((handle (or (trel-video-mpv--native-create trel-video-mpv-options)
                     (error "No player could be made: libmpv refused")))
         (buffer (generate-new-buffer
                  (format "*Video: %s*" (trel-video-mpv--source-title source))))
         (p (trel-video-mpv--player-make
             :handle handle :buffer buffer :source source
             :path (trel-video-mpv--choose-path)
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
              (overlay-put (trel-video-mpv--player-overlay p) 'display "Loading..."))
            (trel-video-mpv--wire p)
            (let ((r (trel-video-mpv--native-command handle (list "loadfile" source))))
              (when (consp r)
                (error "Cannot play %s: %s" source (cdr r))))
            (trel-video-mpv--ensure-timer)
            (setq done t))
        (unless done
          (kill-buffer buffer))))
    buffer))

(defun trel-video-mpv--release (p)
  "Stop player P for good: destroy it and remove its ring files."
  (setq trel-video-mpv--players (delq p trel-video-mpv--players))
  (let ((handle (trel-video-mpv--player-handle p)))
    (when handle
      (setf (trel-video-mpv--player-handle p) nil)
      ;; Destroying the player stops its ring thread and deletes the ring files.
      (trel-video-mpv--native-destroy handle)))
  ;; Only once the player can no longer write to it.
  (when (trel-video-mpv--player-wake p)
    (delete-process (trel-video-mpv--player-wake p))
    (setf (trel-video-mpv--player-wake p) nil))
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
                   ;; 50 ms: frames would wait for it and be dropped.
                   (make-pipe-process :name "trel-video-mpv" :noquery t :coding 'binary
                                      :buffer nil :sentinel #'ignore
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

(defun trel-video-mpv--windows-changed (_frame)
  "Fit the pictures of the players to their windows, or hold them when hidden."
  (dolist (p trel-video-mpv--players)
    (let ((buffer (trel-video-mpv--player-buffer p)))
      (when (and (trel-video-mpv--player-handle p) (buffer-live-p buffer))
        (with-current-buffer buffer
          (condition-case err
              (trel-video-mpv--draw p)
            (error (message "trel-video-mpv: %s" (error-message-string err))))))))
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
     (setf (trel-video-mpv--player-eof-reported p) nil))
    ('file-loaded
     (setf (trel-video-mpv--player-title p)
           (or (trel-video-mpv--get p "media-title" 'string)
               (trel-video-mpv--player-title p)))
     (when (equal (trel-video-mpv--get p "vid" 'string) "no")
       (setf (trel-video-mpv--player-no-video p) t)
       (overlay-put (trel-video-mpv--player-overlay p) 'display "No video"))
     (trel-video-mpv--video-size p)
     (trel-video-mpv--run-hook 'trel-video-mpv-file-loaded-functions (current-buffer)))
    ('video-reconfig
     (trel-video-mpv--video-size p))
    ('end-file
     (let ((reason (plist-get event :reason)))
       (unless (and (eq reason 'eof) (trel-video-mpv--player-eof-reported p))
         (setf (trel-video-mpv--player-eof-reported p) (eq reason 'eof))
         (when (eq reason 'error)
           (message "%s: %s" (trel-video-mpv--player-title p) (plist-get event :error)))
         (trel-video-mpv--run-hook 'trel-video-mpv-end-file-functions (current-buffer)
                                   reason (plist-get event :error)))))
    ('shutdown
     (trel-video-mpv--release p)))
  (trel-video-mpv--run-hook 'trel-video-mpv-event-functions (current-buffer) event))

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
  ;; A file kept open at its end sends no end-file event: its end shows as eof-reached.
  (let ((eof (trel-video-mpv--get p "eof-reached" 'bool)))
    (setf (trel-video-mpv--player-eof p) eof)
    (cond ((and eof (not (trel-video-mpv--player-eof-reported p)))
           (setf (trel-video-mpv--player-eof-reported p) t)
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
                   (trel-video-mpv--player-title p))))
    (unless (equal key (trel-video-mpv--player-header-key p))
      (setf (trel-video-mpv--player-header-key p) key)
      (force-mode-line-update))))

;;;; Drawing

(defun trel-video-mpv--window (buffer)
  "Return the window whose size the picture of BUFFER follows, or nil."
  (let ((selected (selected-window)))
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
  (unless (trel-video-mpv--player-no-video p)
    (let ((size (trel-video-mpv--layout p))
          (frames (trel-video-mpv--player-frames p)))
      (if (eq (trel-video-mpv--player-path p) 'ring)
          (trel-video-mpv--draw-ring p size)
        (trel-video-mpv--draw-ppm p size))
      ;; A paused picture is centred anew when only its window changed.
      (let ((shown (trel-video-mpv--player-shown p)))
        (when (and size shown (= frames (trel-video-mpv--player-frames p))
                   (not (equal (trel-video-mpv--player-box p)
                               (trel-video-mpv--player-shown-box p))))
          (trel-video-mpv--show p (car shown) (cdr shown) t))))))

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
  (let* ((box (or (trel-video-mpv--player-box p) size))
         (mx (max 0 (/ (- (car box) (car size)) 2)))
         (my (max 0 (/ (- (cdr box) (cdr size)) 2)))
         (n (if again
                (trel-video-mpv--player-frames p)
              (cl-incf (trel-video-mpv--player-frames p))))
         (old (trel-video-mpv--player-image p)))
    (setf (trel-video-mpv--player-shown p) (cons image size)
          (trel-video-mpv--player-shown-box p) box)
    ;; At scale 1 Emacs shows the pixels as they come; scaling them itself is slow.
    ;; The frame number keeps two frames from one ring file apart in the image cache.
    (setq image (append image (list :scale 1 :margin (cons mx my)
                                  :trel-video-mpv-frame n)))
    (setf (trel-video-mpv--player-image p) image)
    (overlay-put (trel-video-mpv--player-overlay p) 'display image)
    (when old
      (push old (trel-video-mpv--player-stale p)))
    (when (>= (length (trel-video-mpv--player-stale p)) (max 1 trel-video-mpv-stale-frames))
      (trel-video-mpv--flush p nil))))

(defun trel-video-mpv--flush (p all)
  "Drop the replaced frames of player P from the image cache.
With ALL non-nil, drop its frame on the screen too."
  (let ((images (trel-video-mpv--player-stale p)))
    (when (and all (trel-video-mpv--player-image p))
      (push (trel-video-mpv--player-image p) images))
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

(defun trel-video-mpv--progress-bar (fraction width)
  "Return a progress bar WIDTH characters wide that is FRACTION full."
  (let ((done (min width (max 0 (round (* width (or fraction 0)))))))
    (concat (propertize (make-string done ?=) 'face 'trel-video-mpv-progress-played)
            (propertize (make-string (- width done) ?-)
                        'face 'trel-video-mpv-progress-remaining))))

(defun trel-video-mpv--state-name (p)
  "Return a word for what player P is doing."
  (cond ((null (trel-video-mpv--player-handle p)) "Closed")
        ((trel-video-mpv--player-eof p) "Ended")
        ((trel-video-mpv--player-idle p)
         (if (trel-video-mpv--player-eof-reported p) "Ended" "Stopped"))
        ((null (trel-video-mpv--player-position p)) "Loading")
        ((trel-video-mpv--player-paused p) "Paused")
        (t "Playing")))

(defun trel-video-mpv--header-line ()
  "Return the header line of the current player buffer."
  (let ((p trel-video-mpv--current))
    (if (null p)
        ""
      (let* ((width (max 20 (window-total-width)))
             (pos (trel-video-mpv--player-position p))
             (duration (trel-video-mpv--player-duration p))
             (volume (trel-video-mpv--player-volume p))
             (left (format " %s  " (trel-video-mpv--state-name p)))
             (right (format "  %s / %s  %.2fx  %s "
                            (trel-video-mpv--time pos) (trel-video-mpv--time duration)
                            (trel-video-mpv--player-speed p)
                            (cond ((trel-video-mpv--player-muted p) "muted")
                                  (volume (format "vol %d%%" (round volume)))
                                  (t ""))))
             (room (- width (string-width left) (string-width right)))
             (title-width (min (string-width (trel-video-mpv--player-title p))
                               (max 8 (/ room 3))))
             (title (truncate-string-to-width (trel-video-mpv--player-title p)
                                              title-width nil nil "...")))
        (concat left
                (propertize title 'face 'trel-video-mpv-title)
                (let ((bar (- room title-width 2)))
                  (if (< bar 5)
                      ""
                    (concat "  " (trel-video-mpv--progress-bar
                                  (and pos duration (> duration 0) (/ pos duration))
                                  bar))))
                right)))))

;;;; The mode and its commands

(defvar trel-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'trel-video-mpv-toggle-pause)
    (define-key map (kbd "<right>") #'trel-video-mpv-seek-forward)
    (define-key map (kbd "<left>") #'trel-video-mpv-seek-backward)
    (define-key map (kbd "<up>") #'trel-video-mpv-seek-forward-long)
    (define-key map (kbd "<down>") #'trel-video-mpv-seek-backward-long)
    (define-key map "]" #'trel-video-mpv-faster)
    (define-key map "[" #'trel-video-mpv-slower)
    (define-key map (kbd "DEL") #'trel-video-mpv-normal-speed)
    (define-key map "0" #'trel-video-mpv-volume-up)
    (define-key map "9" #'trel-video-mpv-volume-down)
    (define-key map "m" #'trel-video-mpv-toggle-mute)
    (define-key map "j" #'trel-video-mpv-next-subtitle)
    (define-key map "J" #'trel-video-mpv-previous-subtitle)
    (define-key map "." #'trel-video-mpv-frame-step)
    (define-key map "," #'trel-video-mpv-frame-back-step)
    (define-key map "s" #'trel-video-mpv-save-frame)
    (define-key map "q" #'trel-video-mpv-quit)
    map)
  "Keys of `trel-video-mpv-mode'.")

(define-derived-mode trel-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video.

\\{trel-video-mpv-mode-map}"
  :group 'trel-video-mpv
  (setq-local truncate-lines t
              cursor-type nil
              cursor-in-non-selected-windows nil
              show-trailing-whitespace nil
              header-line-format '(:eval (trel-video-mpv--header-line)))
  (face-remap-add-relative 'default 'trel-video-mpv-screen))

(defmacro trel-video-mpv--with-player (p &rest body)
  "Run BODY with P bound to the current buffer's player, then refresh it."
  (declare (indent 1) (debug (symbolp body)))
  `(let ((,p (trel-video-mpv--player)))
     (prog1 (progn ,@body)
       (when (trel-video-mpv--player-handle ,p)
         (trel-video-mpv--refresh ,p)))))

(defun trel-video-mpv-toggle-pause ()
  "Pause or resume playing."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--run p "cycle" "pause")))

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
    (if (consp r)
        (message "speed: %s" (cdr r))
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

(defun trel-video-mpv--cycle-subtitle (p &rest direction)
  "Switch player P to its next subtitle track, or the one DIRECTION names."
  (when (apply #'trel-video-mpv--run p "cycle" "sub" direction)
    (let ((sid (trel-video-mpv--get p "sid" 'string)))
      (message (if (member sid '(nil "no")) "Subtitles off" "Subtitle track %s") sid))))

(defun trel-video-mpv-next-subtitle ()
  "Show the next subtitle track, or none after the last."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-subtitle p)))

(defun trel-video-mpv-previous-subtitle ()
  "Show the previous subtitle track."
  (interactive)
  (trel-video-mpv--with-player p
    (trel-video-mpv--cycle-subtitle p "down")))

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
  "Save the current frame, at the video's own size, as an image; return its file.
The file is FILE, or one named after the title and the position in
`trel-video-mpv-frame-directory'.  With ASK non-nil (interactively, a
prefix argument), read the file name, pausing while asking.  The
extension of the file name chooses the image type: png, jpg or webp."
  (interactive (list nil current-prefix-arg))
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
            (let ((r (trel-video-mpv--native-command (trel-video-mpv--player-handle p)
                                                     (list "screenshot-to-file" file "video"))))
              (when (consp r)
                (user-error "The frame could not be saved: %s" (cdr r))))
            (message "Saved the frame at %s to %s"
                     (trel-video-mpv--time (trel-video-mpv--get p "time-pos" 'float)) file)
            file)
        (when resume
          (trel-video-mpv--run p "set" "pause" "no"))))))

(defun trel-video-mpv-quit ()
  "Stop playing and kill the buffer."
  (interactive)
  (quit-window t))

;;;; Entry points

(defun trel-video-mpv--read-source ()
  "Read what `trel-video-mpv-play' plays: in Dired the file at point."
  (cond ((derived-mode-p 'dired-mode) (dired-get-file-for-visit))
        (current-prefix-arg (trel-video-mpv--read-url))
        (t (read-file-name "Play video: " nil nil t))))

(defun trel-video-mpv--read-url ()
  "Read a URL, offering the one at point."
  (let ((at-point (thing-at-point 'url t)))
    (read-string (format-prompt "Play URL" at-point) nil nil at-point)))

;;;###autoload
(defun trel-video-mpv-play (source)
  "Play SOURCE, a video file or a URL, in a new buffer; return the buffer.
Interactively, in Dired play the file at point, else read a file name
\(a URL with a prefix argument).  See `trel-video-mpv-mode' for the keys."
  (interactive (list (trel-video-mpv--read-source)))
  (unless (trel-video-mpv--url-p source)
    (when (file-remote-p source)
      (user-error "Remote files cannot be played: %s" source))
    (setq source (expand-file-name source))
    (unless (file-exists-p source)
      (user-error "No such file: %s" source)))
  (when (trel-video-mpv--ensure-module (lambda () (trel-video-mpv-play source)))
    (trel-video-mpv--ensure-libmpv)
    (let ((buffer (trel-video-mpv--start source)))
      (pop-to-buffer-same-window buffer)
      buffer)))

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
    (trel-video-mpv--player-frames (trel-video-mpv--player))))

(defun trel-video-mpv-command (&rest args)
  "Run the mpv command ARGS, a list of strings, on the current buffer's player.
Signal an error when libmpv refuses it."
  (let ((r (trel-video-mpv--native-command (trel-video-mpv--player-handle
                                            (trel-video-mpv--player))
                                           args)))
    (when (consp r)
      (error "%s: %s" (car args) (cdr r)))
    t))

(defun trel-video-mpv-get (name &optional type)
  "Return the property NAME of the current buffer's player, or nil.
TYPE is `string', `bool', `int', `float' or nil for any Lisp value."
  (trel-video-mpv--get (trel-video-mpv--player) name (or type 'node)))

(defun trel-video-mpv-set (name value)
  "Set the property NAME of the current buffer's player to VALUE.
Signal an error when libmpv refuses it."
  (let ((r (trel-video-mpv--native-set-property
            (trel-video-mpv--player-handle (trel-video-mpv--player)) name value)))
    (when (consp r)
      (error "%s: %s" name (cdr r)))
    value))

;;;; Loading

(add-hook 'kill-emacs-hook #'trel-video-mpv--kill-emacs)
;; Players wake Emacs for their events and frames; a window that shows, hides or resizes a
;; picture is looked at when it changes.
(add-hook 'window-size-change-functions #'trel-video-mpv--windows-changed)
(add-hook 'window-buffer-change-functions #'trel-video-mpv--windows-changed)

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
