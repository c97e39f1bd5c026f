#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (as root,
# or through sudo). Safe to run again. With --list, prints the package list
# instead (scripts/trixie-root.sh gives the PHP 8.4 root the same packages).
set -euo pipefail
packages=(
  build-essential g++ cmake pkg-config libgtest-dev
  php8.2-dev php8.2-cli php8.2-cgi php8.2-fpm
  php8.2-mysql php8.2-sqlite3 php8.2-curl php8.2-redis php8.2-mbstring
  nginx-light curl mariadb-server redis-server valgrind wrk bc time
  logrotate
  php8.2-xdebug clang libclang-rt-14-dev
  libsimdjson-dev zlib1g-dev jq chromium
  debootstrap
  php8.2-tideways
  wordpress wordpress-theme-twentytwentyone wordpress-plugin-http-authentication
  libcurl4-openssl-dev clickhouse-server clickhouse-client
  libmicrohttpd-dev prometheus
  shellcheck clang-format clang-tidy
)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
# xdebug and tideways_xhprof are loaded only by the tests and benchmarks that
# ask for them (tests/hooks/run-robustness.sh, tests/profiler, bench/).
xdebug_off() {
  if command -v phpdismod > /dev/null && php -m 2>/dev/null | grep -qi '^xdebug$'; then
    $sudo phpdismod xdebug
  fi
  if command -v phpdismod > /dev/null && php -m 2>/dev/null | grep -qi '^tideways_xhprof$'; then
    $sudo phpdismod tideways
  fi
}
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  xdebug_off
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
xdebug_off
# The packaged servers are started by the scripts that need them, on private
# sockets and ports; the system instances are not used.
