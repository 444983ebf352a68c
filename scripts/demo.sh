#!/usr/bin/env bash
# Builds the module, reports what a player sees of a generated video (size, duration, events),
# then plays a generated test pattern in the Emacs package's player buffer:
# in a graphical Emacs when there is a display, else headless in batch Emacs for a few seconds,
# saving a frame and printing a line of playback figures.
#   scripts/demo.sh [SOURCE]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target trel-video-mpv
module=$PWD/build/trel-video-mpv.so
# The module alone first: libmpv's version, the video's size and duration, its events.
emacs -Q --batch -l scripts/module-report.el "$module"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
  emacs -Q --batch --eval '(kill-emacs (if (fboundp (quote x-create-frame)) 0 1))' 2>/dev/null; then
  exec emacs -Q -L lisp -l scripts/demo.el "$module" build ${1:+"$1"}
fi
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
  echo "demo: this Emacs cannot open windows (emacs-nox); playing headless"
exec emacs -Q --batch -L lisp -l scripts/demo.el "$module" build ${1:+"$1"}
