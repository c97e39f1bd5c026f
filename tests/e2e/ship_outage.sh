#!/usr/bin/env bash
# End to end: ClickHouse is away for a full minute (SIGKILL, as a crash)
# while nginx -> php-fpm keeps serving requests at a steady pace, with one
# ombrix-ship following the trace file and one draining the ring. While it
# is down: every request answers 200, the batches pile up in each spool
# (files appear, within the bound, every line written since the crash is
# in a spool file, nothing dropped, the ring drops nothing). Once it is back:
# the spools drain within 30 s of ClickHouse answering again (the retry
# back-off must not leave the shipper idle that long: a liveness bound,
# not a speed measurement), every request of the trace file is in each
# table exactly once after deduplication (FINAL) and nothing else, the
# shippers counted their retries, and the file shipper's state file holds
# the place it reached (a restart reads nothing again).
# OUTAGE_S (default 60) sets how long ClickHouse stays down.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
clickhouse_ship_test ship_outage "$root"
outage=${OUTAGE_S:-60}

work=$(mktemp -d /tmp/ombrix-e2e-outage-XXXXXX)
ring=/dev/shm/ombrix-e2e-outage-$$
pids=()
declare -A pid
load_pid=""
cleanup() {
  local p
  touch "$work/stop-load"
  [ -z "$load_pid" ] || wait "$load_pid" 2> /dev/null || true
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  webstack_stop "$work/run"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
  rm -f "$ring"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  local f
  for f in "$work"/ship-*.err; do echo "--- $f"; grep -v '^{' "$f" | tail -n 10; grep '^{' "$f" | tail -n 2; done
  exit 1
}
now() { echo "$EPOCHREALTIME"; }
# Sleeps until SECONDS after the time T (both with fractions).
sleep_until() {  # T SECONDS
  local d
  d=$(awk -v t="$1" -v s="$2" -v n="$EPOCHREALTIME" 'BEGIN { d = t + s - n; print (d > 0 ? d : 0) }')
  sleep "$d"
}
# The last statistics line of a shipper, and one figure of it.
stats() { grep '^{' "$work/ship-$1.err" | tail -n 1; }
figure() {  # name member
  stats "$1" | php -r '$s = json_decode(stream_get_contents(STDIN), true); echo $s[$argv[1]] ?? "none";' "$2"
}
# The batches a spool holds: files, bytes, and the request ids inside.
spool_files() { find "$work/spool-$1" -maxdepth 1 -name '*.gz' | wc -l; }
spool_bytes() { find "$work/spool-$1" -maxdepth 1 -name '*.gz' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
spool_ids() {
  local f
  for f in "$work/spool-$1"/*.gz; do [ -e "$f" ] && zcat "$f"; done |
    php -r 'while (($l = fgets(STDIN)) !== false) echo json_decode($l, true)["id"], "\n";'
}
trace_ids() {  # first N lines of the trace file (all without N)
  if [ -n "${1:-}" ]; then head -n "$1" "$trace"; else cat "$trace"; fi |
    php -r 'while (($l = fgets(STDIN)) !== false) echo json_decode($l, true)["id"], "\n";'
}

clickhouse_start "$work/ch"
for t in file_rows ring_rows; do
  clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database e2e --table "$t")
done

cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d display_errors=0

# Batches of a second, so that a minute makes dozens of them; a bound the
# minute stays well within (nothing may be dropped).
max=4000000
start_shipper() {  # name source-options...
  local name=$1
  shift
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" "$@" --url "$CLICKHOUSE_URL" --database e2e \
    --password-file "$work/ch/shipper.password" --server e2e-web --spool "$work/spool-$name" \
    --spool-max "$max" --batch-lines 500 --batch-seconds 1 --interval 50 --stats-interval 1 \
    >> "$work/ship-$name.out" 2>> "$work/ship-$name.err" &
  pids+=($!)
  pid[$name]=$!
}
start_shipper file --file "$trace" --table file_rows
start_shipper ring --ring "$ring" --table ring_rows

# A steady pace: a request every 50 ms whatever the answers take, each
# answer's status on a line of its own (000: none within 10 s).
load() {
  local i=0
  while [ ! -e "$work/stop-load" ]; do
    i=$((i + 1))
    curl -s -o /dev/null --max-time 10 -w '%{http_code}\n' "$WEBSTACK_URL/item?id=$i&lang=en" >> "$work/codes" &
    sleep 0.05
  done
  wait
}
: > "$work/codes"
sleep 0.3
before=$(wc -l < "$trace")  # webstack_start's own first request
load &
load_pid=$!
answered() { wc -l < "$work/codes"; }
all_200() { ! grep -qv '^200$' "$work/codes"; }

# Shipping works before the crash.
for _ in $(seq 1 100); do
  n=$(clickhouse_query "SELECT count() FROM e2e.file_rows FINAL")
  m=$(clickhouse_query "SELECT count() FROM e2e.ring_rows FINAL")
  [ "$n" -ge 20 ] && [ "$m" -ge 20 ] && break
  sleep 0.1
done
[ "$n" -ge 20 ] && [ "$m" -ge 20 ] || fail "nothing shipped before the crash ($n file rows, $m ring rows)"

lines_at_kill=$(wc -l < "$trace")
answered_at_kill=$(answered)
clickhouse_kill "$work/ch"
killed=$(now)

# Down: look every 10 s.
ticks=$((outage / 10))
checked_content=0
declare -A prev_files=([file]=0 [ring]=0)
prev_answered=$(answered)
for tick in $(seq 1 "$ticks"); do
  if [ "$tick" = $((ticks - 1)) ]; then
    # Every line written since the crash, up to 2.5 s ago (a batch is
    # ended after 1 s), is in a batch file of each spool, once.
    sleep_until "$killed" $((tick * 10 - 3))
    upto=$(wc -l < "$trace")
    sleep 2.5
    trace_ids "$upto" | tail -n +$((lines_at_kill + 1)) | LC_ALL=C sort > "$work/since-kill.ids"
    [ -s "$work/since-kill.ids" ] || fail "no trace lines written while ClickHouse was down"
    for s in file ring; do
      spool_ids "$s" | LC_ALL=C sort > "$work/spool-$s.ids"
      missing=$(LC_ALL=C comm -23 "$work/since-kill.ids" "$work/spool-$s.ids" | wc -l)
      [ "$missing" = 0 ] || fail "$s: $missing of $(wc -l < "$work/since-kill.ids") lines written while ClickHouse is down are in no spooled batch"
      twice=$(uniq -d "$work/spool-$s.ids" | wc -l)
      [ "$twice" = 0 ] || fail "$s: $twice requests spooled twice"
    done
    checked_content=$(wc -l < "$work/since-kill.ids")
  fi
  sleep_until "$killed" $((tick * 10))
  a=$(answered)
  # Requests kept coming through this stretch of the outage, all answered.
  [ $((a - prev_answered)) -ge 50 ] || fail "only $((a - prev_answered)) requests answered from $((tick * 10 - 10)) s to $((tick * 10)) s of the outage"
  all_200 || fail "requests answered other than 200 while ClickHouse is down: $(grep -v '^200$' "$work/codes" | sort | uniq -c | tr '\n' ' ')"
  prev_answered=$a
  for s in file ring; do
    files=$(spool_files "$s")
    bytes=$(spool_bytes "$s")
    [ "$files" -gt "${prev_files[$s]}" ] ||
      fail "$s: $files batches in the spool after $((tick * 10)) s down, ${prev_files[$s]} 10 s before"
    prev_files[$s]=$files
    [ "$bytes" -le "$max" ] || fail "$s: the spool holds $bytes bytes, past its bound of $max"
    [ "$(figure "$s" dropped)" = 0 ] && [ "$(figure "$s" dropped_batches)" = 0 ] ||
      fail "$s: the shipper dropped batches: $(stats "$s")"
    [ "$(figure "$s" spool_bytes)" -le "$max" ] || fail "$s: the statistics show a spool past its bound: $(stats "$s")"
    [ "$(figure "$s" spool_batches)" -gt 0 ] || fail "$s: the statistics show an empty spool: $(stats "$s")"
    [ "$(figure "$s" retried)" -gt 0 ] || fail "$s: no failed send counted after $((tick * 10)) s down: $(stats "$s")"
  done
  [ "$(figure ring ring_drops)" = 0 ] || fail "the ring dropped records while the spool had room: $(stats ring)"
done
answered_down=$(( $(answered) - answered_at_kill ))

clickhouse_start "$work/ch"
back=$(now)
# Traffic goes on a little past the return, then stops.
sleep 3
touch "$work/stop-load"
wait "$load_pid"
load_pid=""
sleep 0.3  # the last worker writes after the response is sent
lines=$(wc -l < "$trace")
requests=$(answered)
all_200 || fail "requests answered other than 200: $(grep -v '^200$' "$work/codes" | sort | uniq -c | tr '\n' ' ')"
[ "$((lines - before))" = "$requests" ] || fail "$requests requests answered, $((lines - before)) trace lines for them"

# Drained: both spools empty and every line stored, within 30 s of the
# return (the shipper is not left waiting out a long back-off).
drained=""
while :; do
  if [ "$(spool_files file)" = 0 ] && [ "$(spool_files ring)" = 0 ] &&
     [ "$(clickhouse_query "SELECT count() FROM e2e.file_rows FINAL")" = "$lines" ] &&
     [ "$(clickhouse_query "SELECT count() FROM e2e.ring_rows FINAL")" = "$lines" ]; then
    drained=$(now)
    break
  fi
  awk -v b="$back" -v n="$EPOCHREALTIME" 'BEGIN { exit !(n - b < 30) }' || break
  sleep 0.2
done
[ -n "$drained" ] || fail "30 s after ClickHouse came back: file spool $(spool_files file), ring spool $(spool_files ring) batches; $(clickhouse_query "SELECT count() FROM e2e.file_rows FINAL") and $(clickhouse_query "SELECT count() FROM e2e.ring_rows FINAL") of $lines requests stored"
drain_s=$(awk -v b="$back" -v d="$drained" 'BEGIN { printf "%.1f", d - b }')

kill -TERM "${pid[file]}" "${pid[ring]}"
wait "${pid[file]}" || fail "file shipper exit status $?"
wait "${pid[ring]}" || fail "ring shipper exit status $?"
pids=()
for s in file ring; do
  st=$(stats "$s")
  [ "$(figure "$s" retried)" -gt 0 ] || fail "$s: no retries counted: $st"
  [ "$(figure "$s" dropped)" = 0 ] || fail "$s: lines dropped: $st"
  [ "$(figure "$s" spool_batches)" = 0 ] && [ "$(figure "$s" spool_lines)" = 0 ] && [ "$(figure "$s" spool_bytes)" = 0 ] ||
    fail "$s: the statistics show a spool that is not empty: $st"
  [ "$(figure "$s" shipped)" = "$(figure "$s" spooled)" ] || fail "$s: spooled and shipped lines differ: $st"
  grep -q 'cannot reach ClickHouse' "$work/ship-$s.err" || fail "$s: the outage was never said"
  grep -q 'ClickHouse takes batches again' "$work/ship-$s.err" || fail "$s: the return was never said"
done
[ "$(figure ring ring_drops)" = 0 ] || fail "the ring dropped records: $(stats ring)"

# Each request once after FINAL, the same ids as the trace file, nothing else.
trace_ids | LC_ALL=C sort > "$work/written.ids"
[ "$(uniq -d "$work/written.ids" | wc -l)" = 0 ] || fail "the trace file has a request id twice"
for t in file_rows ring_rows; do
  clickhouse_query "SELECT id FROM e2e.$t FINAL WHERE server = 'e2e-web' FORMAT TSV" | LC_ALL=C sort > "$work/$t.ids"
  [ "$(uniq -d "$work/$t.ids" | wc -l)" = 0 ] || fail "$t: a request more than once after FINAL"
  cmp -s "$work/written.ids" "$work/$t.ids" ||
    fail "$t: $(LC_ALL=C comm -23 "$work/written.ids" "$work/$t.ids" | wc -l) requests missing, $(LC_ALL=C comm -13 "$work/written.ids" "$work/$t.ids" | wc -l) not in the trace file"
  [ "$(clickhouse_query "SELECT count() FROM e2e.$t FINAL")" = "$lines" ] || fail "$t: rows of other servers"
done

retried_file=$(figure file retried)
retried_ring=$(figure ring retried)
# The state file kept the place through the outage: started again, the
# file shipper reads nothing a second time.
OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$trace" --once --url "$CLICKHOUSE_URL" --database e2e \
  --table file_rows --password-file "$work/ch/shipper.password" --server e2e-web --spool "$work/spool-file" \
  --stats-interval 0 2>> "$work/ship-file.err" || fail "the file shipper, started again: exit status $?"
[ "$(figure file read)" = 0 ] || fail "the file shipper, started again, read lines again: $(stats file)"

echo "ship_outage: ok ($lines requests, $answered_down answered while ClickHouse was down for ${outage} s," \
  "$checked_content checked in the spools; drained ${drain_s} s after its return;" \
  "failed sends retried: file $retried_file, ring $retried_ring)"
