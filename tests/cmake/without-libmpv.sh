#!/bin/sh
# Usage: without-libmpv.sh COMMAND [ARGUMENT...]
# Runs COMMAND where the loader can find no installed libmpv: in a private user and mount
# namespace, every libmpv in the library directories is covered by an empty file. Nothing
# outside the command's own process tree sees the change. Exits 77 (CTest's "skipped") where
# the system refuses unprivileged namespaces.
set -eu

if [ -z "${TREL_WITHOUT_LIBMPV:-}" ]; then
  unshare --user --map-root-user --mount true 2>/dev/null || {
    echo "without-libmpv: no unprivileged user and mount namespaces here; skipped"
    exit 77
  }
  TREL_WITHOUT_LIBMPV=1 exec unshare --user --map-root-user --mount sh "$0" "$@"
fi
unset TREL_WITHOUT_LIBMPV LD_LIBRARY_PATH

# The dynamic linker's cache, then the directories the loader's fixed candidates name. Each
# file is covered once: a second cover would land on the empty file itself.
cached=$( (ldconfig -p 2>/dev/null || /sbin/ldconfig -p 2>/dev/null || true) |
  awk '/libmpv/ {print $NF}')
files=$(for f in $cached /lib/*/libmpv.so* /usr/lib/*/libmpv.so* /lib/libmpv.so* \
  /lib64/libmpv.so* /usr/lib/libmpv.so* /usr/lib64/libmpv.so* /usr/local/lib/libmpv.so* \
  /usr/local/lib64/libmpv.so*; do
  [ -e "$f" ] && readlink -f "$f"
done | sort -u)

empty=$(mktemp)
for f in $files; do
  mount --bind "$empty" "$f"
  echo "without-libmpv: covered $f"
done
rm -f "$empty" # the covers keep the file; its name goes now
exec "$@"
