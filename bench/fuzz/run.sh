#!/usr/bin/env bash
# The fuzz script (tests/fuzz/fuzz.el) for longer than CTest runs it: SEEDS seeds against the
# real libmpv and as many against the fake one, each for at most CALLS calls or SECONDS seconds,
# in the AddressSanitizer and UndefinedBehaviorSanitizer build. A failing seed replays with the
# command it prints.
# Usage: bench/fuzz/run.sh [SEEDS [CALLS [SECONDS]]]   (defaults: 4 20000 300; about 40 minutes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TREL_FUZZ_BUILD:-$root/build-asan}
seeds=${1:-4}
calls=${2:-20000}
seconds=${3:-300}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTREL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j2 --target trel-video-mpv fake_mpv ovix_host >/dev/null

export TREL_TEST_MODULE=$build/trel-video-mpv.so
export TREL_TEST_FAKE=$build/fake/libmpv.so.2
export TREL_TEST_HOST=$build/host/ovix-test-host.so
sanitizer=$(c++ -print-file-name=libasan.so)
deeper='(progn (defun trel-fuzz--deeper (n) (if (> n 0) (progn (trel-fuzz--deeper (1- n)) nil) (trel-fuzz-main))) (trel-fuzz--deeper 50))'
status=0
for mode in real fake; do
  for seed in $(seq 1 "$seeds"); do
    echo "== $mode libmpv, seed $seed"
    if ! LD_PRELOAD=$sanitizer ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        emacs -Q --batch --module-assertions -l "$root/tests/fuzz/fuzz.el" --eval "$deeper" \
        "$seed" "$calls" "$seconds" "$mode"; then
      echo "FAILED: $mode libmpv, seed $seed (replay: same command, same seed)"
      status=1
    fi
  done
done
exit $status
