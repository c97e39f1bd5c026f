#!/usr/bin/env bash
# Builds the trace context fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time on a copy of its
# seed corpus (fuzz/corpus/tracecontext); exits 1 on a finding, whose input
# libFuzzer leaves in the build directory (crash-*).
#   scripts/fuzz.sh [SECONDS]   default 60
# OMBRIX_FUZZ_BUILD names the build directory (default out/fuzz-tc);
# OMBRIX_FUZZ_JOBS runs that many fuzzing processes at once (default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
case "$seconds" in
'' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 2
    ;;
esac
build=${OMBRIX_FUZZ_BUILD:-out/fuzz-tc}
jobs=${OMBRIX_FUZZ_JOBS:-1}
command -v clang++ >/dev/null || { echo "fuzz.sh: needs clang++ (Debian package clang)" >&2; exit 2; }

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_FUZZ=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 2; }
cmake --build "$build" --target tracecontext_fuzz -j"$(nproc)" >"$build.build.log" 2>&1 ||
    { tail -n 40 "$build.build.log" >&2; exit 2; }

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
cp fuzz/corpus/tracecontext/* "$corpus"/
parallel=()
if [ "$jobs" != 1 ]; then
    parallel=(-jobs="$jobs" -workers="$jobs")
fi
rm -f "$build"/fuzz-*.log
status=0
(cd "$build" && ./tracecontext_fuzz -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    "${parallel[@]}" "$corpus") >"$log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
    tail -n 60 "$log"
    tail -n 60 "$build"/fuzz-*.log 2>/dev/null || true
    echo "fuzz.sh: tracecontext_fuzz failed (inputs: $build/crash-*)" >&2
    exit 1
fi
shopt -s nullglob
logs=("$log" "$build"/fuzz-*.log)
units=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "${logs[@]}")
echo "tracecontext_fuzz: $units inputs in $seconds s ($jobs process(es)), corpus now $(find "$corpus" -type f | wc -l) files, no failure"
