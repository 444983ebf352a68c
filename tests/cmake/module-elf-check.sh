#!/bin/sh
# Usage: module-elf-check.sh READELF NM MODULE
# The module carries no link-time dependency on libmpv (it is found at run time) and defines
# exactly the two dynamic symbols Emacs looks for.
set -eu
readelf=$1 nm=$2 module=$3

needed=$("$readelf" -d "$module" | grep '(NEEDED)')
echo "$needed"
# A dynamic section without libc would mean readelf read something else than a module.
echo "$needed" | grep -q 'libc\.so' || { echo "no dynamic section read"; exit 1; }
if "$readelf" -d "$module" | grep -qi 'libmpv'; then
  echo "the module links libmpv"
  exit 1
fi

exports=$("$nm" -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "emacs_module_init plugin_is_GPL_compatible " ] || { echo "unexpected exports"; exit 1; }
