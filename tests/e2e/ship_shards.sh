#!/usr/bin/env bash
# End to end: two ClickHouse servers as the two shards of a cluster, each
# with the shard table and a Distributed table over both (ombrix-ship
# --schema --cluster). Two shippers, as two web servers, ship the same
# trace file under their own names, one through each server's Distributed
# table; one of them is killed with SIGKILL and started again. The rows
# spread over both shards, each request of each server is there once after
# deduplication (the copies of a batch sent twice land on the same shard),
# and queries through either server give the same counts.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
clickhouse_ship_test ship_shards "$root"

work=$(mktemp -d /tmp/ombrix-e2e-shards-XXXXXX)
pids=()
declare -A pid=() # the shippers by name
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch1"
  clickhouse_stop "$work/ch2"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 5 "$work"/ship-*.err; exit 1; }

clickhouse_start_shards "$work/ch1" "$work/ch2" fleet e2e "$ship"
url1=${CLICKHOUSE_SHARD_URLS[0]}
url2=${CLICKHOUSE_SHARD_URLS[1]}
q() {  # url sql
  curl -sS --fail-with-body --data-binary "$2" "$1"
}

cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" -d display_errors=0

start_shipper() {  # name url clickhouse-dir
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$trace" --url "$2" --password-file "$3/shipper.password" --database e2e --server "$1" --spool "$work/spool-$1" \
    --batch-lines 100 --batch-seconds 1 --interval 20 --stats-interval 0 2>> "$work/ship-$1.err" &
  pids+=($!)
  pid[$1]=$!
}
start_shipper web-a "$url1" "$work/ch1"
start_shipper web-b "$url2" "$work/ch2"

for i in $(seq 1 1500); do printf -- '-o/dev/null\n%s\n' "$WEBSTACK_URL/item?id=$i"; done |
  xargs -P 6 -n 50 curl -s &
load_pid=$!
sleep 1
kill -KILL "${pid[web-a]}"
start_shipper web-a "$url1" "$work/ch1"
wait "$load_pid"
sleep 0.3
lines=$(wc -l < "$trace")

# Inserts into a Distributed table reach the other shard in the background.
for _ in $(seq 1 300); do
  n=$(q "$url1" "SELECT count() FROM e2e.requests FINAL")
  m=$(q "$url2" "SELECT count() FROM e2e.requests FINAL")
  [ "$n" -ge $((2 * lines)) ] && [ "$m" -ge $((2 * lines)) ] && break
  sleep 0.2
done
kill -TERM "${pid[web-a]}" "${pid[web-b]}"
wait "${pid[web-a]}" || fail "web-a shipper exit status $?"
wait "${pid[web-b]}" || fail "web-b shipper exit status $?"

by_server='SELECT server, count(), uniqExact(id) FROM e2e.requests FINAL GROUP BY server ORDER BY server FORMAT TSV'
one=$(q "$url1" "$by_server")
two=$(q "$url2" "$by_server")
want=$(printf 'web-a\t%s\t%s\nweb-b\t%s\t%s' "$lines" "$lines" "$lines" "$lines")
[ "$one" = "$want" ] || fail "through the first server: $one; want $want"
[ "$two" = "$want" ] || fail "through the second server: $two; want $want"
local1=$(q "$url1" "SELECT count() FROM e2e.requests_local FINAL")
local2=$(q "$url2" "SELECT count() FROM e2e.requests_local FINAL")
[ "$local1" -gt 0 ] && [ "$local2" -gt 0 ] || fail "rows not spread: $local1 and $local2"
[ $((local1 + local2)) = $((2 * lines)) ] || fail "shards hold $local1 + $local2 rows, want $((2 * lines))"
# The ids are those of the trace file.
q "$url2" "SELECT id FROM e2e.requests FINAL WHERE server = 'web-a' ORDER BY id FORMAT TSV" > "$work/shipped.ids"
php -r 'foreach (file($argv[1]) as $l) echo json_decode($l, true)["id"], "\n";' "$trace" | LC_ALL=C sort > "$work/written.ids"
LC_ALL=C sort -o "$work/shipped.ids" "$work/shipped.ids"
cmp -s "$work/written.ids" "$work/shipped.ids" || fail "the ids shipped are not those of the trace file"
echo "ship_shards: ok ($lines requests from each of two servers; shards hold $local1 and $local2)"
