#!/usr/bin/env bash
# End to end: nginx -> php-fpm with output mode "both" under load; one
# ombrix-ship follows the trace file, another drains the ring, both into a
# private ClickHouse. While batches are in flight ClickHouse is killed with
# SIGKILL and started again, and each shipper is killed with SIGKILL and
# started again (it resumes from its spool, its state file or the ring).
# Afterwards every request of the trace file is in each table exactly once
# after deduplication (SELECT ... FINAL), with its fields, and nothing else.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
clickhouse_ship_test ship_clickhouse "$root"

work=$(mktemp -d /tmp/ombrix-e2e-ship-XXXXXX)
ring=/dev/shm/ombrix-e2e-ship-$$
pids=()
declare -A pid=() # the shippers by name
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
  rm -f "$ring"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for t in file_rows ring_rows; do echo "$t: $(clickhouse_query "SELECT count(), uniqExact(id) FROM e2e.$t" 2>&1)"; done
  for f in "$work"/ship-*.err; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

clickhouse_start "$work/ch"
"$ship" --schema --database e2e --table file_rows > "$work/file.sql"
"$ship" --schema --database e2e --table ring_rows > "$work/ring.sql"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < "$work/file.sql"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < "$work/ring.sql"

cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d display_errors=0

# Small batches, so that many are in flight when the faults come.
start_shipper() {  # name source-options...
  local name=$1
  shift
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" "$@" --url "$CLICKHOUSE_URL" --database e2e \
    --password-file "$work/ch/shipper.password" --server e2e-web --spool "$work/spool-$name" \
    --batch-lines 150 --batch-seconds 1 --interval 50 --stats-interval 0 \
    >> "$work/ship-$name.out" 2>> "$work/ship-$name.err" &
  pids+=($!)
  pid[$name]=$!
}
start_shipper file --file "$trace" --table file_rows
start_shipper ring --ring "$ring" --table ring_rows

# Load until the faults are over: rounds of 400 requests, 8 at a time, a
# few kinds of them.
load() {
  local i u
  while [ ! -e "$work/stop-load" ]; do
    for i in $(seq 1 400); do
      case $((i % 40)) in
        0) u="$WEBSTACK_URL/warn" ;;
        1) u="$WEBSTACK_URL/missing" ;;
        *) u="$WEBSTACK_URL/item?id=$i&lang=en" ;;
      esac
      printf -- '-o/dev/null\n%s\n' "$u"
    done | xargs -P 8 -n 100 curl -s
  done
}
load &
load_pid=$!

sleep 1
clickhouse_kill "$work/ch"      # batches in flight get no answer
sleep 2
kill -KILL "${pid[file]}"          # the file shipper dies with batches in its spool
clickhouse_start "$work/ch"
start_shipper file --file "$trace" --table file_rows
sleep 1
kill -KILL "${pid[ring]}"          # the ring shipper dies with records read but not taken
start_shipper ring --ring "$ring" --table ring_rows
sleep 1.5
touch "$work/stop-load"
wait "$load_pid"
sleep 0.3  # the last worker writes after the response is sent

lines=$(wc -l < "$trace")
[ "$lines" -ge 2000 ] || fail "trace file has $lines lines, want at least 2000"
# Everything arrives after the retries (bounded wait, not a time measured).
for table in file_rows ring_rows; do
  for _ in $(seq 1 300); do
    n=$(clickhouse_query "SELECT count() FROM e2e.$table FINAL")
    [ "$n" -ge "$lines" ] && break
    sleep 0.2
  done
  [ "$n" -ge "$lines" ] || fail "$table: $n requests of $lines arrived"
done
kill -TERM "${pid[file]}" "${pid[ring]}"
wait "${pid[file]}" || fail "file shipper exit status $?"
wait "${pid[ring]}" || fail "ring shipper exit status $?"

clickhouse_query "OPTIMIZE TABLE e2e.file_rows FINAL" > /dev/null
for table in file_rows ring_rows; do
  clickhouse_query "SELECT id, status, uri, method, level, duration_ms, length(marks.n), length(errors.msg)
                    FROM e2e.$table FINAL WHERE server = 'e2e-web' ORDER BY id FORMAT TSV" > "$work/$table.tsv"
  clickhouse_query "SELECT count(), uniqExact(id) FROM e2e.$table" > "$work/$table.raw"
done
# The outage was seen (and said) by the shipper that lived through it.
grep -q 'cannot reach ClickHouse' "$work/ship-ring.err" || fail "the ring shipper never missed ClickHouse"
grep -q '"ring_drops":0,' "$work/ship-ring.err" || fail "the ring dropped records"

php -d display_errors=stderr -- "$trace" "$work" <<'PHP'
<?php
[$_, $trace, $work] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$want = [];
foreach (file($trace) as $raw) {
    $l = json_decode($raw, true);
    $want[$l['id']] = [$l['id'], (string)$l['status'], $l['uri'], $l['method'], $l['level'],
        (string)(float)$l['duration_ms'], (string)count($l['marks'] ?? []), (string)count($l['errors'] ?? [])];
}
ksort($want, SORT_STRING);
foreach (['file_rows', 'ring_rows'] as $table) {
    $got = [];
    foreach (file("$work/$table.tsv", FILE_IGNORE_NEW_LINES) as $row) {
        $f = explode("\t", $row);
        $f[5] = (string)(float)$f[5];
        check(!isset($got[$f[0]]), "$table: $f[0] once after FINAL");
        $got[$f[0]] = $f;
    }
    ksort($got, SORT_STRING);
    check(count($got) === count($want), "$table: " . count($got) . " requests, the trace file has " . count($want));
    check(array_keys($got) === array_keys($want), "$table: the same request ids as the trace file");
    $diff = 0;
    foreach ($want as $id => $w) {
        if (isset($got[$id]) && $got[$id] !== $w) {
            if ($diff++ < 3) echo "$table: $id: " . json_encode($got[$id]) . " != " . json_encode($w) . "\n";
        }
    }
    check($diff === 0, "$table: $diff rows differ from their trace lines");
    [$rows, $ids] = explode("\t", trim(file_get_contents("$work/$table.raw")));
    echo "$table: {$ids} requests in {$rows} rows before deduplication\n";
}
exit($fail ? 1 : 0);
PHP

# Refusals: a wrong password and an unknown table are said with
# ClickHouse's own message, end --once (exit status 8) and keep the batch
# in the spool; with the mistake fixed, the same batch goes through. The
# line has every member, so every column of the table is filled.
# (ship_refused.sh has the causes one by one.)
full=$root/tests/e2e/fixtures/ship/full.jsonl
echo wrong > "$work/wrong.password"
chmod 600 "$work/wrong.password"
refuse() {  # password-file table expected-message
  local rc=0
  OMBRIX_CLICKHOUSE_USER=shipper timeout -s KILL 30 "$ship" --file "$full" --once --url "$CLICKHOUSE_URL" \
    --database e2e --table "$2" --password-file "$1" --spool "$work/spool-refused" --server e2e-full \
    --stats-interval 0 2> "$work/refused.err" || rc=$?
  [ "$rc" = 8 ] || fail "refused batch: exit status $rc, want 8 (refused for a cause waiting cannot fix)"
  grep -q "ClickHouse refused the batch (HTTP [0-9]*): Code: [0-9]*, .*$3" "$work/refused.err" ||
    fail "no message with \"$3\": $(cat "$work/refused.err")"
  [ "$(find "$work/spool-refused" -maxdepth 1 -name '*.gz' | wc -l)" = 1 ] || fail "the refused batch is not in the spool"
}
refuse "$work/wrong.password" file_rows "Wrong password for user shipper"
refuse "$work/ch/shipper.password" no_such_table "Table e2e.no_such_table doesn't exist"
OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$full" --once --url "$CLICKHOUSE_URL" --database e2e \
  --table file_rows --password-file "$work/ch/shipper.password" --spool "$work/spool-refused" \
  --server e2e-full --stats-interval 0 2> "$work/refused.err" || fail "the spooled batch was not sent: $(cat "$work/refused.err")"
[ -z "$(find "$work/spool-refused" -maxdepth 1 -name '*.gz')" ] || fail "the spool is not empty"
got=$(clickhouse_query "SELECT count(), any(queries.sql), any(queries.bt), any(http_calls.status), any(components.incl_ns),
                        any(marks.n), any(errors.msg), any(uri_fp), any(prof_overflow)
                        FROM e2e.file_rows WHERE server = 'e2e-full' FORMAT JSONCompact" | php -r '
  echo json_encode(json_decode(stream_get_contents(STDIN), true)["data"][0]);')
want='["1",["SELECT 1","SELECT 2"],["src\/Repo.php:10\nindex.php:3",""],[502],["600000000"],["boot","db \"x\""],["Undefined \u0001 \\ here"],"\/shop?id=*",1]'
[ "$got" = "$want" ] || fail "the full line came back as $got, want $want"

echo "ship_clickhouse: ok ($lines requests; ClickHouse and both shippers killed mid-flight; refusals kept)"
