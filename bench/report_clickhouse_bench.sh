#!/usr/bin/env bash
# The report over ClickHouse: ombrix-report --clickhouse on LINES rows of
# generated trace lines (bench/report_lines.php) shipped by ombrix-ship
# into one private, local ClickHouse, beside ombrix-report on the same
# lines as a file.
#   bash bench/report_clickhouse_bench.sh [LINES]      (default 1000000)
# Prints, for each, the wall time, the tool's CPU and its peak memory, and
# the ClickHouse server's CPU during the run; checks that both print the
# same report. Needs clickhouse-server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-1000000}
# shellcheck source=../tests/support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_available || { echo "report_clickhouse_bench: clickhouse-server is not installed" >&2; exit 1; }
cmake -S "$root" -B "$root/out/bench" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/out/bench" --target ombrix-ship ombrix-report -j8 > /dev/null
ship=$root/out/bench/ombrix-ship
report=$root/out/bench/ombrix-report
work=$(mktemp -d /tmp/ombrix-report-ch-bench-XXXXXX)
trap 'clickhouse_stop "$work/ch"; rm -rf "$work"' EXIT
php "$root/bench/report_lines.php" "$lines" > "$work/lines.jsonl"
clickhouse_start "$work/ch"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database bench)
"$ship" --file "$work/lines.jsonl" --once --url "$CLICKHOUSE_URL" --database bench --server bench-1 \
  --spool "$work/spool" --stats-interval 0 2> "$work/ship.err"
# Merged parts, as a table some time after its inserts.
clickhouse_query "OPTIMIZE TABLE bench.requests FINAL" > /dev/null
stored=$(clickhouse_query "SELECT count() FROM bench.requests")
[ "$stored" = "$lines" ] || { echo "report_clickhouse_bench: $stored of $lines rows stored" >&2; exit 1; }

# The ClickHouse server's CPU so far (user + system), in clock ticks.
server_ticks() {
  awk '{ print $14 + $15 }' "/proc/$(cat "$work/ch/server.pid")/stat"
}
measure() {  # name output report-args...
  local name=$1 out=$2 before after
  shift 2
  before=$(server_ticks)
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$report" --json --limit 0 "$@" > "$out"
  after=$(server_ticks)
  read -r secs user sys kb < "$work/time"
  awk -v name="$name" -v n="$(jq '.summary.requests' "$out")" -v s="$secs" -v u="$user" -v y="$sys" -v kb="$kb" \
      -v ch="$(( after - before ))" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%-28s %8d requests %6.2f s %9.0f requests/s  tool CPU %5.2f s, peak %5.1f MB  ClickHouse CPU %6.2f s\n",
      name, n, s, n / s, u + y, kb / 1024, ch / hz }'
}
echo "ombrix-report, ClickHouse $(clickhouse_query 'SELECT version()') on $(nproc) cores; $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
measure "file" "$work/file.json" "$work/lines.jsonl"
measure "--clickhouse" "$work/ch.json" --clickhouse "$CLICKHOUSE_URL" --database bench
measure "--clickhouse --since (1/10)" "$work/ch-since.json" --clickhouse "$CLICKHOUSE_URL" --database bench \
  --since "$(jq -r '.summary.last_ts - (.summary.last_ts - .summary.first_ts) / 10 | floor' "$work/file.json")"
if ! diff <(jq -S 'del(.input)' "$work/file.json") <(jq -S 'del(.input)' "$work/ch.json") > "$work/diff"; then
  head -n 20 "$work/diff" >&2
  echo "report_clickhouse_bench: the reports differ" >&2
  exit 1
fi
echo "the same report from the file and from ClickHouse"
