#!/usr/bin/env bash
# End to end: the requests of one trace found by their trace id without
# reading the table. In a private ClickHouse with the tables of
# `ombrix-ship --schema`, 100,000 rows of other traces and, shipped from a
# trace file, three requests of one trace (two children of one caller and
# a request of another trace). The lookup table the materialized view
# fills names the trace's requests reading one granule of it; the rows
# themselves come from the main table by its own order (server, id); the
# same search in the main table alone reads every row.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_ship_test ship_trace_lookup "$root"

work=$(mktemp -d /tmp/ombrix-e2e-lookup-XXXXXX)
cleanup() {
  clickhouse_stop "$work/ch" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.err; do [ -e "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

trace=4bf92f3577b34da6a3ce929d0e0e4736
other=0af7651916cd43dd8448eb211c80319c
line() {  # rid trace span [parent]
  local parent=""
  [ -z "${4:-}" ] || parent=",\"parent_span_id\":\"$4\""
  printf '{"ts":1766480000,"uid":33,"pid":3001,"rid":%s,"id":"om-tl-%s","trace_id":"%s","span_id":"%s"%s,"trace_flags":1,"host":"shop.example","method":"GET","uri":"/","status":200,"duration_ms":1.000,"cpu_user_ms":1.000,"cpu_sys_ms":0.000,"memory_peak_mb":2.00,"wp":0,"app":"-","profiled":0,"level":"summary","php_ver":"8.2.29"}\n' \
    "$1" "$1" "$2" "$3" "$parent"
}
{
  line 1 "$trace" a3ce929d0e0e4736 00f067aa0ba902b7
  line 2 "$trace" b7ad6b7169203331 00f067aa0ba902b7
  line 3 "$other" c1ad6b7169203332
  # an old line, without a trace context: not in the lookup table
  printf '{"ts":1766480000,"uid":33,"pid":3001,"rid":4,"id":"om-tl-4","host":"shop.example","method":"GET","uri":"/","status":200,"duration_ms":1.000,"cpu_user_ms":1.000,"cpu_sys_ms":0.000,"memory_peak_mb":2.00,"wp":0,"app":"-","profiled":0,"level":"summary","php_ver":"8.2.29"}\n'
} > "$work/trace.jsonl"

clickhouse_start "$work/ch"
port=$CLICKHOUSE_TCP_PORT
"$ship" --schema --database e2e --table requests | clickhouse-client --port "$port" --multiquery ||
  fail "ClickHouse refused the schema"
# Rows of 100,000 other traces (through the view, as the shipper's are).
clickhouse-client --port "$port" -q "INSERT INTO e2e.requests (server, id, ts, trace_id, span_id)
  SELECT 'bulk', concat('om-bulk-', toString(number)), toDateTime(1766480000),
         lower(hex(MD5(toString(number)))), lower(substring(hex(MD5(toString(number + 1))), 1, 16))
  FROM system.numbers LIMIT 100000" || fail "bulk insert"

OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$work/trace.jsonl" --state "$work/state" --once \
  --url "$CLICKHOUSE_URL" --database e2e --table requests --password-file "$work/ch/shipper.password" \
  --server e2e-web --spool "$work/spool" --stats-interval 0 > "$work/ship.out" 2> "$work/ship.err" ||
  fail "the shipper ended with $?"

[ "$(clickhouse_query "SELECT count() FROM e2e.requests_by_trace")" = 100003 ] ||
  fail "lookup rows: $(clickhouse_query "SELECT count() FROM e2e.requests_by_trace")"

rows_read() {  # query -> rows it read (FORMAT JSON's statistics)
  clickhouse_query "$1 FORMAT JSON" | sed -n 's/.*"rows_read": *\([0-9]*\).*/\1/p'
}

q="SELECT server, id, span_id, parent_span_id FROM e2e.requests_by_trace WHERE trace_id = '$trace' ORDER BY id"
got=$(clickhouse_query "$q FORMAT TSV")
want=$(printf '%s\n' "e2e-web	om-tl-1	a3ce929d0e0e4736	00f067aa0ba902b7" "e2e-web	om-tl-2	b7ad6b7169203331	00f067aa0ba902b7")
[ "$got" = "$want" ] || fail "the trace's requests:
$got
wanted:
$want"
lookup=$(rows_read "$q")
scan=$(rows_read "SELECT server, id FROM e2e.requests WHERE trace_id = '$trace'")
# The whole rows, by the main table's order.
full="SELECT id, uri, status FROM e2e.requests FINAL WHERE (server, id) IN
  (SELECT server, id FROM e2e.requests_by_trace WHERE trace_id = '$trace') ORDER BY id"
got=$(clickhouse_query "$full FORMAT TSV")
[ "$got" = "$(printf '%s\n' "om-tl-1	/	200" "om-tl-2	/	200")" ] || fail "the trace's rows: $got"
rows=$(rows_read "$full")
echo "ship_trace_lookup: rows read: lookup $lookup, lookup and rows $rows, the main table alone $scan (of 100004)"
# Two parts (the bulk insert's and the shipper's), at most one granule
# (8192 rows) of each.
[ -n "$lookup" ] && [ "$lookup" -le 16384 ] || fail "the lookup read $lookup rows"
[ -n "$rows" ] && [ "$rows" -le 32768 ] || fail "the lookup and the rows read $rows rows"
[ "$scan" -ge 100000 ] || fail "the main table alone read only $scan rows: the test shows nothing"
echo "ship_trace_lookup: ok"
