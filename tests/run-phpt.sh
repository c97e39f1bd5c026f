#!/usr/bin/env bash
# Runs .phpt tests with PHP's own run-tests.php against the built extension.
#   tests/run-phpt.sh [run-tests options] [dirs or files...]   (default: tests/engine)
# Extra PHP settings for every test can be passed in OMBRIX_PHPT_INI
# ("-d a=b -d c=d"), e.g. to run the suite with opcache and the JIT.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
[ -f "$so" ] || { echo "run-phpt: $so not built (phpize && ./configure && make)" >&2; exit 2; }
php=${TEST_PHP_EXECUTABLE:-$(command -v php)}
ext_dir=$("${PHP_CONFIG:-php-config}" --extension-dir)
runner=$ext_dir/build/run-tests.php
[ -f "$runner" ] || runner=$(dirname "$ext_dir")/build/run-tests.php
[ -f "$runner" ] || { echo "run-phpt: run-tests.php not found below $ext_dir" >&2; exit 2; }

args=() paths=()
for a in "$@"; do
  case "$a" in -*) args+=("$a") ;; *) paths+=("$a") ;; esac
done
[ ${#paths[@]} -gt 0 ] || paths=("$root/tests/engine")

export OMBRIX_SO=$so
export TEST_PHP_EXECUTABLE=$php
export TEST_PHP_CGI_EXECUTABLE=${TEST_PHP_CGI_EXECUTABLE:-$(command -v php-cgi)}
export NO_INTERACTION=1 REPORT_EXIT_STATUS=1
# Where PHP loads an installed ombrix by itself (phpenmod ombrix), the tests
# and the processes they start read its configuration without that line.
ini=$(mktemp -d /tmp/ombrix-phpt-ini-XXXXXX)
trap 'rm -rf "$ini"' EXIT
scan=$(bash "$root/tests/support/php-ini.sh" "$php" "$ini/conf.d")
[ -z "$scan" ] || export PHP_INI_SCAN_DIR=$scan
# The processes run-tests.php starts itself (the tests, and its look at
# php-cgi) write their trace and health files here, not at the default paths
# a site on this machine uses; the tests give their own children paths of
# their own.
own=(-d "ombrix.output_path=$ini/trace.jsonl" -d "ombrix.health_path=$ini/health"
     -d "ombrix.shm_path=$ini/ring" -d "ombrix.control_path=$ini/control")
# A test's time limit (run-tests.php's default is 60 s): generous, so that a
# machine busy with other work fails a test only when it hangs.
# shellcheck disable=SC2086
"$php" "$runner" -q --show-diff -j"$(nproc)" --set-timeout "${OMBRIX_PHPT_TIMEOUT:-300}" -d "extension=$so" "${own[@]}" ${OMBRIX_PHPT_INI:-} \
  "${args[@]}" "${paths[@]}"
