#!/usr/bin/env bash
# The steps of the test run that depend on the PHP version: the extension
# build, the .phpt suites, the SQL capture suites with their real server and
# the end-to-end tests through nginx and php-fpm. scripts/test.sh runs it on
# the host's PHP and again inside the PHP 8.4 root (scripts/trixie-root.sh).
#
#   PHP                 the PHP binary (default: php in PATH)
#   PHP_CONFIG, PHPIZE, PHP_CGI, PHP_FPM
#                       default to the ones of that PHP's version
#   OMBRIX_BUILD_DIR    where the extension is built (default: the source
#                       tree, modules/ombrix.so; see scripts/build.sh)
#
# Every step sees that version as php, php-config, phpize and php-cgi in
# PATH, the extension it built as OMBRIX_SO and the tools built with it as
# OMBRIX_COLLECT, OMBRIX_REPORT and OMBRIX_CONTROL. A suite that loads the
# extension belongs here, so that it runs on every PHP version; servers it
# needs are started by our scripts under tests/support/ and stopped through
# `cleanups`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

step() {
  [ "$(type -t check_defaults)" != function ] || check_defaults
  printf '\n==> %s\n' "$*"
}

php=$(command -v "${PHP:-php}") || { echo "test-php: ${PHP:-php} not found" >&2; exit 1; }
ver=$("$php" -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')

tool() {  # names... -> the first one found, also in the sbin directories
  local t d
  for t in "$@"; do
    if command -v "$t" > /dev/null 2>&1; then
      command -v "$t"
      return 0
    fi
    for d in /usr/sbin /usr/local/sbin; do
      [ -x "$d/$t" ] && { echo "$d/$t"; return 0; }
    done
  done
  echo "test-php: none of $* found for PHP $ver" >&2
  return 1
}

PHP_CONFIG=${PHP_CONFIG:-$(tool "php-config$ver" php-config)}
PHPIZE=${PHPIZE:-$(tool "phpize$ver" phpize)}
PHP_CGI=${PHP_CGI:-$(tool "php-cgi$ver" php-cgi)}
PHP_FPM=${PHP_FPM:-$(tool "php-fpm$ver" php-fpm)}
for t in "$PHP_CONFIG" "$PHPIZE" "$PHP_CGI" "$PHP_FPM"; do
  [ -x "$t" ] || { echo "test-php: $t not executable" >&2; exit 1; }
done
if [ "$("$PHP_CONFIG" --version | cut -d. -f1,2)" != "$ver" ]; then
  echo "test-php: $PHP_CONFIG is not PHP $ver" >&2
  exit 1
fi

cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[i]}" > /dev/null 2>&1 || true
  done
}
trap cleanup EXIT

# Nothing of the run may land on the extension's default paths, where a site
# on this machine would find it (a root-owned /tmp/ombrix.jsonl stops every
# php-fpm pool of another user from tracing).
# Checked at every step and at the end.
defaults="/tmp/ombrix.jsonl /tmp/ombrix_health /tmp/ombrix_health-0 /tmp/ombrix_health-33 /tmp/ombrix_health-$(id -u) /dev/shm/ombrix /dev/shm/ombrix-control /dev/shm/ombrix-control.lock"
there_before=$(for f in $defaults; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done)
check_defaults() {
  local f left=
  for f in $defaults; do
    if { [ -e "$f" ] || [ -L "$f" ]; } && ! grep -qxF "$f" <<<"$there_before"; then
      left+=" $f"
    fi
  done
  if [ -n "$left" ]; then
    echo "test-php: files at the extension's default paths appeared during the run:$left" >&2
    exit 1
  fi
}

bin=$(mktemp -d /tmp/ombrix-php-bin-XXXXXX)
cleanups+=("rm -rf '$bin'")
ln -s "$php" "$bin/php"
ln -s "$PHP_CONFIG" "$bin/php-config"
ln -s "$PHPIZE" "$bin/phpize"
ln -s "$PHP_CGI" "$bin/php-cgi"
export PATH=$bin:$PATH PHP_CONFIG PHPIZE PHP_CGI PHP_FPM
export TEST_PHP_EXECUTABLE=$php TEST_PHP_CGI_EXECUTABLE=$PHP_CGI

step "PHP $("$php" -r 'echo PHP_VERSION;'): extension build"
bash scripts/build.sh
export OMBRIX_SO=${OMBRIX_BUILD_DIR:-$root}/modules/ombrix.so
OMBRIX_SO=$(cd "$(dirname "$OMBRIX_SO")" && pwd)/ombrix.so
# The command-line tools of the same build, made with this system's
# libraries (a host-built out/core tool may not run in another root).
tools=$(dirname "$(dirname "$OMBRIX_SO")")/tools-bin
for t in collect report control ship; do
  [ ! -x "$tools/ombrix-$t" ] || export "OMBRIX_${t^^}=$tools/ombrix-$t"
done

step "installing the extension and the command-line tools"
bash tests/tools/install_test.sh
bash tests/tools/make_test_without_cgi.sh  # php-cgi hidden: its tests skip with the reason

step "MariaDB for the SQL capture tests, Redis for the Redis capture tests"
# In directories of this run, removed at its end, unless given.
if [ -z "${OMBRIX_MARIADB_DIR:-}" ]; then
  OMBRIX_MARIADB_DIR=$(mktemp -d /tmp/ombrix-test-mariadb-XXXXXX) && export OMBRIX_MARIADB_DIR
  cleanups+=("rm -rf '$OMBRIX_MARIADB_DIR'")
fi
if [ -z "${OMBRIX_REDIS_DIR:-}" ]; then
  OMBRIX_REDIS_DIR=$(mktemp -d /tmp/ombrix-test-redis-XXXXXX) && export OMBRIX_REDIS_DIR
  cleanups+=("rm -rf '$OMBRIX_REDIS_DIR'")
fi
bash tests/support/mariadb.sh start
cleanups+=("bash tests/support/mariadb.sh stop")
export "$(bash tests/support/mariadb.sh env)"
bash tests/support/redis.sh start
cleanups+=("bash tests/support/redis.sh stop")

step "extension tests (.phpt)"
tests/run-phpt.sh tests/engine tests/multiprocess tests/hooks tests/profiler

step "capture and profiler tests under opcache with the tracing JIT, beside xdebug and beside tideways_xhprof"
bash tests/hooks/run-robustness.sh tests/hooks tests/profiler

step "end-to-end tests (nginx + php-fpm)"
for t in tests/e2e/*.sh; do
  bash "$t"
done

check_defaults
printf '\nall suites passed on PHP %s\n' "$("$php" -r 'echo PHP_VERSION;')"
