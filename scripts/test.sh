#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the module, the fake libmpv and the tests, run by CTest (ERT suites in real Emacs against
#      the real libmpv and the fake, GoogleTest units, the windowed display tests on Xvfb, the
#      package's lint, the package installed by a user from scripts/bundle.sh's source package);
#   2. the ERT suites, the package's compile, checkdoc and package-lint checks, the display tests
#      and the install by a user (package-vc-install) again on Emacs 30 (Debian's
#      bookworm-backports build, unpacked into build/emacs30, not installed), with one line of
#      counts for each Emacs, and the display test of libmpv drawing into a GL widget of Emacs
#      30's pure GTK build on weston (unpacked into build/emacs30-pgtk);
#   3. the same suites built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. the threaded suites built with ThreadSanitizer;
#   5. libmpv for Windows, cross-built from Debian's sources once per machine
#      (scripts/libmpv-win.sh, about 40 minutes of processor time the first time; it starts
#      at the beginning, at the lowest priority, beside steps 1 to 4);
#   6. the Windows module cross-built with mingw-w64, checked to export exactly two symbols;
#   7. the Windows tests (platform layer units, the module driven by an Emacs stand-in against
#      the fake libmpv, the Windows bundle of scripts/bundle.sh) run under Wine, when Wine is
#      installed;
#   8. the Windows tests against the real libmpv-2.dll under Wine: the stand-in plays, renders
#      frames that are compared with the Linux build's, and has libmpv draw into a Win32
#      window on Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$(date +%s)

scripts/install-deps.sh dev

step() { printf '\n==== %s (at %d s) ====\n' "$*" $(($(date +%s) - started)); }

# The first build of libmpv for Windows takes about half an hour of processor time, and the
# steps before the Wine tests leave the processors idle for much of theirs (players run in real
# time, display tests wait for the screen). It starts now at the lowest priority, so that it
# takes only what the tests leave; step 5 waits for it (the script's lock) and says how it went.
# On a machine that has built it before, it finds its result in a second or two.
mkdir -p build
setsid nice -n 19 scripts/libmpv-win.sh >build/libmpv-win.log 2>&1 &
libmpv_win_job=$!
# Its compilers go with it should this script end early.
trap 'kill -- -$libmpv_win_job 2>/dev/null || kill $libmpv_win_job 2>/dev/null || true' EXIT

build() { # dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

# ctest in DIR with further arguments, its output kept in DIR/ctest.log; answers its status.
run_ctest() {
  local dir=$1
  shift
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$dir/ctest.log" ||
    status=$?
  return $status
}

# Counts of the tests in DIR's ctest.log whose names begin with PREFIX: "PASSED FAILED SKIPPED".
counts() {
  local results passed skipped
  results=$(grep -E "Test +#[0-9]+: $2" "$1/ctest.log" || true)
  [ -n "$results" ] || { echo 0 0 0; return; }
  passed=$(grep -cE ' Passed +[0-9.]+ sec' <<<"$results" || true)
  skipped=$(grep -c '\*\*\*Skipped' <<<"$results" || true)
  echo "$passed $(($(wc -l <<<"$results") - passed - skipped)) $skipped"
}

# The lines that tell how the ERT suites and the display tests of DIR's last ctest run went on
# the Emacs EMACS, such as "ERT suites on Emacs 30.1: 21 passed, 0 failed (312 ERT tests, 1 of
# them skipped)": the suites as CTest ran them, then the tests in them.
summary() {
  local dir=$1 emacs=$2 version passed failed skipped tests tskipped line reason
  version=$("$emacs" -Q --batch --eval '(princ emacs-version)')
  read -r passed failed skipped < <(counts "$dir" ert-)
  # Each suite's own closing line, "Ran N tests, N results as expected, N unexpected[, N skipped]".
  read -r tests tskipped < <(grep -hE '^Ran [0-9]+ tests?,' "$dir"/Testing/Temporary/LastTest*.log |
    awk '{t += $2; for (i = 1; i < NF; i++) if ($(i + 1) ~ /^skipped/) s += $i}
         END {print t + 0, s + 0}')
  line="ERT suites on Emacs $version: $passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
  echo "$line ($tests ERT tests, $tskipped of them skipped)"
  read -r passed failed skipped < <(counts "$dir" display-)
  line="Display tests on Emacs $version: $passed passed, $failed failed"
  if [ "$skipped" -gt 0 ]; then
    reason=$(grep -h '^display test skipped: ' "$dir"/Testing/Temporary/LastTest*.log | head -1)
    line+=", $skipped skipped (${reason#display test skipped: })"
  fi
  echo "$line"
}

status=0
step "build and test"
build build
# The weston test runs once, with Emacs 30's pure GTK build, in the next step.
run_ctest build -LE wayland || status=1
emacs=$(grep -E '^EMACS:' build/CMakeCache.txt | cut -d= -f2)

step "Emacs 30: ERT suites, package checks and display tests"
emacs30=$(scripts/emacs-backports.sh build/emacs30)
emacs30_pgtk=$(scripts/emacs-backports.sh --pgtk build/emacs30-pgtk)
build build-emacs30 -DEMACS="$emacs30" -DTREL_GUI_EMACS="$emacs30" -DTREL_PGTK_EMACS="$emacs30_pgtk"
run_ctest build-emacs30 -L 'ert|lint|display|install' || status=1

step "ERT suites and display tests on each Emacs"
summary build "$emacs"
summary build-emacs30 "$emacs30"
[ "$status" -eq 0 ] || { echo "tests failed"; exit 1; }

step "AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTREL_SANITIZE=address,undefined
(cd build-asan && ctest --output-on-failure -j "$jobs")

step "ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_SANITIZE=thread
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L threads)

step "libmpv for Windows (cross-built from Debian's sources, once per machine)"
# Its output, then again in the foreground: a build that failed in the background goes on from
# the part that failed, and says why if it fails again.
wait "$libmpv_win_job" || true
cat build/libmpv-win.log
libmpv_win=$(scripts/libmpv-win.sh)
echo "libmpv-2.dll: $libmpv_win/libmpv-2.dll"
cat "$libmpv_win/../times.txt"

step "Windows module (mingw-w64)"
# The Windows bundle is checked with Emacs 30's package.el, which can also compile it in place.
build build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTREL_BUNDLE_EMACS="$emacs30" -DTREL_WIN_LIBMPV_DIR="$libmpv_win" \
  -DTREL_LINUX_BUILD_DIR="$root/build"
exports=$(x86_64-w64-mingw32-objdump -p build-win/trel-video-mpv.dll |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR>1 {print $NF}' | sort | tr '\n' ' ')
echo "trel-video-mpv.dll exports: $exports"
[ "$exports" = "emacs_module_init plugin_is_GPL_compatible " ] ||
  { echo "unexpected exports"; exit 1; }

# "PASSED FAILED" of the tests in LOG, the fixtures that set up and tear down not counted.
wine_counts() {
  local results total passed
  results=$(grep -E 'Test +#[0-9]+: ' "$1" |
    grep -vE ': (wine-(prefix|stop)|win-real-(media|linux-frames)) ' || true)
  total=$(printf '%s\n' "$results" | grep -c 'Test' || true)
  passed=$(printf '%s\n' "$results" | grep -cE ' Passed +[0-9.]+ sec' || true)
  echo "$passed $((total - passed))"
}

step "Windows tests under Wine"
if command -v wine >/dev/null 2>&1; then
  wine_started=$(date +%s)
  fake_status=0
  (cd build-win && ctest --output-on-failure -j "$jobs" -LE wine-real) 2>&1 |
    tee build-win/wine-tests.log || fake_status=$?
  fake_seconds=$(($(date +%s) - wine_started))

  step "Windows tests against the real libmpv under Wine"
  real_started=$(date +%s)
  real_status=0
  (cd build-win && ctest --output-on-failure -j "$jobs" -L wine-real) 2>&1 |
    tee build-win/wine-real-tests.log || real_status=$?

  read -r fake_passed fake_failed < <(wine_counts build-win/wine-tests.log)
  read -r real_passed real_failed < <(wine_counts build-win/wine-real-tests.log)
  echo "Windows tests under Wine: $fake_passed passed, $fake_failed failed"
  echo "Windows tests against the real libmpv under Wine: $real_passed passed, $real_failed failed"
  real_seconds=$(($(date +%s) - real_started))
  echo "(the Wine tests took $fake_seconds s, those against the real libmpv $real_seconds s)"
  [ "$fake_status" -eq 0 ] && [ "$fake_passed" -gt 0 ] && [ "$fake_failed" -eq 0 ] ||
    { echo "Windows tests under Wine failed"; exit 1; }
  [ "$real_status" -eq 0 ] && [ "$real_passed" -gt 0 ] && [ "$real_failed" -eq 0 ] ||
    { echo "Windows tests against the real libmpv under Wine failed"; exit 1; }
else
  echo "Windows tests under Wine: skipped: Wine not available"
  echo "Windows tests against the real libmpv under Wine: skipped: Wine not available"
fi

step "all tests passed"
