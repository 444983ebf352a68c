#!/bin/sh
# Runs the stand-in's scenarios that write frames on Linux, against the system's libmpv, so that
# the Windows run has frames of the same sources at the same times to compare its own with.
#   real-linux-frames.sh SOURCE BUILD RUNS MEDIA SCENARIO...
# BUILD is a Linux build of the project in SOURCE, configured here when it is not one yet; its
# module and stand-in are brought up to date first.
set -eu
src=$1 build=$2 runs=$3 media=$4
shift 4
if [ ! -f "$build/CMakeCache.txt" ]; then
  mkdir -p "$build"
  cmake -S "$src" -B "$build" -G Ninja >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" --target trel-video-mpv trel_real_host
for scenario; do
  "$build/win/trel_real_host" "$scenario" "$build/trel-video-mpv.so" "$runs" "$media"
done
