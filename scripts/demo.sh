#!/usr/bin/env bash
# Builds the module, loads it in Emacs, plays a generated video and reports what it sees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target trel-video-mpv
exec emacs -Q --batch -l scripts/demo.el "$PWD/build/trel-video-mpv.so" "${1:-av://lavfi:testsrc2=size=320x240:rate=30:duration=2}"
