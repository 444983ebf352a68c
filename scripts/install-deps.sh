#!/usr/bin/env bash
# Installs what building, testing and benchmarking need, on Debian 12, when any of it is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format # the build
  emacs-nox libmpv-dev                  # Emacs and libmpv's headers and library
  libgtest-dev googletest               # C++ unit tests, and GoogleTest's sources for Windows
  mingw-w64                             # the Windows build
  wine wine64                           # running the Windows tests
  libtiff-tools python3-pil imagemagick # independent readers of the frames the module writes
  ffmpeg                                # the benchmark's reference
)
if [ -n "${TREL_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$TREL_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
