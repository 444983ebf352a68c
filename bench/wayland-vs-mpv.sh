#!/usr/bin/env bash
# Video on Wayland: Emacs 30's pure GTK build against mpv --vo=wlshm and --vo=gpu, in one
# headless weston per case.
#   bench/wayland-vs-mpv.sh [SECONDS [ROUNDS [CASES [KINDS]]]]
# SECONDS measured per run (default 8), ROUNDS of the players taking turns (default 2), CASES a
# comma-separated subset of 640x360-30,1280x720-30,1920x1080-30 (default the last two), KINDS a
# comma-separated subset of mpv-wlshm,mpv-gpu,native,native-software,package-ring,package-native
# (default all; see bench/wayland-vs-mpv.py).
# Installs mpv, weston, ffmpeg and Pillow when missing (Debian), unpacks Emacs 30's pure GTK build
# (scripts/emacs-backports.sh --pgtk), builds the module in Release (build-bench/), generates
# H.264 files with ffmpeg (kept in build-bench/media, shared with player-vs-mpv.sh) and runs
# bench/wayland-vs-mpv.py, which prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-8}
rounds=${2:-2}
cases=${3:-1280x720-30,1920x1080-30}
kinds=${4:-mpv-wlshm,mpv-gpu,native,native-software,package-ring,package-native}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for p in mpv weston ffmpeg python3-pil cmake ninja-build g++ libmpv-dev; do
  installed "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
emacs=$(scripts/emacs-backports.sh --pgtk build/emacs30-pgtk)

mkdir -p build-bench/media
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF \
  >build-bench/configure.log 2>&1 || { cat build-bench/configure.log; exit 1; }
cmake --build build-bench -j2 --target trel-video-mpv >/dev/null

# Long enough for a slow start, the warm-up and the measured window: a player that cannot keep
# up reaches its first frames late, and a file that ends while measured would count nothing.
duration=$((seconds + 20))
IFS=, read -r -a list <<<"$cases"
for c in "${list[@]}"; do
  f=build-bench/media/$c-${duration}s.mp4
  if [ ! -s "$f" ]; then
    size=${c%-*} rate=${c##*-}
    echo "generating $f"
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=$rate" -t "$duration" \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p "$f.tmp.mp4"
    mv "$f.tmp.mp4" "$f"
  fi
  ln -sf "$c-${duration}s.mp4" "build-bench/media/$c.mp4"
done

exec /usr/bin/python3 bench/wayland-vs-mpv.py "$emacs" "$root/build-bench/trel-video-mpv.so" \
  "$root/lisp" "$root/build-bench/media" "$seconds" "$rounds" "$cases" "$kinds"
