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
declare -A total
for mode in shell counter clock; do
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" "$bin" "$n" "$mode" > /dev/null 2>&1
    callgrind_annotate --inclusive=yes "$tmp/cg" 2>/dev/null > "$tmp/ann"
    begin=$(awk '/bench_observer_begin/ { gsub(",", "", $1); print $1; exit }' "$tmp/ann")
    end=$(awk '/bench_observer_end/ { gsub(",", "", $1); print $1; exit }' "$tmp/ann")
    total[$mode]=$(awk -v b="$begin" -v e="$end" -v n="$n" 'BEGIN { printf "%.1f", b / (n + 1) + e / n }')
    awk -v b="$begin" -v e="$end" -v n="$n" -v m="$mode" 'BEGIN {
        printf "%-22s begin %5.1f + end %5.1f = %5.1f instructions per observed call\n",
               m ":", b / (n + 1), e / n, b / (n + 1) + e / n }'
done
awk -v s="${total[shell]}" -v c="${total[counter]}" \
    'BEGIN { printf "accounting alone (counter - shell): %.1f instructions per observed call\n", c - s }'
