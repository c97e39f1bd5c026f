#!/usr/bin/env bash
# A user who installed the extension and enabled it (make install, phpenmod
# ombrix) runs the project's tests: tests/run-phpt.sh and `make test` pass
# although PHP loads the installed extension by itself. Done in a private
# mount namespace over copies of PHP's extension and configuration
# directories, with a private /tmp and /dev/shm, so the machine itself is
# left as it is. The build is a PECL user's: phpize, configure, make in a
# copy of the sources. Needs root and phpenmod; skips otherwise.
#   PHPIZE, PHP_CONFIG, TEST_PHP_EXECUTABLE   the PHP (default: in PATH)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
php=$(command -v "${TEST_PHP_EXECUTABLE:-php}")
php_config=${PHP_CONFIG:-php-config}
ver=$("$php" -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
etc=/etc/php/$ver
# Inside a chroot (the PHP 8.4 root) the propagation of / cannot be changed;
# there a new namespace is private already when every mount is.
ns=()
if [ "$(id -u)" = 0 ] && command -v phpenmod > /dev/null && [ -d "$etc/mods-available" ]; then
  if unshare --mount --propagation private true 2> /dev/null; then
    ns=(unshare --mount --propagation private)
  elif ! grep -q ' shared:' /proc/self/mountinfo && unshare --mount --propagation unchanged true 2> /dev/null; then
    ns=(unshare --mount --propagation unchanged)
  fi
fi
if [ ${#ns[@]} = 0 ]; then
  echo "tests with the extension enabled: skipped (needs root, phpenmod and a private mount namespace)"
  exit 0
fi
mkdir -p "$root/out"
work=$(mktemp -d "$root/out/enabled-test-XXXXXX")
# The namespace replaces /tmp, where the checkout itself may lie (a CI
# clone): the work directory is bound to a place outside /tmp first and
# bound back at its own path on the private /tmp.
stage=$(mktemp -d /var/tmp/ombrix-enabled-XXXXXX)
trap 'rm -rf "$work"; rmdir "$stage" 2> /dev/null || true' EXIT
bash "$root/tests/support/copy-sources.sh" "$work/src"

"${ns[@]}" env WORK="$work" STAGE="$stage" PHP="$php" VER="$ver" ETC="$etc" PHPIZE="${PHPIZE:-phpize}" PHP_CONFIG="$php_config" \
  EXT_DIR="$("$php_config" --extension-dir)" bash -c '
  set -euo pipefail
  cp -a "$EXT_DIR" "$WORK/ext" && mount --bind "$WORK/ext" "$EXT_DIR"
  cp -a "$ETC" "$WORK/etc" && mount --bind "$WORK/etc" "$ETC"
  mount --bind "$WORK" "$STAGE"
  mount -t tmpfs tmpfs /tmp
  mkdir -p "$WORK" && mount --bind "$STAGE" "$WORK"
  mount -t tmpfs tmpfs /dev/shm
  cd "$WORK/src"
  # What the suites use is this build, not the one of the caller (whose paths
  # may lie under the /tmp this namespace replaced).
  export OMBRIX_SO=$WORK/src/modules/ombrix.so
  for t in collect report control; do
    export "OMBRIX_${t^^}=$WORK/src/tools-bin/ombrix-$t"
  done
  { "$PHPIZE" && ./configure --with-php-config="$PHP_CONFIG" && make -j"$(nproc)"; } > "$WORK/build.log" 2>&1 ||
    { tail -n 40 "$WORK/build.log"; exit 1; }
  make install OMBRIX_TOOLS_BINDIR="$WORK/bin" > "$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; exit 1; }
  cp ombrix.ini "$ETC/mods-available/ombrix.ini"
  phpenmod -v "$VER" ombrix
  "$PHP" -m | grep -qx ombrix || { echo "FAIL: ombrix not enabled by phpenmod"; exit 1; }
  "$PHP" -r "exit(ini_get(\"ombrix.output_path\") === \"/tmp/ombrix.jsonl\" ? 0 : 1);" ||
    { echo "FAIL: the sample configuration is not in effect"; exit 1; }
  echo "run-phpt.sh with ombrix enabled:"
  tests/run-phpt.sh tests/engine tests/profiler > "$WORK/phpt.log" 2>&1 || { tail -n 60 "$WORK/phpt.log"; exit 1; }
  grep -E "^Tests (passed|failed)" "$WORK/phpt.log"
  echo "make test with ombrix enabled:"
  make test TESTS="tests/engine tests/profiler" NO_INTERACTION=1 > "$WORK/make-test.log" 2>&1 ||
    { tail -n 60 "$WORK/make-test.log"; exit 1; }
  grep -E "^Tests (passed|failed)" "$WORK/make-test.log"
  ! grep -q "already loaded" "$WORK/phpt.log" "$WORK/make-test.log" || { echo "FAIL: loaded twice"; exit 1; }
'
echo "tests with the extension enabled: tests/run-phpt.sh and make test pass"
