#!/usr/bin/env bash
# Instructions of the profiler's begin and end callbacks for one observed
# call (inclusive, call and return included), from callgrind, without and
# with the two clock reads. Needs valgrind; builds out/bench with CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-100000}
cmake -S "$root" -B "$root/out/bench" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/out/bench" --target components_bench > /dev/null
bin=$root/out/bench/components_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for mode in counter clock; do
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" "$bin" "$n" "$mode" > /dev/null 2>&1
    callgrind_annotate --inclusive=yes "$tmp/cg" 2>/dev/null > "$tmp/ann"
    begin=$(awk '/bench_observer_begin/ { gsub(",", "", $1); print $1; exit }' "$tmp/ann")
    end=$(awk '/bench_observer_end/ { gsub(",", "", $1); print $1; exit }' "$tmp/ann")
    awk -v b="$begin" -v e="$end" -v n="$n" -v m="$mode" 'BEGIN {
        printf "%-28s begin %.1f + end %.1f = %.1f instructions per observed call\n",
               (m == "clock" ? "with the clock reads:" : "accounting only:"),
               b / (n + 1), e / n, b / (n + 1) + e / n }'
done
