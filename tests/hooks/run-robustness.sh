#!/usr/bin/env bash
# Runs the capture suite (tests/hooks) under several engine
# configurations of the traced child processes:
#   plain         the system configuration
#   opcache-jit   opcache on the command line with the tracing JIT
#   xdebug-first  xdebug given before the extension on the command line
#   xdebug-last   xdebug given after it
#   valgrind      (only with OMBRIX_ROBUSTNESS_VALGRIND=1) every child under
#                 memcheck with the engine's allocator off; any memory
#                 error fails the child and so its test
# Fails when any test of any configuration fails. The MariaDB test runs
# when tests/support/mariadb.sh has started the server (it skips otherwise).
#
# Needs: modules/ombrix.so built (or OMBRIX_SO), the xdebug package of the
# PHP version in use (TEST_PHP_EXECUTABLE and PHP_CONFIG, default php and
# php-config) installed and kept out of the system configuration
# (phpdismod xdebug).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
export OMBRIX_SO=${OMBRIX_SO:-$root/modules/ombrix.so}
php=${TEST_PHP_EXECUTABLE:-$(command -v php)}
ext_dir=$("${PHP_CONFIG:-php-config}" --extension-dir)
ver=$("$php" -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
runner=$ext_dir/build/run-tests.php
[ -f "$runner" ] || runner=$root/run-tests.php
if [ ! -f "$OMBRIX_SO" ]; then
    echo "run-robustness: $OMBRIX_SO not built" >&2
    exit 1
fi
if [ ! -f "$runner" ]; then
    echo "run-robustness: run-tests.php not found" >&2
    exit 1
fi

# xdebug records every call (function trace), which routes internal calls
# through its own hook around the engine's internal call path.
xdebug_out=$(mktemp -d)
trap 'rm -rf "$xdebug_out"' EXIT
xdebug_ini="-d xdebug.mode=develop,trace -d xdebug.start_with_request=yes -d xdebug.output_dir=$xdebug_out"
if [ ! -f "$ext_dir/xdebug.so" ]; then
    echo "run-robustness: $ext_dir/xdebug.so missing (apt-get install php$ver-xdebug; phpdismod xdebug)" >&2
    exit 1
fi
if "$php" -m | grep -qi '^xdebug$'; then
    echo "run-robustness: xdebug is in the system configuration; run phpdismod xdebug" >&2
    exit 1
fi

configs=(
    "plain|plain||"
    "opcache-jit|jit|-d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=32M|"
    "xdebug-first|xdebug|-d zend_extension=xdebug.so $xdebug_ini @OMBRIX@|"
    "xdebug-last|xdebug|@OMBRIX@ -d zend_extension=xdebug.so $xdebug_ini|"
)
if [ "${OMBRIX_ROBUSTNESS_VALGRIND:-0}" = 1 ]; then
    configs+=("valgrind|plain||valgrind -q --error-exitcode=99 --leak-check=no")
fi

failed=()
for c in "${configs[@]}"; do
    IFS='|' read -r name expect args wrapper <<<"$c"
    printf '\n==> tests/hooks: %s (%s)\n' "$name" "${wrapper:+$wrapper, }${args:-system configuration}"
    log=$(mktemp)
    zend_alloc=1
    [ -z "$wrapper" ] || zend_alloc=0
    OMBRIX_TEST_CHILD_ARGS="$args" OMBRIX_TEST_CHILD_WRAPPER="$wrapper" USE_ZEND_ALLOC=$zend_alloc \
        OMBRIX_TEST_EXPECT="$expect" TEST_PHP_EXECUTABLE="$php" \
        "$php" "$runner" -q --show-diff -j"$(nproc)" -P tests/hooks >"$log" 2>&1
    rc=$?
    sed -i 's/\x1b\[[0-9;]*m//g; s/\r/\n/g' "$log"
    grep -E '^(PASS|FAIL|SKIP|BORK|WARN|LEAK) ' "$log"
    if [ $rc -ne 0 ] || grep -qE '(FAIL|BORK) |Tests failed *: *[1-9]' "$log"; then
        cat "$log"
        failed+=("$name")
    fi
    rm -f "$log"
done

if [ ${#failed[@]} -ne 0 ]; then
    printf '\nrobustness runs failed: %s\n' "${failed[*]}"
    exit 1
fi
printf '\nall robustness runs passed\n'
