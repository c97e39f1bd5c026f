#!/usr/bin/env bash
# A PECL user's build, and the CMake build, on a machine without some of the
# optional libraries: configure and CMake say what they leave out and which
# packages bring it, both build and install the extension and every tool
# they can, with the same features. One case per row of the table below; the
# files are hidden in a private mount namespace (empty files and folders
# bound over the headers, pkg-config and CMake files), so the machine itself
# is left as it is. Needs root; skips otherwise.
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
  echo "build without optional libraries: skipped (needs root and a private mount namespace)"
  exit 0
fi
work=$(mktemp -d /tmp/ombrix-nolibs-XXXXXX)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/support/copy-sources.sh" "$work/src"

# The files that make a library found: headers, pkg-config files, CMake
# package folders.
files_of() {
  local name=$1 cmake_name f p d
  case $name in
    simdjson) set -- /usr/include/simdjson.h; cmake_name=simdjson ;;
    zlib) set -- /usr/include/zlib.h /usr/include/zconf.h; cmake_name=ZLIB ;;
    libcurl) set -- /usr/include/*/curl /usr/include/curl; cmake_name=CURL ;;
    libmicrohttpd) set -- /usr/include/microhttpd.h; cmake_name=libmicrohttpd ;;
    gtest) set -- /usr/include/gtest /usr/include/gmock; cmake_name=GTest ;;
  esac
  for f in "$@"; do [ ! -e "$f" ] || echo "$f"; done
  p=$(pkg-config --path "$name" 2> /dev/null) && readlink -f "$p"
  for d in /usr/lib/*/cmake /usr/lib/cmake /usr/share/cmake; do
    [ ! -d "$d/$cmake_name" ] || echo "$d/$cmake_name"
  done
}

# Builds in a copy of the sources with the libraries of $1 hidden, into
# $work/$2: phpize, configure, make, make install, then CMake (the tools).
build_without() {
  local hidden=() name out=$work/$2
  for name in $1; do
    while IFS= read -r f; do hidden+=("$f"); done < <(files_of "$name")
  done
  mkdir -p "$out"
  (cd "$work/src" && tar -cf - .) | tar -C "$out" -xf -
  # shellcheck disable=SC2016
  "${ns[@]}" env HIDDEN="${hidden[*]}" OUT="$out" \
    PHPIZE="${PHPIZE:-phpize}" PHP_CONFIG="${PHP_CONFIG:-php-config}" bash -c '
    set -euo pipefail
    empty=$(mktemp -d "$OUT/empty-XXXXXX")
    for f in $HIDDEN; do
      if [ -d "$f" ]; then mount --bind "$empty" "$f"; else mount --bind /dev/null "$f"; fi
    done
    cd "$OUT"
    "$PHPIZE" > phpize.log 2>&1 || { cat phpize.log; exit 1; }
    ./configure --with-php-config="$PHP_CONFIG" --enable-ombrix-dev > configure.log 2>&1 ||
      { tail -n 30 configure.log; exit 1; }
    make -j"$(nproc)" > make.log 2>&1 || { tail -n 30 make.log; exit 1; }
    make install INSTALL_ROOT="$OUT/stage" > install.log 2>&1 || { tail -n 30 install.log; exit 1; }
    if command -v cmake > /dev/null; then
      cmake -S . -B cmake-out -DOMBRIX_EXTENSION=OFF > cmake.log 2>&1 || { tail -n 30 cmake.log; exit 1; }
      cmake --build cmake-out -j"$(nproc)" > cmake-build.log 2>&1 || { tail -n 30 cmake-build.log; exit 1; }
    fi
  '
}

fail=0
php_ext_dir=$("${PHP_CONFIG:-php-config}" --extension-dir)
# Each row: the hidden libraries | the tools built | what the builds say,
# pairs separated by ";", each "configure's words|CMake's words" (patterns).
while IFS='|' read -r libs tools expect; do
  [ -n "$libs" ] || continue
  case_dir=case-$(tr ' ' '-' <<<"$libs")
  build_without "$libs" "$case_dir" || { echo "FAIL: the build without $libs"; fail=1; continue; }
  out=$work/$case_dir
  if [ ! -f "$out/modules/ombrix.so" ] || [ ! -f "$out/stage$php_ext_dir/ombrix.so" ]; then
    echo "FAIL: without $libs: no extension built and installed"; fail=1
  fi
  bindir=$(sed -n 's/^OMBRIX_TOOLS_BINDIR = //p' "$out/Makefile")
  for t in ombrix-collect ombrix-control ombrix-report ombrix-ship; do
    if grep -qw "$t" <<<"$tools"; then
      "$out/stage$bindir/$t" --help > /dev/null || { echo "FAIL: without $libs: $t not installed or not working"; fail=1; }
      if [ -f "$out/cmake.log" ]; then
        cmp -s <("$out/stage$bindir/$t" --help 2>&1) <("$out/cmake-out/$t" --help 2>&1) ||
          { echo "FAIL: without $libs: the CMake build's $t has other features (--help differs)"; fail=1; }
      fi
    else
      for f in "$out/tools-bin/$t" "$out/stage$bindir/$t" "$out/cmake-out/$t"; do
        [ ! -e "$f" ] || { echo "FAIL: without $libs: $f was made"; fail=1; }
      done
    fi
  done
  IFS=';' read -ra messages <<<"$expect"
  for m in "${messages[@]}"; do
    grep -q -- "${m%%|*}" <(tr -s ' \n' ' ' < "$out/configure.log") ||
      { echo "FAIL: without $libs: configure does not say '${m%%|*}'"; fail=1; }
    if [ -f "$out/cmake.log" ]; then
      grep -q -- "${m#*|}" <(tr -s ' \n' ' ' < "$out/cmake.log") ||
        { echo "FAIL: without $libs: CMake does not say '${m#*|}'"; fail=1; }
    fi
  done
  [ "$fail" = 0 ] && echo "build without $libs: the extension and $tools build and install, the same in both builds; both name the missing packages"
done <<'TABLE'
simdjson zlib libcurl libmicrohttpd gtest|ombrix-collect ombrix-control|checking for simdjson and zlib, which ombrix-report needs... no|ombrix-report is left out;ombrix-report is left out.*libsimdjson-dev zlib1g-dev|ombrix-report is left out.*libsimdjson-dev zlib1g-dev;ombrix-ship is left out.*libcurl4-openssl-dev|ombrix-ship is left out.*libcurl4-openssl-dev;checking for libcurl, which ombrix-ship and ombrix-report --clickhouse need... no|unit tests are left out.*libgtest-dev
libcurl|ombrix-collect ombrix-control ombrix-report|checking for libcurl, which ombrix-ship and ombrix-report --clickhouse need... no|ombrix-report is built without --clickhouse;ombrix-report is built without --clickhouse.*libcurl4-openssl-dev|ombrix-report is built without --clickhouse.*libcurl4-openssl-dev
libmicrohttpd gtest|ombrix-collect ombrix-control ombrix-report ombrix-ship|checking for libmicrohttpd, which ombrix-ship --metrics-listen needs... no|unit tests are left out;ombrix-ship is built without --metrics-listen.*libmicrohttpd-dev|ombrix-ship is built without --metrics-listen.*libmicrohttpd-dev
TABLE
exit "$fail"
