#!/usr/bin/env bash
# Measures the package's frame paths in a graphical Emacs on a virtual display.
#   bench/package-frame-paths.sh [SECONDS] [SOURCE]
# Needs Xvfb and a graphical Emacs (EMACS_GUI, default emacs-gtk); builds the module first.
set -euo pipefail
cd "$(dirname "$0")/.."
emacs_gui=${EMACS_GUI:-emacs-gtk}
seconds=${1:-6}
source=${2:-av://lavfi:testsrc2=size=1920x1080:rate=30}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target trel-video-mpv >/dev/null
out=$(mktemp)
exec 3>"$out.display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$out" "$out.display"' EXIT
for _ in $(seq 100); do [ -s "$out.display" ] && break; sleep 0.1; done
DISPLAY=:$(head -1 "$out.display") BENCH_XVFB_PID=$xvfb \
  "$emacs_gui" -Q -l bench/package-frame-paths.el "$PWD/build/trel-video-mpv.so" "$PWD/lisp" \
  "$out" "$seconds" "$source"
cat "$out"
