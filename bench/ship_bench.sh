#!/usr/bin/env bash
# Shipping throughput of ombrix-ship into one private, local ClickHouse
# with the tool's defaults (batches of 10,000 lines or 5 s), on generated
# trace lines.
#   bash bench/ship_bench.sh [LINES]      (default 1000000)
# OMBRIX_SHIP=PATH measures that ombrix-ship instead of building one (an
# optimised build of another tree: a before and after).
# Prints lines/s (wall time from start until the spool is empty, the last
# insert included), the tool's CPU per 10,000 lines and its peak memory,
# for the whole file and a tenth of it (memory must not follow the
# backlog: the spool is on disk). Needs clickhouse-server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-1000000}
# shellcheck source=../tests/support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_available || { echo "ship_bench: clickhouse-server is not installed" >&2; exit 1; }
if [ -n "${OMBRIX_SHIP:-}" ]; then
  ship=$OMBRIX_SHIP
else
  cmake -S "$root" -B "$root/out/bench" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/out/bench" --target ombrix-ship -j"$(nproc)" > /dev/null
  ship=$root/out/bench/ombrix-ship
fi
work=$(mktemp -d /tmp/ombrix-ship-bench-XXXXXX)
trap 'clickhouse_stop "$work/ch"; rm -rf "$work"' EXIT
php "$root/bench/report_lines.php" "$lines" > "$work/lines.jsonl"
head -n $((lines / 10)) "$work/lines.jsonl" > "$work/tenth.jsonl"
cat "$work/lines.jsonl" > /dev/null  # into the page cache
clickhouse_start "$work/ch"

# measure NAME FILE: ships FILE into a new table; wall, CPU and peak memory.
measure() {
  local name=$1 file=$2 n table
  n=$(wc -l < "$file")
  table=t_${name//[^a-z0-9]/_}
  clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database bench --table "$table")
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$ship" --file "$file" --once --url "$CLICKHOUSE_URL" \
    --database bench --table "$table" --spool "$work/spool-$table" --stats-interval 0 2> "$work/$table.err"
  read -r secs user sys kb < "$work/time"
  local stored
  stored=$(clickhouse_query "SELECT count() FROM bench.$table")
  [ "$stored" = "$n" ] || { echo "ship_bench: $stored of $n lines stored" >&2; cat "$work/$table.err" >&2; exit 1; }
  awk -v name="$name" -v n="$n" -v b="$(stat -c %s "$file")" -v s="$secs" -v u="$user" -v y="$sys" -v kb="$kb" 'BEGIN {
    if (s < 0.01) s = 0.01
    printf "%-24s %9d lines %8.1f MB  %7.2f s  %9.0f lines/s  CPU %6.3f s per 10,000 lines  peak %6.1f MB\n",
      name, n, b / 1e6, s, n / s, (u + y) / n * 10000, kb / 1024 }'
}
echo "ombrix-ship into ClickHouse $(clickhouse_query 'SELECT version()') on $(nproc) cores; $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
measure "trace file" "$work/lines.jsonl"
measure "trace file (1/10)" "$work/tenth.jsonl"
