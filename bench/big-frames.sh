#!/usr/bin/env bash
# What a video far larger than the screen costs Emacs, as ratios against the same source at
# 1920x1080 measured in the same run:
#   bench/big-frames.sh [SECONDS [SIZE]]    (default 30 s a case and 16000x16000: about 15 min)
# Each case runs in an Emacs of its own (bench/big-frames.el): batch Emacs on the ring and PPM
# paths and making a sheet of 24 pictures (given three times SECONDS), and a graphical Emacs
# (EMACS_GUI, default emacs-gtk) on Xvfb on the window path and the ring. Measured: the longest
# time the main loop went without running a 10 ms timer, Emacs's peak resident memory, the most
# the ring's files held at once, frames shown (pictures made) per minute. The two videos (the
# test pattern in JPEG) are made once, in ${XDG_CACHE_HOME:-~/.cache}/trel-video-mpv/bench.
# BENCH_EVAL is evaluated in each Emacs first, to compare a setting: for the package without
# its defences, BENCH_EVAL="(advice-add 'trel-video-mpv--frame-options :override #'ignore)".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
size=${2:-16000x16000}
emacs_gui=${EMACS_GUI:-emacs-gtk}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target trel-video-mpv >/dev/null
cache=${XDG_CACHE_HOME:-$HOME/.cache}/trel-video-mpv/bench
mkdir -p "$cache"

# One frame of the pattern, then 40 copies of it at one frame a second: the decoder does all of
# its work for each, a case of 30 s plays without a seek back to the start, and the file is made
# in seconds rather than minutes (the 16000x16000 one takes 150 MB).
video() {
  local file=$cache/pattern-$1.mkv
  if [ ! -s "$file" ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$1:rate=1" -frames:v 1 \
      -c:v mjpeg -q:v 10 "$cache/one-$1.mkv"
    ffmpeg -nostdin -v error -y -stream_loop 39 -i "$cache/one-$1.mkv" -c copy "$file.tmp.mkv"
    mv "$file.tmp.mkv" "$file"
    rm -f "$cache/one-$1.mkv"
  fi
  echo "$file"
}
ref=$(video 1920x1080)
big=$(video "$size")

out=$(mktemp)
trap 'rm -f "$out" "$out.display"; [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null' EXIT
run() { # EMACS-ARGS... CASE SECONDS
  local args=("${@:1:$#-2}") case=${*: -2:1} secs=${*: -1}
  for v in "$ref" "$big"; do
    printf '%s %s...\n' "$case" "$(basename "$v")" >&2
    timeout $((secs + 120)) "${args[@]}" -l bench/big-frames.el "$PWD/build/trel-video-mpv.so" \
      "$PWD/lisp" "$case" "$v" "$secs" "$out" ||
      echo "$case $(basename "$v") failed" >>"$out"
  done
}
run emacs -Q --batch ring "$seconds"
run emacs -Q --batch ppm "$seconds"
run emacs -Q --batch sheet $((seconds * 3))
if command -v Xvfb >/dev/null && command -v "$emacs_gui" >/dev/null; then
  exec 3>"$out.display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$out.display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -1 "$out.display")
  run "$emacs_gui" -Q window "$seconds"
  run "$emacs_gui" -Q ring "$seconds"
else
  echo "Xvfb or $emacs_gui missing: the graphical cases are left out" >&2
fi

# Lines: CASE FILE pause P hwm M ring R rate F; the reference first.
awk -v ref="$(basename "$ref")" '
  / failed$/ { print; next }
  { c = $1; if ($2 == ref) { rp[c] = $4; rm[c] = $6; rr[c] = $8; rf[c] = $10; order[++n] = c }
    else { bp[c] = $4; bm[c] = $6; br[c] = $8; bf[c] = $10 } }
  END {
    printf "%-11s %28s %28s %18s %24s\n", "case", "longest pause, s: ref big x",
           "peak memory, MB: ref big x", "ring files, MB", "frames (pictures)/min"
    for (i = 1; i <= n; i++) { c = order[i]
      printf "%-11s %9.3f %9.3f %8.1f %9.0f %9.0f %8.1f %8.0f %9.0f %11.1f %12.1f\n", c,
             rp[c], bp[c], (rp[c] > 0 ? bp[c] / rp[c] : 0), rm[c], bm[c],
             (rm[c] > 0 ? bm[c] / rm[c] : 0), rr[c], br[c], rf[c], bf[c] } }' "$out"
