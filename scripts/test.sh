#!/usr/bin/env bash
# Runs every test suite: the core's unit tests (also under ASan/UBSan), the
# extension's .phpt tests, the multi-process tests and the end-to-end tests
# through nginx and php-fpm. Installs what it needs first (scripts/setup.sh)
# unless OMBRIX_SKIP_SETUP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${OMBRIX_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh

step() { printf '\n==> %s\n' "$*"; }

step "core unit tests"
cmake -S . -B out/core -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build out/core -j"$(nproc)" > /dev/null
ctest --test-dir out/core --output-on-failure -j"$(nproc)"

step "core unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B out/asan -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON > /dev/null
cmake --build out/asan -j"$(nproc)" > /dev/null
ctest --test-dir out/asan --output-on-failure -j"$(nproc)"

step "extension build"
bash scripts/build.sh

step "MariaDB for the SQL capture tests"
bash tests/support/mariadb.sh start
trap 'bash tests/support/mariadb.sh stop > /dev/null 2>&1 || true' EXIT

step "extension tests (.phpt)"
tests/run-phpt.sh tests/engine tests/multiprocess tests/hooks

step "SQL capture tests under opcache with the tracing JIT and beside xdebug"
bash tests/hooks/run-robustness.sh

step "end-to-end tests (nginx + php-fpm)"
for t in tests/e2e/*.sh; do
  bash "$t"
done

printf '\nall test suites passed\n'
