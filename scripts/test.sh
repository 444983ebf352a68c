#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the module, the fake libmpv and the tests, run by CTest (ERT suites in real Emacs against
#      the real libmpv and the fake, GoogleTest units);
#   2. the same suites built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the threaded suites built with ThreadSanitizer;
#   4. the Windows module cross-built with mingw-w64, checked to export exactly two symbols;
#   5. the Windows tests (platform layer units, the module driven by an Emacs stand-in) run
#      under Wine, when Wine is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

build() { # dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

step "build and test"
build build
(cd build && ctest --output-on-failure -j "$jobs")

step "AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTREL_SANITIZE=address,undefined
(cd build-asan && ctest --output-on-failure -j "$jobs")

step "ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_SANITIZE=thread
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L threads)

step "Windows module (mingw-w64)"
build build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
exports=$(x86_64-w64-mingw32-objdump -p build-win/trel-video-mpv.dll |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR>1 {print $NF}' | sort | tr '\n' ' ')
echo "trel-video-mpv.dll exports: $exports"
[ "$exports" = "emacs_module_init plugin_is_GPL_compatible " ] ||
  { echo "unexpected exports"; exit 1; }

step "Windows tests under Wine"
if command -v wine >/dev/null 2>&1; then
  started=$(date +%s)
  status=0
  (cd build-win && ctest --output-on-failure -j "$jobs") 2>&1 | tee build-win/wine-tests.log || status=$?
  # The prefix and server fixtures are not counted as tests.
  results=$(grep -E 'Test +#[0-9]+: ' build-win/wine-tests.log | grep -vE ': wine-(prefix|stop) ' || true)
  total=$(printf '%s\n' "$results" | grep -c 'Test' || true)
  passed=$(printf '%s\n' "$results" | grep -cE ' Passed +[0-9.]+ sec' || true)
  echo "Windows tests under Wine: $passed passed, $((total - passed)) failed"
  echo "(the Wine tests took $(($(date +%s) - started)) s)"
  [ "$status" -eq 0 ] && [ "$total" -gt 0 ] && [ "$passed" -eq "$total" ] ||
    { echo "Windows tests under Wine failed"; exit 1; }
else
  echo "Windows tests under Wine: skipped: Wine not available"
fi

step "all tests passed"
