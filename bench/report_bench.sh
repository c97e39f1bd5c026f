#!/usr/bin/env bash
# Throughput and memory of ombrix-report on generated trace lines, against
# the same summary computed by jq on the same file in the same run.
#   bash bench/report_bench.sh [LINES]      (default 1000000)
# Prints lines/s, MB/s and peak memory for: the full file, a tenth of it
# (memory must not follow the line count), the file gzip-compressed, the
# same lines each with a path of its own (/product/N, which folds into one
# endpoint, and /product/item-N, which fills the endpoint table up to its
# bound: memory must not follow the number of distinct paths either), every
# line left out by --host, and jq.
# OMBRIX_REPORT=PATH measures that build of the tool instead of a fresh one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-1000000}
report=${OMBRIX_REPORT:-}
if [ -z "$report" ]; then
  cmake -S "$root" -B "$root/out/bench" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/out/bench" --target ombrix-report -j"$(nproc)" > /dev/null
  report=$root/out/bench/ombrix-report
fi
work=$(mktemp -d /tmp/ombrix-report-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
php "$root/bench/report_lines.php" "$lines" > "$work/lines.jsonl"
head -n $((lines / 10)) "$work/lines.jsonl" > "$work/tenth.jsonl"
gzip -1 -c "$work/lines.jsonl" > "$work/lines.jsonl.gz"
distinct() {  # PREFIX: every line with a path of its own
  awk -v p="$1" '{ sub(/"uri":"[^"]*"/, "\"uri\":\"" p NR "\""); sub(/,"uri_fp":"[^"]*"/, ""); print }' "$work/lines.jsonl"
}
distinct /product/ > "$work/ids.jsonl"
distinct /product/item- > "$work/names.jsonl"
cat "$work/lines.jsonl" > /dev/null  # into the page cache

# measure NAME LINES FILE COMMAND...: one core, wall time and peak memory.
measure() {
  local name=$1 n=$2 file=$3
  shift 3
  local bytes out=$work/${name//[^a-z]/_}.out
  bytes=$(stat -c %s "$file")
  /usr/bin/time -f '%e %M' -o "$work/time" taskset -c 0 "$@" > "$out"
  read -r secs kb < "$work/time"
  awk -v name="$name" -v n="$n" -v b="$bytes" -v s="$secs" -v kb="$kb" 'BEGIN {
    if (s < 0.01) s = 0.01
    printf "%-32s %9d lines %8.1f MB  %7.2f s  %10.0f lines/s  %7.1f MB/s  peak %7.1f MB\n",
      name, n, b / 1e6, s, n / s, b / 1e6 / s, kb / 1024 }'
}
echo "ombrix-report on $(nproc) cores, measured on one (taskset -c 0); $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
measure "ombrix-report" "$lines" "$work/lines.jsonl" "$report" --json "$work/lines.jsonl"
measure "ombrix-report (1/10)" $((lines / 10)) "$work/tenth.jsonl" "$report" --json "$work/tenth.jsonl"
measure "ombrix-report (gzip)" "$lines" "$work/lines.jsonl" "$report" --json "$work/lines.jsonl.gz"
measure "ombrix-report (table)" "$lines" "$work/lines.jsonl" "$report" "$work/lines.jsonl"
# Every line left out by --host: the hosts of those are counted for the
# message that names them.
measure "ombrix-report (--host, none)" "$lines" "$work/lines.jsonl" "$report" --json --host nowhere.test "$work/lines.jsonl"
measure "ombrix-report (/product/N)" "$lines" "$work/ids.jsonl" "$report" --json "$work/ids.jsonl"
measure "ombrix-report (/product/item-N)" "$lines" "$work/names.jsonl" "$report" --json "$work/names.jsonl"
rm -f "$work/ids.jsonl" "$work/names.jsonl"
if [ "${OMBRIX_BENCH_JQ:-1}" = 1 ]; then
  measure "jq -s" "$lines" "$work/lines.jsonl" jq -s -f "$root/bench/report_summary.jq" "$work/lines.jsonl"
  # The two agree on the endpoints: same order, counts and (within the
  # histogram's error) percentiles.
  jq -r '.endpoints.rows[:5][] | "\(.method) \(.host)\(.path) \(.requests) \(.p95_ms)"' "$work/ombrix_report.out" > "$work/a"
  jq -r '.endpoints[:5][] | "\(.endpoint) \(.requests) \(.p95)"' "$work/jq__s.out" > "$work/b"
  paste -d'|' "$work/a" "$work/b" | awk -F'|' '{ split($1, a, " "); split($2, b, " ")
    d = (a[4] - b[4]) / b[4]; if (d < 0) d = -d
    printf "  %-45s requests %7d / %7d  p95 %9.3f / %9.3f ms (%.2f%% apart)\n", a[1] " " a[2], a[3], b[3], a[4], b[4], d * 100 }'
fi
