#!/usr/bin/env bash
# End to end: ClickHouse is down and the shipper's spool fills up while
# php-fpm publishes into a small ring under load. The shipper stops
# draining the ring (the spool stays within its bound), so the overload ends
# as drops the ring counts; no request waits or fails for it. Once
# ClickHouse is back the spool drains, and every request is either in
# ClickHouse or counted as a ring drop.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
clickhouse_ship_test ship_overload "$root"
collect=$(webstack_collector ship_overload)

work=$(mktemp -d /tmp/ombrix-e2e-overload-XXXXXX)
ring=/dev/shm/ombrix-e2e-overload-$$
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2> /dev/null || true
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
  rm -f "$ring"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; grep -v '^{' "$work/ship.err" | tail -n 20; exit 1; }

clickhouse_start "$work/ch"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database e2e)
clickhouse_stop "$work/ch"  # down from the start

cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
# The smallest ring: 64 KiB of records, about a hundred requests.
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=65728" \
  -d display_errors=0

max=30000
OMBRIX_CLICKHOUSE_PASSWORD=$(cat "$work/ch/shipper.password") OMBRIX_CLICKHOUSE_USER=shipper \
  "$ship" --ring "$ring" --url "$CLICKHOUSE_URL" --database e2e --server e2e-web \
  --spool "$work/spool" --spool-max "$max" --batch-lines 40 --batch-seconds 1 --interval 20 \
  --stats-interval 1 2> "$work/ship.err" &
pid=$!

requests=3000
for i in $(seq 1 "$requests"); do printf -- '-o/dev/null\n%s\n' "$WEBSTACK_URL/item?id=$i"; done |
  xargs -P 8 -n 100 curl -s -w '%{http_code}\n' > "$work/codes"
sleep 0.3
ok=$(grep -c '^200$' "$work/codes" || true)
[ "$ok" = "$requests" ] || fail "$ok of $requests requests answered 200"

spooled=$(find "$work/spool" -name '*.gz' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
[ "$spooled" -le "$max" ] || fail "the spool holds $spooled bytes, past its bound of $max"
[ "$spooled" -gt 0 ] || fail "nothing spooled"
grep -q 'the spool is full; the ring is not drained' "$work/ship.err" || fail "the shipper never found the spool full"
drops=$("$collect" --stats-only "$ring" | php -r 'echo json_decode(stream_get_contents(STDIN), true)["drops"];')
[ "$drops" -gt 0 ] || fail "the ring dropped nothing"

clickhouse_start "$work/ch"
lines=$(wc -l < "$trace")
want=$((lines - drops))
for _ in $(seq 1 300); do
  n=$(clickhouse_query "SELECT count() FROM e2e.requests FINAL")
  [ "$n" -ge "$want" ] && break
  sleep 0.2
done
kill -TERM "$pid"
wait "$pid" || fail "shipper exit status $?"
pid=""
grep -q "\"ring_drops\":$drops," "$work/ship.err" || fail "the shipper's figures do not show the $drops ring drops"

clickhouse_query "SELECT id FROM e2e.requests FINAL FORMAT TSV" | LC_ALL=C sort > "$work/shipped.ids"
php -r 'foreach (file($argv[1]) as $l) echo json_decode($l, true)["id"], "\n";' "$trace" | LC_ALL=C sort > "$work/written.ids"
n=$(wc -l < "$work/shipped.ids")
[ "$n" = "$want" ] || fail "$n requests in ClickHouse; $lines written, $drops dropped by the ring"
extra=$(comm -13 "$work/written.ids" "$work/shipped.ids" | wc -l)
[ "$extra" = 0 ] || fail "$extra requests in ClickHouse that the trace file does not have"
echo "ship_overload: ok ($lines requests: $n shipped, $drops dropped by the ring while the spool was full)"
