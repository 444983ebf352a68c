#!/usr/bin/env bash
# The background pipeline's benchmark, against the real libmpv decoding a generated source as
# fast as it can (untimed, null audio), with no pacing:
#   - ring files written per second by the module in Emacs, beside ffmpeg writing the same
#     source at the same size to uncompressed RGB TIFF files, at 640x360 and 1920x1080;
#   - how long async-take holds the Emacs thread (median, 99th percentile, maximum) while those
#     files are written;
#   - libmpv's own software render loop alone at each size: the ceiling;
#   - the same take called from C every millisecond, with each call over 0.1 ms classed as
#     blocked (it slept: the lock) or preempted (the system ran something else);
#   - for context, the ring again with libmpv's libswscale fast path (sws-fast=yes,
#     sws-allow-zimg=no, options Lisp can pass to create) in place of its default zimg
#     conversion, which costs most of a frame's time at small sizes.
# ffmpeg and the ring take turns for ROUNDS rounds, so that a change in the machine's load hits
# both; the rates printed are the medians over the rounds.
# Usage: bench/async/run.sh [SECONDS [ROUNDS]]   (defaults: 4 seconds a measurement, 3 rounds;
# about 4 minutes in all; ffmpeg's files take up to a few GB in TMPDIR while it runs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-4}
rounds=${2:-3}
build=${TREL_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target trel-video-mpv trel_bench_render_loop trel_bench_take_probe \
  >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-bench-async.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }

# ffmpeg's TIFF writer, one new file a frame. Its start-up (a few tenths of a second) is taken
# out: the rate is the difference of a long run and a 30-frame run, the long one sized from a
# short calibration to last about SECONDS.
ffmpeg_time() { # width height frames: seconds taken
  local start end
  rm -f "$work"/ff-*.tif
  start=$(date +%s.%N)
  ffmpeg -hide_banner -v error -y -f lavfi -i "testsrc2=size=$1x$2:rate=30" -frames:v "$3" \
    -f image2 -pix_fmt rgb24 -c:v tiff -compression_algo raw "$work/ff-%05d.tif"
  end=$(date +%s.%N)
  [ "$(find "$work" -name 'ff-*.tif' | wc -l)" -eq "$3" ] || { echo "ffmpeg wrote too few" >&2; exit 1; }
  rm -f "$work"/ff-*.tif
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

ffmpeg_rate() { # width height
  local t30 t150 n tn
  t30=$(ffmpeg_time "$1" "$2" 30)
  t150=$(ffmpeg_time "$1" "$2" 150)
  n=$(awk -v a="$t30" -v b="$t150" -v s="$seconds" 'BEGIN {
    r = 120 / (b - a); if (r <= 0) r = 30; n = int(r * s); print n < 150 ? 150 : n }')
  tn=$(ffmpeg_time "$1" "$2" "$n")
  awk -v n="$n" -v a="$t30" -v b="$tn" 'BEGIN { printf "%.1f\n", (n - 30) / (b - a) }'
}

printf '%-10s %9s %9s %7s %9s %9s %9s %9s %9s  %s\n' size ffmpeg/s ring/s ring/ff render/s \
  ring-sws/s take-med take-p99 take-max "(take times in ms)"
status=0
for size in 640x360 1920x1080; do
  w=${size%x*} h=${size#*x}
  : >"$work/ff" && : >"$work/ring" && : >"$work/holds" && : >"$work/sws"
  for _ in $(seq "$rounds"); do
    ffmpeg_rate "$w" "$h" >>"$work/ff"
    emacs -Q --batch -l "$here/ring.el" "$build/trel-video-mpv.so" "$w" "$h" "$seconds" \
      "$work" >"$work/out"
    head -1 "$work/out" | awk '{ print $3 }' >>"$work/ring"
    tail -n +2 "$work/out" >>"$work/holds"
    emacs -Q --batch -l "$here/ring.el" "$build/trel-video-mpv.so" "$w" "$h" "$seconds" \
      "$work" sws-fast=yes sws-allow-zimg=no >"$work/out"
    head -1 "$work/out" | awk '{ print $3 }' >>"$work/sws"
  done
  ff=$(median <"$work/ff")
  ring=$(median <"$work/ring")
  sws=$(median <"$work/sws")
  render=$("$build/bench/async/trel_bench_render_loop" "$w" "$h" "$seconds" | awk '{ print $3 }')
  read -r med p99 max calls < <(sort -g "$work/holds" | awk '{ v[NR] = $1 } END {
    printf "%.4f %.4f %.4f %d\n", v[int((NR + 1) / 2)], v[int(NR * 0.99)], v[NR], NR }')
  want=1.00
  [ "$size" = 1920x1080 ] && want=0.85
  ratio=$(awk -v r="$ring" -v f="$ff" 'BEGIN { printf "%.2f", r / f }')
  verdict=$(awk -v x="$ratio" -v want="$want" -v m="$max" -v big="$w" 'BEGIN {
    ok = x >= want; if (big == 1920) ok = ok && m < 1.0; print ok ? "met" : "NOT met" }')
  [ "$verdict" = met ] || status=1
  printf '%-10s %9s %9s %7s %9s %9s %9s %9s %9s  target %s\n' "$size" "$ff" "$ring" "$ratio" \
    "$render" "$sws" "$med" "$p99" "$max" "$verdict"
  read -r _ _ pcalls pmed pmax plong pblocked ppreempted _ < <(
    "$build/bench/async/trel_bench_take_probe" "$w" "$h" "$seconds" "$work")
  echo "  take from C: median $pmed ms, max $pmax ms over $pcalls calls; over 0.1 ms: $plong" \
    "($pblocked blocked, $ppreempted preempted)"
  echo "  by round: ffmpeg/s $(paste -sd' ' "$work/ff"); ring/s $(paste -sd' ' "$work/ring");" \
    "ring-sws/s $(paste -sd' ' "$work/sws"); $calls async-take calls"
done
echo "targets: ring/ffmpeg >= 1.00 at 640x360 and >= 0.85 at 1920x1080;" \
  "async-take max < 1 ms at 1920x1080"
exit $status
