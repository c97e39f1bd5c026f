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

step "fuzzing the ring reader, the trace record decoder and the report's line reader (${OMBRIX_FUZZ_SECONDS:=20} s each)"
CC=clang CXX=clang++ cmake -S . -B out/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_FUZZ=ON > /dev/null
cmake --build out/fuzz --target ring_read_fuzz trace_decode_fuzz report_line_fuzz -j"$(nproc)" > /dev/null
for target in ring_read trace_decode report_line; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${target%%_*}"/* "$corpus"/
  if ! out/fuzz/${target}_fuzz -max_total_time="$OMBRIX_FUZZ_SECONDS" -max_len=65536 \
      -print_final_stats=1 "$corpus" > "$corpus.log" 2>&1; then
    tail -n 60 "$corpus.log"
    exit 1
  fi
  echo "$target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$corpus.log") inputs, no failure"
  rm -rf "$corpus" "$corpus.log"
done

step "extension build"
bash scripts/build.sh

step "installing the extension and the command-line tools"
bash tests/tools/install_test.sh

step "MariaDB for the SQL capture tests, Redis for the Redis capture tests"
bash tests/support/mariadb.sh start
trap 'bash tests/support/mariadb.sh stop > /dev/null 2>&1 || true; bash tests/support/redis.sh stop > /dev/null 2>&1 || true' EXIT
bash tests/support/redis.sh start

step "extension tests (.phpt)"
tests/run-phpt.sh tests/engine tests/multiprocess tests/hooks tests/profiler

step "capture and profiler tests under opcache with the tracing JIT, beside xdebug and beside tideways_xhprof"
bash tests/hooks/run-robustness.sh tests/hooks tests/profiler

step "end-to-end tests (nginx + php-fpm)"
for t in tests/e2e/*.sh; do
  bash "$t"
done

printf '\nall test suites passed\n'
