#!/usr/bin/env bash
# Makes the packages a user installs without the repository, named by the Version header of
# lisp/trel-video-mpv.el:
#   trel-video-mpv-VERSION.tar                  what MELPA would build from recipes/trel-video-mpv:
#       the Lisp files and the module's sources (built on demand), for M-x package-install-file
#       on any system with CMake and a C++ compiler, Emacs 28 included (no package-vc there);
#   trel-video-mpv-VERSION-windows-x86_64.zip   a folder trel-video-mpv/ with the Lisp files, the
#       Windows module trel-video-mpv.dll beside them (nothing to build), the package's
#       description and autoloads, so that package.el takes the folder unpacked into its
#       package-user-dir for an installed package, and a README.txt.
#   scripts/bundle.sh [source|windows|all] [OUT-DIR] [DLL]
# OUT-DIR defaults to build/dist. The Windows module is DLL, by default the one that
# scripts/test.sh cross-builds and tests under Wine, build-win/trel-video-mpv.dll (built here
# when it is missing), shipped without its debugging sections. Prints the paths it made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-all}
out=$(mkdir -p "${2:-$root/build/dist}" && cd "${2:-$root/build/dist}" && pwd)
dll=${3:-}
emacs=${EMACS:-emacs}
name=trel-video-mpv

lisp() { "$emacs" -Q --batch -l "$root/scripts/bundle.el" "$root" "$@"; }
version=$(lisp version)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

source_package() {
  local dir=$stage/$name-$version tar=$out/$name-$version.tar
  lisp files "$dir"
  lisp describe "$dir"
  rm -f "$tar"
  # package.el reads the tar itself, so a plain one: no owner names, no extensions.
  tar -C "$stage" --format=ustar --owner=0 --group=0 --numeric-owner --sort=name \
    -cf "$tar" "$name-$version"
  echo "$tar"
}

windows_bundle() {
  local dir=$stage/windows/$name zip=$out/$name-$version-windows-x86_64.zip
  if [ -z "$dll" ]; then
    dll=$root/build-win/$name.dll
    if [ ! -f "$dll" ]; then
      cmake -S "$root" -B "$root/build-win" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
      cmake --build "$root/build-win" --target "$name" >&2
    fi
  fi
  mkdir -p "$dir"
  cp "$root"/lisp/*.el "$dir/"
  x86_64-w64-mingw32-strip --strip-debug -o "$dir/$name.dll" "$dll"
  lisp describe "$dir"
  lisp autoloads "$dir" 2>/dev/null
  windows_readme >"$dir/README.txt"
  rm -f "$zip"
  (cd "$stage/windows" && zip -qrX "$zip" "$name")
  echo "$zip"
}

# Windows opens a .txt with Notepad, which wants CR LF line ends.
windows_readme() {
  sed 's/$/\r/' <<EOF
trel-video-mpv $version for 64-bit Windows
Watch video in an Emacs buffer through libmpv.

The folder trel-video-mpv holds the Emacs package and its module, trel-video-mpv.dll, already
built for 64-bit Windows: nothing needs to be compiled.

What you need
- GNU Emacs 28.1 or later for 64-bit Windows (the builds from gnu.org can load modules).
- libmpv-2.dll, the mpv library for 64-bit Windows, from either:
  - mpv's Windows builds: the archive named mpv-dev-x86_64-... (see "Windows" on
    https://mpv.io/installation/) holds libmpv-2.dll; or
  - MSYS2: pacman -S mingw-w64-ucrt-x86_64-mpv. The module finds its
    C:\\msys64\\ucrt64\\bin\\libmpv-2.dll by itself.

Installing
1. Unpack the folder trel-video-mpv into the folder elpa of your Emacs directory, so that you
   have elpa\\trel-video-mpv\\trel-video-mpv.el (Explorer's "Extract All" adds the zip's name
   to the destination: take it out). Unless you set HOME, that folder is
   C:\\Users\\YOU\\AppData\\Roaming\\.emacs.d\\elpa; in Emacs, C-h v package-user-dir RET names it.
2. Copy libmpv-2.dll into elpa\\trel-video-mpv, beside trel-video-mpv.dll (not needed for
   MSYS2's).
3. Start Emacs again: package.el finds the package installed (M-x list-packages shows it).
   On Emacs 29 and later, M-x package-recompile RET trel-video-mpv RET compiles it, so that
   it loads faster.
4. M-x trel-video-mpv-demo plays a test pattern; M-x trel-video-mpv-play plays a file, a
   folder or a playlist; C-h m in the player lists its keys (they are mpv's).

In your init file, with use-package (part of Emacs 29 and later):

  (use-package trel-video-mpv
    :defer t
    ;; Only when libmpv-2.dll is neither beside the module nor MSYS2's:
    ;; :custom (trel-video-mpv-libmpv "C:/path/to/libmpv-2.dll")
    )

The folder can live elsewhere too, say C:\\emacs-packages\\trel-video-mpv: then load its
autoloads from your init file, which also puts the folder on the load-path:

  (load "C:/emacs-packages/trel-video-mpv/trel-video-mpv-autoloads" nil t)

Updating: Windows keeps a loaded module locked. Quit Emacs, replace the folder with the new
one (keep your libmpv-2.dll), and start Emacs again.

When libmpv-2.dll cannot be found, the player says so and where to put it.
EOF
}

case $kind in
  source) source_package ;;
  windows) windows_bundle ;;
  all) source_package; windows_bundle ;;
  *) echo "usage: scripts/bundle.sh [source|windows|all] [OUT-DIR] [DLL]" >&2; exit 2 ;;
esac
