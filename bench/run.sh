#!/usr/bin/env bash
# Builds the module and the benchmarks in Release (build-bench/) and runs them all:
#   1. the conversion passes, portable and vectorised, at 640x360 and 1920x1080, as ratios to
#      memcpy of the same bytes in the same run;
#   2. the frame primitives end to end from Lisp in emacs --batch against the real libmpv playing a
#      generated 1080p source as fast as it decodes, beside libmpv's own software render alone,
#      with the module's own time per frame and Emacs's garbage collection.
# Usage: bench/run.sh [FRAMES-PER-RUN [ROUNDS]]   (default 100 frames, 3 rounds per size)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
frames=${1:-100}
rounds=${2:-3}

scripts/install-deps.sh
mkdir -p build-bench
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF \
  >build-bench/configure.log 2>&1 || { cat build-bench/configure.log; exit 1; }
cmake --build build-bench -j "$(nproc)"

printf '\n==== conversion passes against memcpy ====\n'
build-bench/bench/trel_bench_convert

printf '\n==== end to end from Lisp ====\n'
emacs -Q --batch -l "$root/bench/frames-bench.el" \
  "$root/build-bench/trel-video-mpv.so" "$root/build-bench/bench/timing-mpv.so" \
  "$root/build-bench/bench/trel_bench_mpv_render" "$frames" "$rounds"
