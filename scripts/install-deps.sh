#!/usr/bin/env bash
# Installs what is missing of one of two sets of Debian 12 packages, and says which:
#   scripts/install-deps.sh demo   what the demo needs: the build tools, libmpv and a windowed Emacs
#   scripts/install-deps.sh [dev]  what building, testing and benchmarking need: the demo's set and
#                                  the developers' tools (the Windows build and Wine, GoogleTest,
#                                  Xvfb, independent readers of the frames, ffmpeg, tesseract,
#                                  package-lint)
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

set=${1:-dev}
case $set in
  demo | dev) ;;
  *) echo "usage: scripts/install-deps.sh [demo|dev]" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build make g++            # the build (make: CMake's default, for builds on demand)
  libmpv-dev                            # libmpv's headers and library
)
if [ "$set" = dev ]; then
  packages+=(
    pkg-config clang-format             # the build's checks
    libgtest-dev googletest             # C++ unit tests, and GoogleTest's sources for Windows
    mingw-w64                           # the Windows build
    wine wine64                         # running the Windows tests
    libtiff-tools python3-pil imagemagick # independent readers of the frames the module writes
    xvfb xauth xdotool                  # the display tests' virtual X server, and real clicks
    weston                              # the Wayland compositor of the pure GTK display test
    ffmpeg                              # the benchmark's reference, test media, clips
    tesseract-ocr tesseract-ocr-eng     # text read from frames into notes
    fonts-dejavu-core                   # the font of the text drawn on the notes' fixtures
    elpa-package-lint                   # package-lint, as package archives lint packages
    git zip unzip                       # installing as a user would, and the bundles
  )
fi
echo "install-deps: the $set set: ${packages[*]}, a windowed Emacs"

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
