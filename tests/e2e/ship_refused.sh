#!/usr/bin/env bash
# End to end against the real ClickHouse: answers that waiting cannot
# change (a wrong password, an unknown table, an unknown database) end
# `ombrix-ship --once` at once with exit status 8 and a message naming the
# cause; the batches stay in the spool and the table gets nothing. Run
# again with the mistake fixed, every line arrives exactly once. Without
# --once the shipper keeps trying and says what is wrong once.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_ship_test ship_refused "$root"

work=$(mktemp -d /tmp/ombrix-e2e-refused-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2> /dev/null || true
  clickhouse_stop "$work/ch"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

clickhouse_start "$work/ch"
clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database e2e)
good=$work/ch/shipper.password
echo wrong > "$work/wrong.password"
chmod 600 "$work/wrong.password"

# Seven lines, in batches of two.
full=$root/tests/e2e/fixtures/ship/full.jsonl
for i in 1 2 3 4 5 6 7; do sed "s/\"id\":\"[^\"]*\"/\"id\":\"om-refused-$i\"/" "$full"; done > "$work/trace.jsonl"
[ "$(grep -c om-refused- "$work/trace.jsonl")" = 7 ] || fail "the fixture has no id to vary"

ship_to() {  # spool password-file database table [more options] -> exit status in $rc
  local spool=$1 pw=$2 db=$3 table=$4
  shift 4
  rc=0
  OMBRIX_CLICKHOUSE_USER=shipper timeout -s KILL 30 "$ship" --file "$work/trace.jsonl" --url "$CLICKHOUSE_URL" \
    --database "$db" --table "$table" --password-file "$pw" --spool "$work/$spool" --server e2e-refused \
    --batch-lines 2 --stats-interval 0 "$@" 2> "$work/$spool.err" || rc=$?
}
spooled_lines() { find "$1" -name '*.gz' -exec zcat {} + | wc -l; }
rows() { clickhouse_query "SELECT count() FROM e2e.requests WHERE server = 'e2e-refused'"; }

cases=(
  # spool      password-file       database table      the cause said
  "password    $work/wrong.password e2e     requests   the user or its password is wrong"
  "table       $good                e2e     nope       the table does not exist"
  "database    $good                nope    requests   the database does not exist"
)
for c in "${cases[@]}"; do
  read -r name pw db table cause <<< "$c"
  ship_to "$name" "$pw" "$db" "$table" --once
  [ "$rc" = 8 ] || fail "$name: exit status $rc, want 8 (137: still trying after 30 s): $(cat "$work/$name.err")"
  grep -q "^ombrix-ship: ${cause}[^:]*: ClickHouse refused the batch (HTTP [0-9]*): Code: [0-9]*" "$work/$name.err" ||
    fail "$name: no message naming the cause \"$cause\": $(cat "$work/$name.err")"
  n=$(spooled_lines "$work/$name")
  [ "$n" -ge 2 ] || fail "$name: $n lines in the spool, want the refused batch at least"
  grep -q "batches ($n lines) stay in the spool for the next run" "$work/$name.err" ||
    fail "$name: the message does not say that the $n lines stay in the spool: $(cat "$work/$name.err")"
  [ "$(rows)" = 0 ] || fail "$name: rows arrived in the table"
  # Fixed: the batches kept and the lines not yet read go through, once each.
  ship_to "$name" "$good" e2e requests --once
  [ "$rc" = 0 ] || fail "$name fixed: exit status $rc: $(cat "$work/$name.err")"
  [ "$(spooled_lines "$work/$name")" = 0 ] || fail "$name fixed: the spool is not empty"
  got=$(clickhouse_query "SELECT count(), uniqExact(id) FROM e2e.requests WHERE server = 'e2e-refused' FORMAT TSV")
  [ "$got" = "$(printf '7\t7')" ] || fail "$name fixed: rows and requests $got, want 7 and 7"
  clickhouse_query "ALTER TABLE e2e.requests DELETE WHERE server = 'e2e-refused'" > /dev/null
  for _ in $(seq 1 100); do [ "$(rows)" = 0 ] && break; sleep 0.1; done
  [ "$(rows)" = 0 ] || fail "$name: the rows of the last run were not deleted"
done

# Without --once: tried again and again with the backoff, the cause said
# once; SIGTERM ends it as usual, the batches still in the spool.
OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$work/trace.jsonl" --url "$CLICKHOUSE_URL" --database e2e \
  --password-file "$work/wrong.password" --spool "$work/running" --server e2e-refused --batch-lines 2 \
  --batch-seconds 1 --stats-interval 0 2> "$work/running.err" &
pid=$!
for _ in $(seq 1 100); do grep -q 'waiting will not change that' "$work/running.err" && break; sleep 0.1; done
sleep 3.5   # tries after 1 s and 2 s more
kill -0 "$pid" 2> /dev/null || fail "without --once the shipper ended: $(cat "$work/running.err")"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || fail "without --once: exit status $rc after SIGTERM, want 0"
said=$(grep -c "^ombrix-ship: the user or its password is wrong[^:]*: ClickHouse refused the batch (HTTP [0-9]*): .*waiting will not change that" "$work/running.err" || true)
[ "$said" = 1 ] || fail "without --once the cause was said $said times, want once: $(cat "$work/running.err")"
tries=$(grep -o '"retried":[0-9]*' "$work/running.err" | cut -d: -f2)
[ "${tries:-0}" -ge 3 ] || fail "without --once it tried ${tries:-0} times in 4 s, want at least 3"
[ "$(spooled_lines "$work/running")" = 7 ] || fail "without --once the spool holds $(spooled_lines "$work/running") lines, want 7"
[ "$(rows)" = 0 ] || fail "rows arrived with a wrong password"

echo "ship_refused: ok (wrong password, unknown table, unknown database: exit 8, batches kept, then shipped once; retried without --once)"
