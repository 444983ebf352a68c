#!/usr/bin/env bash
# Unpacks the Emacs of Debian 12's bookworm-backports suite (Emacs 30) into DIR and writes
# DIR/emacs, which runs it in place. Nothing is installed: the system's Emacs stays as it is, and
# apt reads the backports suite through a configuration and package lists of its own under DIR.
# Prints the path of DIR/emacs.
#   scripts/emacs-backports.sh [--pgtk] [DIR]
# The flavour is emacs-gtk (X, default DIR build/emacs30), or with --pgtk emacs-pgtk, the pure GTK
# build that Wayland users run (default DIR build/emacs30-pgtk).
# The libraries it needs, ordinary bookworm packages, are installed through scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=gtk
if [ "${1:-}" = --pgtk ]; then
  flavour=pgtk
  shift
fi
default_dir=build/emacs30
[ "$flavour" = gtk ] || default_dir=build/emacs30-$flavour
dir=$(mkdir -p "${1:-$default_dir}" && cd "${1:-$default_dir}" && pwd)
package=emacs-$flavour
launcher=$dir/emacs

# Already unpacked and working: nothing to do.
if [ -x "$launcher" ] && "$launcher" -Q --batch --eval '(kill-emacs 0)' >/dev/null 2>&1; then
  echo "$launcher"
  exit 0
fi

apt_dir=$dir/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main" \
  >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1")
echo "emacs-backports: reading bookworm-backports' package list" >&2
apt-get "${apt_opts[@]}" -qq update >&2
# The lists name the backports suite alone, so its newest build comes first.
version=$(apt-cache "${apt_opts[@]}" madison "$package" | awk -F' *[|] *' 'NR==1 {print $2}')
[ -n "$version" ] || { echo "emacs-backports: no $package in bookworm-backports" >&2; exit 1; }
echo "emacs-backports: unpacking $package $version into $dir" >&2
rm -rf "$dir/root" "$dir/debs"/*.deb
(cd "$dir/debs" &&
  apt-get "${apt_opts[@]}" -qq download \
    "$package=$version" "emacs-common=$version" "emacs-bin-common=$version" >&2)
for deb in "$dir/debs"/*.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done

# Its libraries are ordinary bookworm packages that sit beside the system's own Emacs.
libraries=$(dpkg-deb -f "$dir"/debs/"$package"_*.deb Depends | tr ',' '\n' |
  sed -E 's/[|].*//; s/\(.*\)//; s/ //g' | grep -vE '^emacs-(bin-)?common$' | tr '\n' ' ')
TREL_EXTRA_PACKAGES="$libraries" scripts/install-deps.sh >&2

root=$dir/root
binary=$root/usr/bin/$package
missing=$(ldd "$binary" | awk '/not found/ {print $1}' | tr '\n' ' ')
if [ -n "$missing" ]; then
  echo "emacs-backports: libraries missing for $binary: $missing(scripts/install-deps.sh installs them)" >&2
  exit 1
fi
share=$(echo "$root"/usr/share/emacs/[0-9]*)
libexec=$(echo "$root"/usr/libexec/emacs/[0-9]*/*-linux-gnu)
# Emacs looks for its dump file beside the executable first: Emacs processes started by this one
# (from invocation-directory) find it there too, and inherit the variables below.
ln -sf "$(echo "$libexec"/emacs-*.pdmp)" "$root/usr/bin/$package.pdmp"
cat >"$launcher" <<EOF
#!/bin/sh
# $package $version from Debian's bookworm-backports, unpacked in $root (scripts/emacs-backports.sh).
EMACSLOADPATH='$share/lisp' EMACSDATA='$share/etc' EMACSDOC='$share/etc' EMACSPATH='$libexec'
export EMACSLOADPATH EMACSDATA EMACSDOC EMACSPATH
exec '$binary' "\$@"
EOF
chmod +x "$launcher"
"$launcher" -Q --batch --eval '(kill-emacs (if (>= emacs-major-version 30) 0 1))' ||
  { echo "emacs-backports: $launcher does not run" >&2; exit 1; }
echo "$launcher"
