#!/usr/bin/env bash
# Builds the module, reports what a player sees of a generated video (size, duration, events),
# then plays a generated test pattern in the Emacs package's player buffer: where there is a
# display, in a window of a graphical Emacs that stays open until you quit it (q in the player);
# without one, headless in batch Emacs for a few seconds, saving a frame and printing a line of
# playback figures.
#   scripts/demo.sh [SOURCE]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo   # the demo's own set, not the developers' tools
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target trel-video-mpv
module=$PWD/build/trel-video-mpv.so
# The module alone first: libmpv's version, the video's size and duration, its events.
emacs -Q --batch -l scripts/module-report.el "$module"

# An Emacs that opens windows: the one on the PATH, else one of Debian's windowed builds.
windowed=""
for e in emacs emacs-gtk emacs-lucid emacs-pgtk; do
  if command -v "$e" >/dev/null 2>&1 &&
    "$e" -Q --batch --eval "(kill-emacs (if (fboundp 'x-create-frame) 0 1))" 2>/dev/null; then
    windowed=$e
    break
  fi
done
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "$windowed" ]; then
    echo "demo: playing in a window of $windowed; q in the player ends the demo"
    exec "$windowed" -Q -L lisp -l scripts/demo.el "$module" build ${1:+"$1"}
  fi
  echo "demo: no Emacs here opens windows (Debian: emacs-gtk); playing headless"
else
  echo "demo: no display (DISPLAY is not set); playing headless"
fi
exec emacs -Q --batch -L lisp -l scripts/demo.el "$module" build ${1:+"$1"}
