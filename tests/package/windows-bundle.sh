#!/usr/bin/env bash
# Makes the Windows bundle from the cross build and checks it as a Windows user gets it:
#   windows-bundle.sh SOURCE-DIR OUT-DIR MODULE HOST FAKE FAKE-MISSING-ONE WINE-RUN WINE-PREFIX EMACS
# MODULE is the cross-built trel-video-mpv.dll, HOST the Emacs stand-in (trel_emacs_host.exe), FAKE
# and FAKE-MISSING-ONE the fake libmpv-2.dll and its incomplete twin; the bundle is left in
# OUT-DIR. Checked:
#   - the zip holds one folder, trel-video-mpv/, with every lisp/*.el, trel-video-mpv.dll, the
#     package's description and autoloads and README.txt, and nothing else;
#   - the DLL exports exactly the two symbols Emacs looks for, and needs no DLL of the toolchain;
#   - under Wine, the stand-in loads the DLL from the unpacked folder and drives players, and the
#     DLL finds libmpv-2.dll put beside it, as README.txt tells the user to;
#   - unpacked into package-user-dir, as README.txt says, the folder is an installed package to
#     package.el, which compiles it with no warning or error (Emacs 29 and later), and the
#     package looks for the DLL beside itself.
set -euo pipefail
source=$(cd "$1" && pwd)
out=$2
module=$3
host=$4
fake=$5
fake_missing=$6
wine_run=$7
wine_prefix=$8
emacs=$9
name=trel-video-mpv

rm -rf "$out"
mkdir -p "$out"
zip=$(EMACS=$emacs "$source/scripts/bundle.sh" windows "$out" "$module")
version=$("$emacs" -Q --batch -l "$source/scripts/bundle.el" "$source" version)
echo "bundle: $zip"
[ "$(basename "$zip")" = "$name-$version-windows-x86_64.zip" ] ||
  { echo "the bundle is not named by the version $version"; exit 1; }

status=0
fail() { echo "FAILED: $*"; status=1; }

listing=$(unzip -Z1 "$zip" | sort)
expected=$( (echo "$name/"
  for f in README.txt "$name.dll" "$name-pkg.el" "$name-autoloads.el"; do echo "$name/$f"; done
  for f in "$source"/lisp/*.el; do echo "$name/$(basename "$f")"; done) | sort)
if [ "$listing" != "$expected" ]; then
  fail "the zip holds:"; echo "$listing"; echo "expected:"; echo "$expected"
fi

unpacked=$out/unpacked
mkdir "$unpacked"
unzip -q "$zip" -d "$unpacked"
dll=$unpacked/$name/$name.dll
exports=$(x86_64-w64-mingw32-objdump -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR>1 {print $NF}' | sort | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "emacs_module_init plugin_is_GPL_compatible " ] || fail "unexpected exports"
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ')
echo "imports: $imports"
# libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll: a user has none of them.
if grep -qiE '(^| )lib[^ ]*\.dll' <<<"$imports"; then fail "the DLL needs a DLL of the toolchain"; fi
grep -q "^trel-video-mpv $version for 64-bit Windows" "$unpacked/$name/README.txt" ||
  fail "README.txt does not name the version"

# The stand-in Emacs, with the module as the bundle has it: a player's life, the background
# pipeline, and libmpv-2.dll beside the module found without being named.
for scenario in life pipeline load-module-dir-first-name; do
  echo "---- emacs-host $scenario with $dll ----"
  "$wine_run" "$wine_prefix" "$host" "$scenario" "$dll" "$fake" "$fake_missing" "$out/host-runs" ||
    fail "the stand-in's scenario $scenario"
done

# package.el with the folder unpacked into package-user-dir, as README.txt says, on this system.
home=$out/home
mkdir -p "$home/.emacs.d/elpa"
unzip -q "$zip" -d "$home/.emacs.d/elpa"
log=$out/package-activate.log
HOME=$home "$emacs" -Q --batch -l "$source/tests/package/install.el" activate >"$log" 2>&1 ||
  fail "package.el with the folder in package-user-dir"
echo "---- the folder in package-user-dir ----"
cat "$log"
if grep -nE '\b(Warning|Error|failed)\b' "$log"; then fail "package.el printed the above"; fi

[ "$status" -eq 0 ] && echo "the Windows bundle $(basename "$zip") is complete and loads"
exit "$status"
