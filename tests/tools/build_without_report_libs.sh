#!/usr/bin/env bash
# A PECL user's build on a machine without the simdjson and zlib development
# files: configure says that ombrix-report is left out and which packages
# bring it, make builds the extension and the other tools, make install
# installs them; CMake likewise. The files are hidden in a private mount
# namespace (empty files bound over the headers and pkg-config files), so the
# machine itself is left as it is. Needs root; skips otherwise.
#   PHPIZE, PHP_CONFIG   the PHP to build against (default: in PATH)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Inside a chroot (the PHP 8.4 root) the propagation of / cannot be changed;
# there a new namespace is private already when every mount is.
if [ "$(id -u)" != 0 ]; then
  ns=()
elif unshare --mount --propagation private true 2> /dev/null; then
  ns=(unshare --mount --propagation private)
elif ! grep -q ' shared:' /proc/self/mountinfo && unshare --mount --propagation unchanged true 2> /dev/null; then
  ns=(unshare --mount --propagation unchanged)
else
  ns=()
fi
if [ ${#ns[@]} = 0 ]; then
  echo "build without simdjson and zlib: skipped (needs root and a private mount namespace)"
  exit 0
fi
work=$(mktemp -d /tmp/ombrix-nolibs-XXXXXX)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/support/copy-sources.sh" "$work/src-cmake"
(cd "$work/src-cmake" && tar -cf - config.m4 Makefile.frag php_ombrix.h src tools) | tar -C "$work" -xf -
hidden=()
for f in /usr/include/simdjson.h /usr/include/zlib.h /usr/include/zconf.h; do
  [ ! -e "$f" ] || hidden+=("$f")
done
for pc in simdjson zlib; do
  p=$(pkg-config --path "$pc" 2> /dev/null) && hidden+=("$(readlink -f "$p")")
done
for d in /usr/lib/*/cmake/simdjson /usr/lib/cmake/simdjson /usr/share/cmake/simdjson; do
  [ ! -d "$d" ] || hidden+=("$d")
done

# shellcheck disable=SC2016
"${ns[@]}" env HIDDEN="${hidden[*]}" WORK="$work" \
  PHPIZE="${PHPIZE:-phpize}" PHP_CONFIG="${PHP_CONFIG:-php-config}" bash -c '
  set -euo pipefail
  empty=$(mktemp -d "$WORK/empty-XXXXXX")
  for f in $HIDDEN; do
    if [ -d "$f" ]; then mount --bind "$empty" "$f"; else mount --bind /dev/null "$f"; fi
  done
  cd "$WORK"
  "$PHPIZE" > phpize.log 2>&1 || { cat phpize.log; exit 1; }
  ./configure --with-php-config="$PHP_CONFIG" --enable-ombrix-dev > configure.log 2>&1 ||
    { tail -n 30 configure.log; exit 1; }
  make -j"$(nproc)" > make.log 2>&1 || { tail -n 30 make.log; exit 1; }
  make install INSTALL_ROOT="$WORK/stage" > install.log 2>&1 || { tail -n 30 install.log; exit 1; }
  if command -v cmake > /dev/null; then
    cmake -S src-cmake -B cmake-out > cmake.log 2>&1 || { tail -n 30 cmake.log; exit 1; }
    cmake --build cmake-out --target ombrix-collect ombrix-control -j"$(nproc)" > cmake-build.log 2>&1 ||
      { tail -n 30 cmake-build.log; exit 1; }
  fi
'
fail=0
grep -q 'ombrix-report is left out.*libsimdjson-dev zlib1g-dev' "$work/configure.log" ||
  { echo "FAIL: configure does not say that ombrix-report is left out and which packages bring it"; fail=1; }
grep -q 'checking for simdjson and zlib, which ombrix-report needs... no' "$work/configure.log" ||
  { echo "FAIL: configure found the hidden libraries"; fail=1; }
[ -f "$work/modules/ombrix.so" ] || { echo "FAIL: no extension built"; fail=1; }
[ -f "$work/stage$("${PHP_CONFIG:-php-config}" --extension-dir)/ombrix.so" ] || { echo "FAIL: extension not installed"; fail=1; }
bindir=$(sed -n 's/^OMBRIX_TOOLS_BINDIR = //p' "$work/Makefile")
for t in ombrix-collect ombrix-control; do
  "$work/stage$bindir/$t" --help > /dev/null || { echo "FAIL: $t not installed or not working"; fail=1; }
done
[ ! -e "$work/tools-bin/ombrix-report" ] && [ ! -e "$work/stage$bindir/ombrix-report" ] ||
  { echo "FAIL: an ombrix-report was made without its libraries"; fail=1; }
who="configure names"
if [ -f "$work/cmake.log" ]; then
  who="configure and CMake name"
  grep -q 'ombrix-report is left out.*libsimdjson-dev zlib1g-dev' <(tr -s ' \n' ' ' < "$work/cmake.log") ||
    { echo "FAIL: CMake does not say that ombrix-report is left out"; fail=1; }
  for t in ombrix-collect ombrix-control; do
    [ -x "$work/cmake-out/$t" ] || { echo "FAIL: CMake did not build $t"; fail=1; }
  done
fi
[ "$fail" = 0 ] && echo "build without simdjson and zlib: the extension, ombrix-collect and ombrix-control build and install; $who the missing packages"
exit "$fail"
