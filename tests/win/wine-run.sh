#!/bin/sh
# Runs a Windows program under Wine with no display, in a Wine prefix of the build tree's own.
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run PROGRAM
#   wine-run.sh PREFIX --init              make the prefix (once) and start its Wine server
#   wine-run.sh PREFIX --stop              end the prefix's Wine server and all its processes
# Nothing may wait for a window or a dialog: no display is offered, the .NET and HTML engines
# (whose installers would ask) and the desktop menu builder are switched off, and a crash prints
# its backtrace on the console and ends the process. The tests of windows name the X display
# they made in TREL_WINE_DISPLAY; a prefix is then used with that display alone.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
[ -z "${TREL_WINE_DISPLAY:-}" ] || export DISPLAY="$TREL_WINE_DISPLAY"

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  # Tests start in parallel; one of them makes the prefix while the others wait for it.
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot --init >"$prefix.init.log" 2>&1
      wineserver -w
    fi
  ) 9>"$prefix.lock"
fi
case "${1:-}" in
  --init)
    # A server that outlives each test program spares every program its start; it ends by
    # itself a minute after the last program, should --stop never come. The first program
    # starts Wine's services, which live as long as the server and keep the output streams
    # they inherit: here they get none, so no test's output stays open after it has ended.
    wineserver -p60 </dev/null >/dev/null 2>&1
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1
    exit 0
    ;;
  --stop)
    wineserver -k 2>/dev/null || true
    exit 0
    ;;
esac
# Wine has been seen, rarely, to end a program at its start with a failure and not one byte of
# output, before the program's first line could run. A test that ran always prints something,
# so such a run is started once more, with Wine's error channel on to say why should it fail
# again; any run that printed anything stands as it is. The output still streams as it comes,
# so that a test killed for taking too long shows how far it got.
out=$(mktemp)
trap 'rm -f "$out" "$out.status"' EXIT
run() {
  { "$@" 2>&1; echo $? >"$out.status"; } | tee "$out"
  return "$(cat "$out.status")"
}
status=0
run wine "$@" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: the program ended with status $status before printing anything; starting it again"
  status=0
  export WINEDEBUG=err+all
  run wine "$@" || status=$?
fi
exit "$status"
