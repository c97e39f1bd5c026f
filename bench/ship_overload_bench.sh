#!/usr/bin/env bash
# Does a PHP request wait for the shipper? The same load through nginx +
# php-fpm (4 workers, opcache on, the hello world of bench/scripts, the
# extension writing to a ring of the default 32 MiB only) several ways, in
# one run:
#   a  no shipper at all (the ring fills up and drops; nobody reads it)
#   r  no reader either, but a ring of 1 GiB that the run never fills
#      (every record published, as with a reader that keeps up)
#   k  ombrix-collect draining the ring into /dev/null (a reader that
#      does nothing else)
#   b  ombrix-ship draining the ring into a running private ClickHouse
#      (its defaults: batches of 10,000 lines or 5 s)
#   c  ClickHouse down and the shipper's spool full: the shipper has
#      stopped draining, the ring drops
# Each: a fresh ring and php-fpm, wrk for WARMUP s (not counted), then
# `wrk -t2 -c16 -d${DURATION}s --latency`. ROUNDS rounds of all ways; the
# median round of each is shown (requests/s, mean and p99 latency), with
# the ratios to a, the ring's drops during the measured run and the CPU
# (user + system) the reader and the ClickHouse server spent in it.
#   bash bench/ship_overload_bench.sh
# Settings: ROUNDS (3), DURATION (10), WARMUP (2), WAYS ("a r k b c"),
# PIN=1 (below), OMBRIX_SO, OMBRIX_SHIP, OMBRIX_COLLECT. Needs wrk and
# clickhouse-server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
warmup=${WARMUP:-2}
so=${OMBRIX_SO:-$root/modules/ombrix.so}
ship=${OMBRIX_SHIP:-$root/out/core/ombrix-ship}
# shellcheck source=../tests/support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../tests/support/webstack.sh
source "$root/tests/support/webstack.sh"
command -v wrk > /dev/null || { echo "ship_overload_bench: wrk is not installed (scripts/setup.sh)" >&2; exit 1; }
clickhouse_available || { echo "ship_overload_bench: clickhouse-server is not installed" >&2; exit 1; }
[ -x "$ship" ] || { echo "ship_overload_bench: $ship not built (cmake --build out/core --target ombrix-ship)" >&2; exit 1; }
[ -f "$so" ] || { echo "ship_overload_bench: $so not built (scripts/build.sh, or OMBRIX_SO)" >&2; exit 1; }
collect=$(webstack_collector ship_overload_bench)

work=$(mktemp -d /tmp/ombrix-ship-overload-bench-XXXXXX)
ring=/dev/shm/ombrix-ship-overload-bench-$$
shipper=""
cleanup() {
  [ -z "$shipper" ] || kill -KILL "$shipper" 2> /dev/null || true
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
  rm -f "$ring"
}
trap cleanup EXIT
mkdir -p "$work/docroot"
cp "$root/bench/scripts/hello.php" "$work/docroot/index.php"

# PIN=1: wrk, nginx and php-fpm on the first half of the CPUs (this shell
# and what it starts), ClickHouse, the shipper and the collector on the
# other half, so that they do not compete for a core.
cpus=$(nproc)
half=$((cpus / 2))
pin_aside() {  # pid
  [ "${PIN:-0}" = 1 ] || return 0
  taskset -a -p -c "$half-$((cpus - 1))" "$1" > /dev/null
}
[ "${PIN:-0}" != 1 ] || taskset -p -c "0-$((half - 1))" $$ > /dev/null
ch_start() {
  clickhouse_start "$work/ch"
  pin_aside "$(cat "$work/ch/server.pid")"
}
ch_start
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database bench)
ch_up=1

# wrk's answer -> "requests/s mean_ms p99_ms non2xx"
wrk_figures() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    $1 == "Latency" && mean == "" { mean = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %.3f %.3f %d\n", rps, mean, p99, bad + 0 }'
}

cpu_of() {  # pid -> user + system seconds
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat" 2> /dev/null || echo 0
}

# One way: fresh ring and php-fpm, shipper as the way wants, warm-up, measure.
run() {  # way round
  local way=$1 r=$2 spool=$work/spool-$1-$2
  local size=33554432
  [ "$way" != r ] || size=1073741824
  rm -f "$ring"
  webstack_start "$work/run" "$work/docroot" 4 -d opcache.enable=1 -d "extension=$so" \
    -d ombrix.output_mode=shm -d "ombrix.shm_path=$ring" -d ombrix.shm_size=$size \
    -d "ombrix.output_path=$work/trace.jsonl" -d "ombrix.control_path=$work/control" -d display_errors=0 > /dev/null
  local url="$WEBSTACK_URL/index.php?x=1"
  case $way in
    k)
      "$collect" --follow --interval 200 "$ring" > /dev/null 2> "$work/collect-$r.err" &
      shipper=$!
      pin_aside "$shipper"
      ;;
    b)
      [ "$ch_up" = 1 ] || { ch_start; ch_up=1; }
      OMBRIX_CLICKHOUSE_USER=shipper "$ship" --ring "$ring" --url "$CLICKHOUSE_URL" --database bench \
        --password-file "$work/ch/shipper.password" --server bench --spool "$spool" --stats-interval 0 \
        2> "$work/ship-$way-$r.err" &
      shipper=$!
      pin_aside "$shipper"
      ;;
    c)
      [ "$ch_up" = 0 ] || { clickhouse_kill "$work/ch"; ch_up=0; }
      OMBRIX_CLICKHOUSE_USER=shipper "$ship" --ring "$ring" --url "$CLICKHOUSE_URL" --database bench \
        --password-file "$work/ch/shipper.password" --server bench --spool "$spool" --spool-max 1000000 \
        --batch-seconds 1 --stats-interval 0 2> "$work/ship-$way-$r.err" &
      shipper=$!
      pin_aside "$shipper"
      ;;
  esac
  wrk -t2 -c16 -d"${warmup}s" "$url" > /dev/null
  if [ "$way" = c ]; then
    # Load until the spool is full and the shipper has stopped draining.
    for _ in $(seq 1 30); do
      grep -q 'the spool is full' "$work/ship-$way-$r.err" && break
      wrk -t2 -c16 -d1s "$url" > /dev/null
    done
    grep -q 'the spool is full' "$work/ship-$way-$r.err" ||
      { echo "ship_overload_bench: the spool never filled up" >&2; cat "$work/ship-$way-$r.err" >&2; exit 1; }
  fi
  local drops0 cpu0=0 cpu1=0 ch=0 ch0=0 ch1=0
  drops0=$("$collect" --stats-only "$ring" | php -r 'echo json_decode(stream_get_contents(STDIN), true)["drops"];')
  [ -z "$shipper" ] || cpu0=$(cpu_of "$shipper")
  [ "$ch_up" = 0 ] || { ch=$(cat "$work/ch/server.pid"); ch0=$(cpu_of "$ch"); }
  wrk -t2 -c16 -d"${duration}s" --latency "$url" > "$work/wrk-$way-$r.txt"
  [ -z "$shipper" ] || cpu1=$(cpu_of "$shipper")
  [ "$ch" = 0 ] || ch1=$(cpu_of "$ch")
  local drops1
  drops1=$("$collect" --stats-only "$ring" | php -r 'echo json_decode(stream_get_contents(STDIN), true)["drops"];')
  if [ -n "$shipper" ]; then
    kill -TERM "$shipper"
    wait "$shipper" || true
    shipper=""
  fi
  webstack_stop "$work/run"
  echo "$way $r $(wrk_figures < "$work/wrk-$way-$r.txt") $((drops1 - drops0)) $(awk -v a="$cpu0" -v b="$cpu1" -v c="$ch0" -v d="$ch1" 'BEGIN { printf "%.2f %.2f", b - a, d - c }')" >> "$work/results"
}

echo "nginx + php-fpm (4 workers, opcache) + ring, wrk -t2 -c16 -d${duration}s, $rounds rounds$([ "${PIN:-0}" != 1 ] || echo ", pinned: requests on CPUs 0-$((half - 1)), ClickHouse and readers on $half-$((cpus - 1))"); $cpus cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "PHP $(php -r 'echo PHP_VERSION;'), ClickHouse $(clickhouse_query 'SELECT version()')"
: > "$work/results"
for r in $(seq 1 "$rounds"); do
  for way in ${WAYS:-a r k b c}; do run "$way" "$r"; done
done

php -r '
$names = ["a" => "a: no shipper", "r" => "r: no reader, ring with room", "k" => "k: ombrix-collect to /dev/null",
          "b" => "b: shipper into ClickHouse", "c" => "c: ClickHouse down, spool full"];
$by = [];
foreach (file($argv[1], FILE_IGNORE_NEW_LINES) as $l) {
    [$way, $round, $rps, $mean, $p99, $bad, $drops, $cpu, $ch] = explode(" ", $l);
    $by[$way][] = ["rps" => (float)$rps, "mean" => (float)$mean, "p99" => (float)$p99, "bad" => (int)$bad,
                   "drops" => (int)$drops, "cpu" => (float)$cpu, "ch" => (float)$ch];
}
$med = [];
foreach ($by as $way => $runs) {
    usort($runs, fn($x, $y) => $x["rps"] <=> $y["rps"]);
    $med[$way] = $runs[intdiv(count($runs), 2)];
    $all[$way] = implode(" ", array_map(fn($x) => sprintf("%.0f", $x["rps"]), $by[$way]));
}
printf("%-32s %10s %9s %9s %11s %11s %11s %9s %s\n", "", "req/s", "mean ms", "p99 ms", "vs a req/s", "ring drops", "reader CPU", "CH CPU", "  req/s of each round");
foreach ($names as $way => $name) {
    if (!isset($med[$way])) continue;
    $m = $med[$way];
    printf("%-32s %10.0f %9.3f %9.3f %11.3f %11d %10.2fs %8.2fs   %s%s\n", $name, $m["rps"], $m["mean"], $m["p99"],
           isset($med["a"]) ? $m["rps"] / $med["a"]["rps"] : 0, $m["drops"], $m["cpu"], $m["ch"], $all[$way], $m["bad"] ? "  (" . $m["bad"] . " not 2xx)" : "");
}
if (isset($med["a"], $med["b"], $med["c"]))
printf("ratios to a: b %.3f (mean latency %.3f, p99 %.3f), c %.3f (mean latency %.3f, p99 %.3f)\n",
       $med["b"]["rps"] / $med["a"]["rps"], $med["b"]["mean"] / $med["a"]["mean"], $med["b"]["p99"] / $med["a"]["p99"],
       $med["c"]["rps"] / $med["a"]["rps"], $med["c"]["mean"] / $med["a"]["mean"], $med["c"]["p99"] / $med["a"]["p99"]);
' "$work/results"
