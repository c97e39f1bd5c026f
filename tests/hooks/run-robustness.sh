#!/usr/bin/env bash
# Runs test suites (default: the capture suite, tests/hooks; or the
# directories given as arguments) under several engine configurations of
# the traced child processes:
#   plain         the system configuration
#   opcache-jit   opcache on the command line with the tracing JIT
#   xdebug-first  xdebug given before the extension on the command line
#   xdebug-last   xdebug given after it
#   tideways-first, tideways-last
#                 tideways_xhprof before or after the extension, profiling
#                 every request (enabled by an auto-prepended script); only
#                 where the PHP version in use has a tideways_xhprof package
#   valgrind      (only with OMBRIX_ROBUSTNESS_VALGRIND=1) every child under
#                 memcheck with the engine's allocator off; any memory
#                 error fails the child and so its test (reports about
#                 other code: tests/support/valgrind.supp)
# Fails when any test of any configuration fails. The MariaDB test runs
# when tests/support/mariadb.sh has started the server (it skips otherwise).
#
# Needs: modules/ombrix.so built (or OMBRIX_SO), the xdebug package of the
# PHP version in use (TEST_PHP_EXECUTABLE and PHP_CONFIG, default php and
# php-config) installed and kept out of the system configuration
# (phpdismod xdebug); likewise tideways_xhprof where that version has it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1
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
# Deep recursion in the profiler suite goes past xdebug's default limit.
xdebug_ini="-d xdebug.mode=develop,trace -d xdebug.start_with_request=yes -d xdebug.output_dir=$xdebug_out -d xdebug.max_nesting_level=1024"
# An extension the runs load themselves: installed, and kept out of the
# system configuration.
need_kept_out() {  # shared object, module name, Debian package, phpdismod name
    if [ ! -f "$ext_dir/$1" ]; then
        echo "run-robustness: $ext_dir/$1 missing (apt-get install $3; phpdismod $4)" >&2
        exit 1
    fi
    if "$php" -m | grep -qi "^$2\$"; then
        echo "run-robustness: $2 is in the system configuration; run phpdismod $4" >&2
        exit 1
    fi
}
need_kept_out xdebug.so xdebug "php$ver-xdebug" xdebug
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(tests/hooks)

configs=(
    "plain|plain||"
    "opcache-jit|jit|-d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=32M|"
    "xdebug-first|xdebug|-d zend_extension=xdebug.so $xdebug_ini @OMBRIX@|"
    "xdebug-last|xdebug|@OMBRIX@ -d zend_extension=xdebug.so $xdebug_ini|"
)
if [ -f "$ext_dir/tideways_xhprof.so" ]; then
    need_kept_out tideways_xhprof.so tideways_xhprof "php$ver-tideways" tideways
    # tideways_xhprof only hooks calls while it profiles: switch it on for
    # every request, the way a peer profiler is used in production.
    tideways_prepend=$xdebug_out/tideways-prepend.php
    cat > "$tideways_prepend" <<'PHP'
<?php
tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_MEMORY | TIDEWAYS_XHPROF_FLAGS_CPU);
define('OMX_TIDEWAYS_PROFILING', true);
PHP
    tideways_ini="-d extension=tideways_xhprof.so -d auto_prepend_file=$tideways_prepend"
    configs+=(
        "tideways-first|tideways|$tideways_ini @OMBRIX@|"
        "tideways-last|tideways|@OMBRIX@ $tideways_ini|"
    )
else
    echo "run-robustness: no tideways_xhprof for PHP $ver; its configurations are left out"
fi
if [ "${OMBRIX_ROBUSTNESS_VALGRIND:-0}" = 1 ]; then
    configs+=("valgrind|plain||valgrind -q --error-exitcode=99 --leak-check=no --suppressions=$root/tests/support/valgrind.supp")
fi

failed=()
for c in "${configs[@]}"; do
    IFS='|' read -r name expect args wrapper <<<"$c"
    printf '\n==> %s: %s (%s)\n' "${suites[*]}" "$name" "${wrapper:+$wrapper, }${args:-system configuration}"
    log=$(mktemp)
    zend_alloc=1
    [ -z "$wrapper" ] || zend_alloc=0
    OMBRIX_TEST_CHILD_ARGS="$args" OMBRIX_TEST_CHILD_WRAPPER="$wrapper" USE_ZEND_ALLOC=$zend_alloc \
        OMBRIX_TEST_EXPECT="$expect" TEST_PHP_EXECUTABLE="$php" \
        "$php" "$runner" -q --show-diff -j"$(nproc)" -P "${suites[@]}" >"$log" 2>&1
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
