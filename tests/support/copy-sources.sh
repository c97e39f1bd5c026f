#!/usr/bin/env bash
# Copies the sources as a user gets them into DEST: the files git knows of
# (and new ones it does not ignore), without what a build in the tree left
# beside them (objects, dependency files naming this tree's paths, a
# configured Makefile). Outside a git checkout, the tree without the usual
# build products.
#   tests/support/copy-sources.sh DEST
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest=$1
mkdir -p "$dest"
cd "$root"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$dest" -xf -
else
  tar -cf - --exclude=./out --exclude=./.git --exclude='*.lo' --exclude='*.o' --exclude='*.dep' \
    --exclude=.libs --exclude=.deps --exclude=./tools-bin --exclude=./modules --exclude=./Makefile \
    --exclude=./config.status --exclude=./config.h --exclude=./autom4te.cache . | tar -C "$dest" -xf -
fi
