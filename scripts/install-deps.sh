#!/usr/bin/env bash
# Installs what building, testing and benchmarking need, on Debian 12, when any of it is missing.
# It never removes a package (apt is told to stop rather than take one away), but for emacs-nox
# under CI.
#
# Emacs: the package plays video in a window, and the display test runs one on Xvfb, so the
# project needs an Emacs 28 or later that opens windows. An installed one is kept (Debian's
# emacs-gtk, emacs-lucid or emacs-pgtk, or an `emacs` on the PATH built with a window system);
# otherwise emacs-gtk is installed, which also runs in a terminal and in batch. Debian's emacs-nox
# conflicts with it: where emacs-nox is the only Emacs, it is left alone and this says how to
# replace it, except under CI (CI=true), where emacs-gtk replaces it.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format # the build
  libmpv-dev                            # libmpv's headers and library
  libgtest-dev googletest               # C++ unit tests, and GoogleTest's sources for Windows
  mingw-w64                             # the Windows build
  wine wine64                           # running the Windows tests
  # libmpv for Windows, cross-built from Debian's sources (scripts/libmpv-win.sh)
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev meson nasm autoconf automake libtool
  spirv-headers python3
  libtiff-tools python3-pil imagemagick # independent readers of the frames the module writes
  xvfb xauth xdotool                    # the display tests' virtual X server, and real clicks
  ffmpeg                                # the benchmark's reference
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# PROGRAM is an Emacs 28 or later that can open windows.
windowed_emacs() {
  "$1" -Q --batch --eval \
    "(kill-emacs (if (and (>= emacs-major-version 28) (fboundp 'x-create-frame)) 0 1))" \
    >/dev/null 2>&1
}

emacs_ok=""
replace_nox=""
for p in emacs-gtk emacs-lucid emacs-pgtk; do
  if installed "$p" && windowed_emacs "$p"; then
    emacs_ok=$p
    break
  fi
done
if [ -z "$emacs_ok" ] && command -v emacs >/dev/null 2>&1 && windowed_emacs emacs; then
  emacs_ok=$(command -v emacs)
fi
if [ -n "$emacs_ok" ]; then
  echo "install-deps: using the installed windowed Emacs ($emacs_ok)"
elif installed emacs-nox && [ "${CI:-}" = true ]; then
  # A CI machine is no one's own, and CI must run the display tests.
  echo "install-deps: under CI, emacs-gtk replaces emacs-nox: the display tests need windows"
  replace_nox=1
elif installed emacs-nox; then
  echo "install-deps: emacs-nox is installed and cannot open windows, so the player shows no"
  echo "  picture and the display tests cannot run. emacs-gtk is the same Emacs with windows (it"
  echo "  also runs in a terminal); it replaces emacs-nox, which this script never removes:"
  echo "    sudo apt-get install emacs-gtk"
else
  packages+=(emacs-gtk)
fi
# The module's header, emacs-module.h, comes with every Debian Emacs; an Emacs built from source
# leaves it elsewhere.
[ -e /usr/include/emacs-module.h ] || packages+=(emacs-common)

if [ -n "${TREL_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$TREL_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ -z "$replace_nox" ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi
if [ -n "$replace_nox" ]; then
  # emacs-nox, and nothing else, goes.
  removals=$($sudo apt-get install -s -qq --no-install-recommends emacs-gtk emacs-nox- |
    awk '/^Remv/ {print $2}' | tr '\n' ' ')
  [ "$removals" = "emacs-nox " ] ||
    { echo "install-deps: installing emacs-gtk would remove $removals; stopping"; exit 1; }
  $sudo apt-get install -y -qq --no-install-recommends emacs-gtk emacs-nox-
fi
