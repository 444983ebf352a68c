#!/bin/sh
# Usage: layout-check.sh SOURCE_DIR
# The folders of src/ depend in one direction only: the graph of their includes has no cycle,
# and the Lisp boundary and the platform layer include nothing else of src/.
set -eu
src=$(cd "$1/src" && pwd)

edges=$(
  find "$src" -name '*.cpp' -o -name '*.h' | sort | while read -r file; do
    dir=$(dirname "$file")
    from=${file#"$src"/}
    from=${from%%/*}
    sed -n 's/^#include "\(.*\)"/\1/p' "$file" | while read -r inc; do
      target=$(realpath -m "$dir/$inc")
      case $target in "$src"/*) ;; *) continue ;; esac
      to=${target#"$src"/}
      to=${to%%/*}
      [ "$from" = "$to" ] || echo "$from $to"
    done
  done | sort -u)

echo "$edges"
status=0
for bottom in lisp platform; do
  if echo "$edges" | grep -q "^$bottom "; then
    echo "src/$bottom includes another folder of src/"
    status=1
  fi
done
# tsort fails on a cycle and names the folders on it.
if ! echo "$edges" | tsort >/dev/null; then
  echo "the folders of src/ include each other in a cycle"
  status=1
fi
exit $status
