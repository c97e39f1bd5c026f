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
# RING_SECONDS=N (with OMBRIX_SO, the extension) also ships a ring: wrk
# loads nginx + php-fpm (4 workers, bench/scripts/hello.php) for N s with
# the extension writing to a private 1 GiB ring that nobody reads, then
# `ombrix-ship --ring --once` ships what the ring holds, with php-fpm idle (wall time from
# start until the spool is empty). Needs wrk for that.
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
ring_seconds=${RING_SECONDS:-0}
if [ "$ring_seconds" != 0 ]; then
  # shellcheck source=../tests/support/webstack.sh
  source "$root/tests/support/webstack.sh"
  command -v wrk > /dev/null || { echo "ship_bench: wrk is not installed (scripts/setup.sh)" >&2; exit 1; }
  [ -f "${OMBRIX_SO:-}" ] || { echo "ship_bench: RING_SECONDS needs OMBRIX_SO, the extension" >&2; exit 1; }
  collect=$(webstack_collector ship_bench)
fi
work=$(mktemp -d /tmp/ombrix-ship-bench-XXXXXX)
ring=/dev/shm/ombrix-ship-bench-$$
trap '[ "$ring_seconds" = 0 ] || webstack_stop "$work/run"; clickhouse_stop "$work/ch"; rm -rf "$work"; rm -f "$ring"' EXIT
php "$root/bench/report_lines.php" "$lines" > "$work/lines.jsonl"
head -n $((lines / 10)) "$work/lines.jsonl" > "$work/tenth.jsonl"
cat "$work/lines.jsonl" > /dev/null  # into the page cache
clickhouse_start "$work/ch"

# measure NAME FILE [N]: ships FILE (a trace file, or with N, a ring
# holding N trace records) into a new table; wall, CPU and peak memory.
measure() {
  local name=$1 file=$2 n table source=--file
  n=${3:-}
  [ -n "$n" ] && source=--ring || n=$(wc -l < "$file")
  table=t_${name//[^a-z0-9]/_}
  clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database bench --table "$table")
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$ship" "$source" "$file" --once --url "$CLICKHOUSE_URL" \
    --database bench --table "$table" --spool "$work/spool-$table" --stats-interval 0 2> "$work/$table.err"
  read -r secs user sys kb < "$work/time"
  local stored
  stored=$(clickhouse_query "SELECT count() FROM bench.$table")
  [ "$stored" = "$n" ] || { echo "ship_bench: $stored of $n lines stored" >&2; cat "$work/$table.err" >&2; exit 1; }
  local bytes=0  # a ring's file size says nothing of what it holds
  [ "$source" = --ring ] || bytes=$(stat -c %s "$file")
  awk -v name="$name" -v n="$n" -v b="$bytes" -v s="$secs" -v u="$user" -v y="$sys" -v kb="$kb" 'BEGIN {
    if (s < 0.01) s = 0.01
    printf "%-24s %9d lines %8.1f MB  %7.2f s  %9.0f lines/s  CPU %6.3f s per 10,000 lines  peak %6.1f MB\n",
      name, n, b / 1e6, s, n / s, (u + y) / n * 10000, kb / 1024 }'
}
echo "ombrix-ship into ClickHouse $(clickhouse_query 'SELECT version()') on $(nproc) cores; $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
measure "trace file" "$work/lines.jsonl"
measure "trace file (1/10)" "$work/tenth.jsonl"
if [ "$ring_seconds" != 0 ]; then
  mkdir -p "$work/docroot"
  cp "$root/bench/scripts/hello.php" "$work/docroot/index.php"
  webstack_start "$work/run" "$work/docroot" 4 -d opcache.enable=1 -d "extension=$OMBRIX_SO" \
    -d ombrix.output_mode=shm -d "ombrix.shm_path=$ring" -d ombrix.shm_size=1073741824 \
    -d "ombrix.output_path=$work/trace.jsonl" -d "ombrix.control_path=$work/control" -d display_errors=0 > /dev/null
  wrk -t2 -c16 -d"${ring_seconds}s" "$WEBSTACK_URL/index.php?x=1" > "$work/wrk.txt"
  # php-fpm stays (idle: its master lets the ring go when it stops). The records the ring holds (none read, none dropped: the ring has room).
  "$collect" --stats-only "$ring" > "$work/ring.json"
  records=$(php -r '$s = json_decode(file_get_contents($argv[1]), true);
    if ($s["drops"] != 0) { fwrite(STDERR, "ship_bench: the ring dropped {$s["drops"]} records\n"); exit(1); }
    echo $s["records"];' "$work/ring.json")
  measure "ring ($(awk '/ requests in / { print $1 }' "$work/wrk.txt") requests)" "$ring" "$records"
fi
