#!/usr/bin/env bash
# The soak: many players and pipelines made and closed, then one long 720p pipeline, against the
# real libmpv; prints resident memory, threads, open files and ring files left, at the start and
# after each phase. See soak.el.
# Usage: bench/soak/run.sh [CYCLES [PIPELINES [SECONDS]]]   (defaults: 10000 1000 300, which
# take about 20 minutes on two cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TREL_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target trel-video-mpv >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
emacs -Q --batch -l "$here/soak.el" "$build/trel-video-mpv.so" "$work" \
  "${1:-10000}" "${2:-1000}" "${3:-300}"
