#!/usr/bin/env bash
# Instructions (valgrind --tool=callgrind) of the trace context operations
# of the engine-free core, one row each: the inclusive count of each
# operation's function in bench/tracecontext_bench.cc over COUNT calls, less
# the same for 1 call, divided by COUNT - 1, so set-up cancels out. Then
# nanoseconds per operation (best of 5 rounds of COUNT, no valgrind).
#
#   bench/tracecontext_bench.sh [COUNT]   default 100000
# OMBRIX_BENCH_BUILD names the build directory (default out/bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-100000}
build=${OMBRIX_BENCH_BUILD:-$root/out/bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target tracecontext_bench > /dev/null
bin=$build/tracecontext_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if command -v valgrind > /dev/null; then
    valgrind --tool=callgrind --callgrind-out-file="$tmp/one" "$bin" 1 > /dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$tmp/many" "$bin" "$count" > /dev/null 2>&1
    incl() {  # inclusive instructions of function $2 in callgrind file $1
        callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
            | awk -v f="$2" '!done && index($0, f "(") { gsub(",", "", $1); print $1; done = 1 }'
    }
    printf 'instructions per operation (callgrind, %d calls less 1, each of 5 rounds)\n' "$count"
    for f in bench_parse bench_tracestate bench_format bench_span_id bench_begin_both bench_begin_none \
        bench_outgoing; do
        one=$(incl "$tmp/one" "$f")
        many=$(incl "$tmp/many" "$f")
        printf '%-18s %8d\n' "$f" "$(((many - one) / ((count - 1) * 5)))"
    done
    echo
else
    echo "tracecontext_bench: valgrind not found, instructions left out" >&2
fi
echo "nanoseconds per operation (best of 5 rounds of $count)"
"$bin" "$count"
