#!/usr/bin/env bash
# Builds the extension with warnings as errors, the way a PECL user would:
# phpize, configure, make. By default in the source tree (modules/ombrix.so);
# with OMBRIX_BUILD_DIR in a copy of the sources there (DIR/modules/ombrix.so),
# so that builds for several PHP versions live side by side. PHPIZE and
# PHP_CONFIG choose the PHP version (default: phpize and php-config in PATH).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${OMBRIX_BUILD_DIR:-$root}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ "$dir" != "$root" ]; then
  # What config.m4 and Makefile.frag build from, without what an in-tree
  # build left beside it, with modification times kept so that make
  # rebuilds only what changed.
  sources=()
  for f in config.m4 Makefile.frag sources.txt scripts/tools-features.sh php_ombrix.h src tools; do
    [ ! -e "$root/$f" ] || sources+=("$f")
  done
  (cd "$root" && tar -cf - --exclude='*.lo' --exclude='*.o' --exclude='*.dep' \
    --exclude=.libs --exclude=.deps "${sources[@]}") | tar -C "$dir" -xf -
fi
cd "$dir"
# Configured again when the build description changed (Makefile.frag is
# pasted into the Makefile by configure; sources.txt is read by configure,
# and a folder it names by a pattern, tools/lib/*.cc, changes when a file
# comes or goes).
stale=no
[ -f Makefile ] || stale=yes
for f in config.m4 Makefile.frag sources.txt \
    $(sed -n 's|^[a-z_]*[[:space:]]*\([^[:space:]]*\)/[^/[:space:]]*[*?].*|\1|p' sources.txt 2> /dev/null); do
  [ ! -e "$f" ] || [ ! "$f" -nt Makefile ] || stale=yes
done
if [ "$stale" = yes ]; then
  "${PHPIZE:-phpize}" > build-phpize.log 2>&1 || { cat build-phpize.log; exit 1; }
  ./configure --with-php-config="${PHP_CONFIG:-php-config}" --enable-ombrix-dev > build-configure.log
fi
make -j"$(nproc)" > build-make.log 2>&1 || { cat build-make.log; exit 1; }
echo "built $dir/modules/ombrix.so"
