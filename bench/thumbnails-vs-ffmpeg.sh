#!/usr/bin/env bash
# The sheet of pictures beside ffmpeg extracting the same pictures, one process each.
#   bench/thumbnails-vs-ffmpeg.sh [ROUNDS [COUNT]]
# ROUNDS of ffmpeg and the sheet taking turns (default 3), COUNT pictures (default 24).
# Builds the module in Release (build-bench/), generates with ffmpeg a two-minute 1080p H.264
# file with a keyframe every 10 seconds (kept in build-bench/media), and runs
# bench/thumbnails-vs-ffmpeg.el in a batch Emacs, which prints the tables.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-3}
count=${2:-24}

for p in ffmpeg cmake emacs; do
  command -v "$p" >/dev/null || { echo "thumbnails-vs-ffmpeg: $p is missing" >&2; exit 1; }
done

mkdir -p build-bench/media
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF \
  >build-bench/configure.log 2>&1 || { cat build-bench/configure.log; exit 1; }
cmake --build build-bench -j2 --target trel-video-mpv >/dev/null

video=build-bench/media/sheet-1080p-120s.mp4
if [ ! -s "$video" ]; then
  echo "generating $video"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t 120 \
    -c:v libx264 -preset veryfast -g 300 -keyint_min 300 -sc_threshold 0 -pix_fmt yuv420p \
    "$video.tmp.mp4"
  mv "$video.tmp.mp4" "$video"
fi

emacs -Q --batch -l "$root/bench/thumbnails-vs-ffmpeg.el" "$root/build-bench/trel-video-mpv.so" \
  "$root/lisp" "$root/$video" "$rounds" "$count"
