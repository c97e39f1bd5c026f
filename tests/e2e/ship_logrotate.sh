#!/usr/bin/env bash
# End to end: php-fpm writes its trace file under load while the real
# logrotate rotates it, first with copytruncate, then twice by renaming it
# (with php-fpm reloaded after, so its workers open the new file), then
# with copytruncate while the file renamed last is still followed; between
# the rotations ombrix-ship is stopped and started again, once with a
# rotation while it is down. Every line of every file (the trace file and
# its rotated copies) is in ClickHouse exactly once, without deduplication
# (the kills with SIGKILL, which may send a batch twice, are in
# ship_clickhouse.sh), and nothing else is.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
clickhouse_ship_test ship_logrotate "$root"
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
[ -x "$logrotate" ] || { echo "ship_logrotate: logrotate is not installed (scripts/setup.sh)"; exit 1; }

work=$(mktemp -d /tmp/ombrix-e2e-rotate-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2> /dev/null || true
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work/ship.err"; exit 1; }

clickhouse_start "$work/ch"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database e2e)

cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" -d display_errors=0

cat > "$work/copytruncate.conf" <<CONF
$trace {
  copytruncate
  rotate 9
  nocompress
  missingok
}
CONF
cat > "$work/rename.conf" <<CONF
$trace {
  rotate 9
  nocompress
  missingok
  create 0644
  postrotate
    kill -USR2 \$(cat $work/run/php-fpm.pid)
  endscript
}
CONF
chmod 644 "$work"/*.conf
rotate() { "$logrotate" -f -s "$work/logrotate.state" "$work/$1.conf"; }

start_shipper() {
  OMBRIX_CLICKHOUSE_PASSWORD=$(cat "$work/ch/shipper.password") OMBRIX_CLICKHOUSE_USER=shipper \
    "$ship" --file "$trace" --url "$CLICKHOUSE_URL" --database e2e --server e2e-web \
    --spool "$work/spool" --batch-lines 100 --batch-seconds 1 --interval 20 --stats-interval 0 \
    2>> "$work/ship.err" &
  pid=$!
}
start_shipper
stop_shipper() { kill -TERM "$pid"; wait "$pid" || fail "shipper exit status $?"; pid=""; }

load() {
  local i
  while [ ! -e "$work/stop-load" ]; do
    for i in $(seq 1 200); do printf -- '-o/dev/null\n%s\n' "$WEBSTACK_URL/item?id=$i"; done |
      xargs -P 6 -n 40 curl -s -w '%header{x-ombrix-id}\n' >> "$work/served.ids"
  done
}
load &
load_pid=$!

sleep 1
rotate copytruncate
sleep 1
stop_shipper       # perhaps with the copy half read: the state names both files
start_shipper
sleep 0.5
rotate rename
sleep 1
rotate rename      # the first renamed file is let go once read
sleep 0.5
rotate copytruncate  # the renamed file still open: the lines not yet read are in the copy
sleep 0.5
stop_shipper
rotate copytruncate  # while the shipper is down
start_shipper
sleep 1
touch "$work/stop-load"
wait "$load_pid"
sleep 0.3

cat "$trace" "$trace".[0-9]* > "$work/all.jsonl"
lines=$(wc -l < "$work/all.jsonl")
[ "$lines" -ge 500 ] || fail "only $lines lines written"
for _ in $(seq 1 300); do
  n=$(clickhouse_query "SELECT count() FROM e2e.requests")
  [ "$n" -ge "$lines" ] && break
  sleep 0.2
done
sleep 1  # nothing more may come
stop_shipper

clickhouse_query "SELECT id FROM e2e.requests ORDER BY id FORMAT TSV" > "$work/shipped.ids"
php -r 'foreach (file($argv[1]) as $l) echo json_decode($l, true)["id"], "\n";' "$work/all.jsonl" |
  LC_ALL=C sort > "$work/written.ids"
LC_ALL=C sort -o "$work/shipped.ids" "$work/shipped.ids"
dups=$(uniq -d "$work/shipped.ids" | wc -l)
[ "$dups" = 0 ] || fail "$dups requests shipped more than once: $(uniq -d "$work/shipped.ids" | head -3 | tr '\n' ' ')"
# Every line of every file is shipped. A copytruncate loses from the files
# the lines written between logrotate's copy and its truncation (logrotate's
# own limit); those the shipper had read already are shipped all the same:
# they must be requests that were served, and no more than that instant.
LC_ALL=C sort -u -o "$work/served.ids" "$work/served.ids"
missing=$(comm -23 "$work/written.ids" "$work/shipped.ids" | wc -l)
comm -13 "$work/written.ids" "$work/shipped.ids" > "$work/extra.ids"
extra=$(wc -l < "$work/extra.ids")
unknown=$(comm -23 "$work/extra.ids" "$work/served.ids" | wc -l)
if [ "$missing" != 0 ] || [ "$unknown" != 0 ] || [ $((extra * 100)) -gt "$lines" ]; then
  echo "missing: $missing, shipped but in no file: $extra (of which never served: $unknown)"
  fail "the shipped requests are not the lines of the trace files"
fi
grep -q 'was truncated; reading the rest from its copy' "$work/ship.err" || fail "no copytruncate seen"
grep -q 'was renamed away' "$work/ship.err" || fail "no rename seen"
grep -v '^{' "$work/ship.err" | sed 's/^/  /'
rotated=("$trace"*)
echo "ship_logrotate: ok ($lines lines in ${#rotated[@]} files, each shipped once; $extra more read before a copytruncate dropped them from the files)"
