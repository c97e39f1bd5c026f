#!/usr/bin/env bash
# Runs every test suite: the house rules (scripts/format.sh --check,
# scripts/check-layers.sh, scripts/tidy.sh, scripts/lint-shell.sh), the core's unit tests (also under
# ASan/UBSan), then, on each PHP version (scripts/test-php.sh), the
# extension's .phpt tests, the multi-process tests and the end-to-end tests
# through nginx and php-fpm.
# Installs what it needs first (scripts/setup.sh) unless OMBRIX_SKIP_SETUP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${OMBRIX_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh

step() { printf '\n==> %s\n' "$*"; }

step "house rules: formatting, layering, clang-tidy, shellcheck"
bash scripts/format.sh --check
bash scripts/check-layers.sh
bash scripts/tidy.sh out/tidy
bash scripts/lint-shell.sh

step "core unit tests"
cmake -S . -B out/core -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build out/core -j"$(nproc)" > /dev/null
ctest --test-dir out/core --output-on-failure -j"$(nproc)"

step "core unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B out/asan -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON > /dev/null
cmake --build out/asan -j"$(nproc)" > /dev/null
ctest --test-dir out/asan --output-on-failure -j"$(nproc)"

step "fuzzing the ring reader, the trace record decoder, the report's line reader and the trace context headers (${OMBRIX_FUZZ_SECONDS:=20} s each)"
CC=clang CXX=clang++ cmake -S . -B out/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_FUZZ=ON > /dev/null
cmake --build out/fuzz --target ring_read_fuzz trace_decode_fuzz report_line_fuzz tracecontext_fuzz -j"$(nproc)" > /dev/null
for target in ring_read trace_decode report_line tracecontext; do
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

# Everything from the extension build on runs once per PHP version: here on
# the host's PHP, then on PHP 8.4 in a Debian trixie root that the run makes
# (cached between runs). OMBRIX_SKIP_PHP84=1 leaves the second one out.
step "the extension's suites on the host's PHP"
bash scripts/test-php.sh

step "README's install on a Debian or Ubuntu server, run as written in a fresh Debian 12 root"
bash tests/tools/install_readme.sh

if [ "${OMBRIX_SKIP_PHP84:-0}" = 1 ]; then
  step "the extension's suites on PHP 8.4: skipped (OMBRIX_SKIP_PHP84=1)"
else
  step "the extension's suites on PHP 8.4 (Debian trixie root)"
  bash scripts/trixie-root.sh ensure
  bash scripts/trixie-root.sh run env OMBRIX_BUILD_DIR=out/php-8.4 bash scripts/test-php.sh
fi

printf '\nall test suites passed\n'
