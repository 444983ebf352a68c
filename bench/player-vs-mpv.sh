#!/usr/bin/env bash
# The package's player against mpv --vo=x11, in one run on a virtual X display.
#   bench/player-vs-mpv.sh [SECONDS [ROUNDS [CASES]]]
# SECONDS measured per run (default 8), ROUNDS of mpv and the package taking turns (default 2),
# CASES a comma-separated subset of 640x360-30,1280x720-30,1920x1080-30,1920x1080-60.
# Environment: BENCH_DISPLAY (default :31), EMACS_GUI (default emacs-gtk; Emacs 30 from
# scripts/emacs-backports.sh measures on Emacs 30), BENCH_ONLY=first-picture (only the times to
# a first picture: mpv started, the buffer shown again, M-x trel-video-mpv-play typed).
# Installs mpv, Xvfb, ffmpeg and a graphical Emacs when missing (Debian), builds the module in
# Release (build-bench/), generates H.264 files with ffmpeg (kept in build-bench/media), and runs
# bench/player-vs-mpv.el in the graphical Emacs, which prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-8}
rounds=${2:-2}
cases=${3:-640x360-30,1280x720-30,1920x1080-30,1920x1080-60}
display=${BENCH_DISPLAY:-:31}
emacs_gui=${EMACS_GUI:-emacs-gtk}

# Only what this benchmark needs. A graphical Emacs is installed only where no other Emacs
# package is: emacs-gtk and emacs-nox replace each other.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for p in mpv xvfb ffmpeg cmake ninja-build g++ libmpv-dev python3 libx11-6; do
  installed "$p" || need+=("$p")
done
if ! command -v "$emacs_gui" >/dev/null; then
  if installed emacs-nox || installed emacs-lucid || installed emacs-pgtk; then
    echo "player-vs-mpv: $emacs_gui is missing; install emacs-gtk (it replaces emacs-nox)" \
      "or set EMACS_GUI to a graphical Emacs" >&2
    exit 1
  fi
  need+=(emacs-gtk)
fi
if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

mkdir -p build-bench/media
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_TESTS=OFF \
  >build-bench/configure.log 2>&1 || { cat build-bench/configure.log; exit 1; }
cmake --build build-bench -j2 --target trel-video-mpv >/dev/null

# Long enough for the warm-up, the measured window and the turns; the same files every run.
duration=$((seconds + 8))
IFS=, read -r -a list <<<"$cases"
for c in "${list[@]}" 1920x1080-30; do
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

Xvfb "$display" -screen 0 2048x1280x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
out=$(mktemp)
trap 'kill $xvfb 2>/dev/null; rm -f "$out"' EXIT
if command -v xdpyinfo >/dev/null; then
  for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
else
  sleep 1
fi

DISPLAY=$display BENCH_XVFB_PID=$xvfb "$emacs_gui" -Q -l "$root/bench/player-vs-mpv.el" \
  "$root/build-bench/trel-video-mpv.so" "$root/lisp" "$out" "$seconds" "$rounds" \
  "$root/build-bench/media" "$cases" >/dev/null 2>&1 || true
cat "$out"
