#!/usr/bin/env bash
# Installs the package as a user would and plays its demo:
#   install-as-user.sh EMACS SOURCE-DIR [vc|file]
# As a user who is not root (trel-install-test, made here when run as root), with a home and an
# Emacs directory of its own and nothing in its environment but PATH and HOME:
#   vc    (Emacs 29 and later, the default there) package-vc-install from a file:// clone of
#         the tree under test, its tracked and new files as they are now;
#   file  (the default before Emacs 29) package-install-file of the source package that
#         scripts/bundle.sh makes from the tree under test.
# The install must print no warning, error or failure, and leave compiled exactly the package's
# own Lisp files. Then a new Emacs of that user loads the package, builds the module on demand
# under the user's home and plays the demo headless until it has shown frames.
set -euo pipefail
emacs=$1
source=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
major=$("$emacs" -Q --batch --eval '(princ emacs-major-version)')
mode=${3:-$([ "$major" -ge 29 ] && echo vc || echo file)}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/trel-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
home=$tmp/home
mkdir "$home"

user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  user=trel-install-test
  # Tests run in parallel: another one may be making the same user.
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$user" 2>/dev/null || id -u "$user" >/dev/null
fi
# A user's session: no display, no variables of this one.
as_user() {
  local run=(env -i "HOME=$home" "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=C.UTF-8" "$@")
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "${run[@]}"
  else
    "${run[@]}"
  fi
}

# The tree under test as a repository of its own: what a clone of it would hold.
git -C "$source" rev-parse --git-dir >/dev/null ||
  { echo "$source is not a git checkout: the test installs what a clone of it holds"; exit 1; }
repo=$tmp/trel-video-mpv
mkdir "$repo"
git -C "$source" ls-files -z -c -o --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$source/$f" ] && printf '%s\0' "$f"; done |
  tar -C "$source" --null -T - -cf - | tar -C "$repo" -xf -
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@localhost commit -q -m "the tree under test"
if [ "$mode" = file ]; then
  "$repo/scripts/bundle.sh" source "$tmp/dist" >"$tmp/bundle.log" 2>&1 ||
    { cat "$tmp/bundle.log"; exit 1; }
  target=$(echo "$tmp"/dist/trel-video-mpv-*.tar)
fi
chown -R "$user:" "$home" "$repo" ${target:+"$target"}

# An Emacs unpacked under a directory this user may not enter (root's home, say) runs from a
# copy: scripts/emacs-backports.sh's launcher and the tree it names.
if ! as_user "$emacs" -Q --batch --eval '(kill-emacs 0)' >/dev/null 2>&1; then
  dir=$(cd "$(dirname "$emacs")" && pwd)
  [ -d "$dir/root" ] && grep -q "$dir/root" "$emacs" ||
    { echo "user $user cannot run $emacs"; exit 1; }
  echo "user $user cannot run $emacs: running a copy of it"
  mkdir "$tmp/emacs"
  cp -a "$dir/root" "$tmp/emacs/root"
  sed "s#$dir/root#$tmp/emacs/root#g" "$emacs" >"$tmp/emacs/emacs"
  chmod 755 "$tmp/emacs/emacs"
  find "$tmp/emacs/root" -type l -lname "$dir/root/*" | while read -r link; do
    ln -sfn "$(readlink "$link" | sed "s#^$dir/root#$tmp/emacs/root#")" "$link"
  done
  emacs=$tmp/emacs/emacs
fi

status=0
started=$(date +%s)
case $mode in
  vc) as_user "$emacs" -Q --batch -l "$here/install.el" vc "file://$repo" >"$tmp/install.log" 2>&1 ||
    status=$? ;;
  file) as_user "$emacs" -Q --batch -l "$here/install.el" file "$target" >"$tmp/install.log" 2>&1 ||
    status=$? ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
echo "==== install ($mode) as $user on Emacs $major, $(($(date +%s) - started)) s ===="
cat "$tmp/install.log"
[ "$status" -eq 0 ] || { echo "the install failed (status $status)"; exit 1; }
if grep -nE '\b(Warning|Error|failed)\b' "$tmp/install.log"; then
  echo "the install printed the warnings, errors or failures above"
  exit 1
fi
# Compiled: the package's Lisp files, each of them, and nothing else of the tree.
compiled=$(cd "$home/.emacs.d/elpa" && find . -name '*.elc' | sed 's#.*/##; s#c$##' | sort)
expected=$(cd "$source/lisp" && ls -- *.el | sort)
if [ "$compiled" != "$expected" ]; then
  echo "compiled:"; (cd "$home/.emacs.d/elpa" && find . -name '*.elc' | sort)
  echo "expected the package's own files, each once:"; echo "$expected"
  exit 1
fi

started=$(date +%s)
as_user "$emacs" -Q --batch -l "$here/install.el" play >"$tmp/play.log" 2>&1 || status=$?
echo "==== play as $user, $(($(date +%s) - started)) s ===="
cat "$tmp/play.log"
[ "$status" -eq 0 ] || { echo "playing the demo failed (status $status)"; exit 1; }
echo "installed with $mode and played the demo as $user"
