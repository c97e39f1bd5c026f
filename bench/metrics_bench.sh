#!/usr/bin/env bash
# Scrapes of ombrix-ship's live metrics (--metrics-listen) with ENDPOINTS
# endpoints registered (default 1000, the default bound), into a private,
# local ClickHouse.
#   bash bench/metrics_bench.sh [ENDPOINTS] [SCRAPES]     (defaults 1000, 20)
# 1. Idle: SCRAPES scrapes with curl, one after the other; median and max of
#    curl's time_total (connection, the text made, sent and read) and the
#    size of the text.
# 2. Under load: `--once` over the same lines and LOAD_LINES (default
#    200000) more, scraped every 50 ms while it runs, and the same run
#    unscraped: scrape times while it reads and ships, and the wall time of
#    both runs (read, spooled and stored in ClickHouse).
# Needs clickhouse-server and libmicrohttpd.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
endpoints=${1:-1000}
scrapes=${2:-20}
load_lines=${LOAD_LINES:-200000}
# shellcheck source=../tests/support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_available || { echo "metrics_bench: clickhouse-server is not installed" >&2; exit 1; }
cmake -S "$root" -B "$root/out/bench" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/out/bench" --target ombrix-ship -j8 > /dev/null
ship=$root/out/bench/ombrix-ship
"$ship" --metrics-listen 127.0.0.1:0 --help > /dev/null 2>&1 ||
  { echo "metrics_bench: ombrix-ship was built without libmicrohttpd (libmicrohttpd-dev)" >&2; exit 1; }
work=$(mktemp -d /tmp/ombrix-metrics-bench-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  clickhouse_stop "$work/ch"
  rm -rf "$work"
}
trap cleanup EXIT

# lines FIRST COUNT: trace lines with request ids from FIRST, spread evenly
# over ENDPOINTS endpoints (5 hosts, paths of 30 to 60 bytes, GET and POST).
lines() {
  php -r '
  [$_, $first, $count, $eps] = array_map("intval", $argv);
  mt_srand(20261224 + $first);
  $out = fopen("php://stdout", "w");
  $buf = "";
  for ($r = $first; $r < $first + $count; $r++) {
      $e = $r % $eps;
      $host = "shop-" . ($e % 5) . ".example.com";
      $path = "/catalog/section-" . intdiv($e, 10) . "/products-in-stock/page-" . ($e % 2);
      $method = $e % 10 === 9 ? "POST" : "GET";
      $d = mt_rand(1000, 2500000) / 1000;
      $status = mt_rand(1, 100) <= 3 ? 500 : 200;
      $buf .= sprintf("{\"ts\":%d,\"uid\":33,\"pid\":%d,\"rid\":%d,\"id\":\"om-b-%d\",\"host\":\"%s\",\"method\":\"%s\",\"uri\":\"%s\",\"status\":%d,\"duration_ms\":%.3f,\"cpu_user_ms\":1.000,\"cpu_sys_ms\":0.100,\"memory_peak_mb\":4.00,\"wp\":0,\"app\":\"\",\"profiled\":0,\"level\":\"summary\",\"php_ver\":\"8.2.29\",\"db_count\":%d,\"db_ms\":1.000}\n",
          1766480000 + intdiv($r, 100), 1000 + $r % 64, $r, $r, $host, $method, $path, $status, $d, $r % 7);
      if (strlen($buf) > 1 << 20) { fwrite($out, $buf); $buf = ""; }
  }
  fwrite($out, $buf);
  ' "$1" "$2" "$endpoints"
}

clickhouse_start "$work/ch"
for t in scraped scraped_once quiet_once; do
  clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database bench --table "$t")
done
lines 0 $((endpoints * 20)) > "$work/trace.jsonl"
lines $((endpoints * 20)) "$load_lines" > "$work/load.jsonl"

start_shipper() {  # NAME FILE -> port_NAME
  local name=$1 file=$2 port=''
  "$ship" --file "$file" --url "$CLICKHOUSE_URL" --database bench --table "$name" --spool "$work/spool-$name" \
    --stats-interval 0 --interval 50 --metrics-listen 127.0.0.1:0 --metrics-endpoints "$endpoints" \
    2> "$work/$name.err" &
  pids+=($!)
  for _ in $(seq 1 100); do
    port=$(sed -n 's|^ombrix-ship: metrics at http://127.0.0.1:\([0-9]*\)/metrics$|\1|p' "$work/$name.err")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "metrics_bench: $name said no metrics address" >&2; cat "$work/$name.err" >&2; exit 1; }
  printf -v "port_$name" %s "$port"
}
read_total() {  # PORT
  curl -s "http://127.0.0.1:$1/metrics" | awk '$1 == "ombrix_ship_lines_read_total" { print $2 }'
}
wait_read() {  # PORT LINES
  for _ in $(seq 1 600); do
    [ "$(read_total "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  echo "metrics_bench: read $(read_total "$1") of $2 lines" >&2
  exit 1
}
# summary LABEL FILE: median and max of the seconds in FILE's first column.
summary() {
  sort -n "$2" | awk -v label="$1" '{ v[NR] = $1; b = $2 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-34s %3d scrapes  median %6.2f ms  max %6.2f ms  (%.1f MB of text)\n", label, NR, m * 1000, v[NR] * 1000, b / 1e6 }'
}
scrape() {  # PORT -> "seconds bytes"
  curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$1/metrics"
}

port_scraped=''
start_shipper scraped "$work/trace.jsonl"
wait_read "$port_scraped" $((endpoints * 20))
got=$(curl -s "http://127.0.0.1:$port_scraped/metrics" | awk '$1 == "ombrix_ship_endpoints" { print $2 }')
echo "ombrix-ship metrics, $got endpoints registered, on $(nproc) cores; $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
scrape "$port_scraped" > /dev/null  # the first scrape copies every label once
for _ in $(seq 1 "$scrapes"); do scrape "$port_scraped"; done > "$work/idle.txt"
summary "idle" "$work/idle.txt"

# Under load: the lines so far and the load lines, shipped with --once.
cat "$work/trace.jsonl" "$work/load.jsonl" > "$work/big.jsonl"
total=$(wc -l < "$work/big.jsonl")
once() {  # TABLE scrape|quiet -> seconds on stdout
  local table=$1 how=$2 port='' t0 t1 pid
  t0=$(date +%s.%N)
  "$ship" --file "$work/big.jsonl" --once --url "$CLICKHOUSE_URL" --database bench --table "$table" \
    --spool "$work/spool-$table" --state "$work/state-$table" --stats-interval 0 \
    --metrics-listen 127.0.0.1:0 --metrics-endpoints "$endpoints" 2> "$work/$table.err" &
  pid=$!
  if [ "$how" = scrape ]; then
    while kill -0 "$pid" 2> /dev/null; do
      [ -n "$port" ] || port=$(sed -n 's|^ombrix-ship: metrics at http://127.0.0.1:\([0-9]*\)/metrics$|\1|p' "$work/$table.err")
      [ -z "$port" ] || scrape "$port" >> "$work/load.txt" || true
      sleep 0.05
    done
  fi
  wait "$pid" || { echo "metrics_bench: --once failed" >&2; cat "$work/$table.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  [ "$(clickhouse_query "SELECT count() FROM bench.$table")" = "$total" ] ||
    { echo "metrics_bench: not every line stored in $table" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
: > "$work/load.txt"
busy=$(once scraped_once scrape)
# Scrapes that found the text (curl says 0 bytes for one that came too late).
awk '$2 > 0' "$work/load.txt" > "$work/load-ok.txt"
summary "while shipping $total lines" "$work/load-ok.txt"
quiet=$(once quiet_once quiet)
awk -v n="$total" -v b="$busy" -v q="$quiet" 'BEGIN {
  printf "shipping %d lines (--once): %.2f s scraped every 50 ms, %.2f s unscraped\n", n, b, q }'
