#!/usr/bin/env bash
# End to end: a table made by the first schema revision's ombrix-ship
# (tests/ship/fixtures/schema_rev1.sql) in a private ClickHouse. The
# current shipper's rows are refused there, loudly and kept in the spool
# (a column the table lacks), never stored without the new columns. The
# statements of `ombrix-ship --schema --upgrade` bring the table to the
# columns of a new one; the kept batch then goes in, the error entries'
# file and line read back, and rows stored before the upgrade read with
# empty places. A second run of the statements fails and changes nothing.
# The same for a cluster: the table of each of two shards and the
# Distributed table over them.
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
clickhouse_ship_test ship_upgrade "$root"

work=$(mktemp -d /tmp/ombrix-e2e-upgrade-XXXXXX)
cleanup() {
  clickhouse_stop "$work/ch" 2> /dev/null || true
  clickhouse_stop "$work/s1" 2> /dev/null || true
  clickhouse_stop "$work/s2" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.err; do [ -e "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

# Two requests as the extension writes them: one with errors (one raised
# in a file, one where the engine named none) and the exception behind its
# 500, one without.
cat > "$work/trace.jsonl" << 'EOF'
{"ts":1766480000,"uid":33,"pid":3001,"rid":42,"id":"om-up-1","host":"shop.example","method":"GET","uri":"/cart","status":500,"duration_ms":12.500,"cpu_user_ms":9.000,"cpu_sys_ms":1.000,"memory_peak_mb":2.00,"wp":0,"app":"-","profiled":0,"level":"full","php_ver":"8.2.29","errors":[{"type":"E_WARNING","msg":"Undefined variable $x","t":0.003,"file":"/srv/shop/cart.php","line":12},{"type":"E_NOTICE","msg":"Start-up","t":0.004,"file":"-","line":0}],"exception":{"kind":"thrown","class":"PDOException","msg":"gone away","file":"/srv/shop/db.php","line":7}}
{"ts":1766480001,"uid":33,"pid":3001,"rid":43,"id":"om-up-2","host":"shop.example","method":"GET","uri":"/","status":200,"duration_ms":1.250,"cpu_user_ms":1.000,"cpu_sys_ms":0.000,"memory_peak_mb":2.00,"wp":0,"app":"-","profiled":0,"level":"full","php_ver":"8.2.29"}
EOF

ship_once() {  # name url password-file -> exit status of ombrix-ship --once into e2e.old_rows
  local name=$1 url=$2 password=$3 rc=0
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$work/trace.jsonl" --state "$work/state-$name" --once \
    --url "$url" --database e2e --table old_rows --password-file "$password" \
    --server e2e-web --spool "$work/spool-$name" --stats-interval 0 \
    >> "$work/ship-$name.out" 2>> "$work/ship-$name.err" || rc=$?
  return "$rc"
}

# The columns of a table, as ClickHouse describes them.
columns_of() {  # port database.table
  clickhouse-client --port "$1" -q "SELECT name, type FROM system.columns WHERE database = '${2%%.*}' AND table = '${2#*.}' ORDER BY position" 2> /dev/null ||
    clickhouse-client --port "$1" -q "DESCRIBE TABLE $2" | cut -f1,2
}

# ---- one server ----------------------------------------------------------
clickhouse_start "$work/ch"
port=$CLICKHOUSE_TCP_PORT
clickhouse-client --port "$port" --multiquery < "$root/tests/ship/fixtures/schema_rev1.sql"
# A row the first revision's shipper stored: errors without their place.
clickhouse-client --port "$port" -q "INSERT INTO e2e.old_rows FORMAT JSONEachRow" << 'EOF'
{"server":"old-web","ts":1766470000,"id":"om-old-1","host":"h","method":"GET","uri":"/","status":200,"level":"full","errors.type":["E_WARNING","E_NOTICE"],"errors.msg":["a","b"],"errors.t":[0.001,0.002]}
EOF

# ClickHouse refuses the rows (a column the table lacks); the shipper says
# so, keeps the batch in its spool and tries again, storing nothing.
OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$work/trace.jsonl" --state "$work/state-one" --once \
  --url "$CLICKHOUSE_URL" --database e2e --table old_rows --password-file "$work/ch/shipper.password" \
  --server e2e-web --spool "$work/spool-one" --stats-interval 0 > "$work/ship-old.out" 2> "$work/ship-old.err" &
old_pid=$!
for _ in $(seq 1 300); do
  grep -q "refused the batch.*Unknown field" "$work/ship-old.err" && break
  kill -0 "$old_pid" 2> /dev/null || break
  sleep 0.1
done
kill "$old_pid" 2> /dev/null || fail "the shipper into the old table ended by itself"
wait "$old_pid" || true
# The first column the table lacks in a row: trace_id (revision 4) comes
# before errors.file (revision 2).
grep -q "refused the batch.*Unknown field.*trace_id" "$work/ship-old.err" ||
  fail "the refusal does not name the column the table lacks"
[ "$(clickhouse_query "SELECT count() FROM e2e.old_rows WHERE server = 'e2e-web'")" = 0 ] ||
  fail "rows were stored in the old table"
ls "$work/spool-one"/* > /dev/null 2>&1 || fail "the refused batch is not kept in the spool"

"$ship" --schema --upgrade --database e2e --table old_rows > "$work/upgrade.sql"
alter="ALTER TABLE e2e.old_rows ADD COLUMN \`errors.file\` Array(String) AFTER \`errors.t\`"
grep -qF "$alter" "$work/upgrade.sql" ||
  fail "unexpected upgrade statements: $(cat "$work/upgrade.sql")"
clickhouse-client --port "$port" --multiquery < "$work/upgrade.sql" || fail "ClickHouse refused the upgrade statements"

# The upgraded table has the columns of a table made now, in their order.
"$ship" --schema --database e2e --table new_rows | clickhouse-client --port "$port" --multiquery
columns_of "$port" e2e.old_rows > "$work/old.columns"
columns_of "$port" e2e.new_rows > "$work/new.columns"
diff "$work/old.columns" "$work/new.columns" > "$work/columns.diff" || fail "columns differ: $(cat "$work/columns.diff")"

ship_once one "$CLICKHOUSE_URL" "$work/ch/shipper.password" || fail "the shipper into the upgraded table ended with $?"
got=$(clickhouse_query "SELECT id, errors.type, errors.file, errors.line, exception.class, exception.line FROM e2e.old_rows FINAL ORDER BY id FORMAT TSV")
want=$(printf '%s\n' \
  "om-old-1	['E_WARNING','E_NOTICE']	['','']	[0,0]	[]	[]" \
  "om-up-1	['E_WARNING','E_NOTICE']	['/srv/shop/cart.php','-']	[12,0]	['PDOException']	[7]" \
  "om-up-2	[]	[]	[]	[]	[]")
[ "$got" = "$want" ] || fail "rows read back:
$got
wanted:
$want"

# Run twice, the statements fail on the first column and change nothing.
if clickhouse-client --port "$port" --multiquery < "$work/upgrade.sql" 2> "$work/again.err"; then
  fail "the upgrade statements ran twice without an error"
fi
grep -q "already exists" "$work/again.err" || fail "a second upgrade failed for another cause: $(cat "$work/again.err")"
columns_of "$port" e2e.old_rows | diff - "$work/new.columns" > /dev/null || fail "a second upgrade changed the columns"
clickhouse_stop "$work/ch"

# ---- a cluster of two shards ---------------------------------------------
# (the shards' own current tables in database "current" are left unused)
clickhouse_start_shards "$work/s1" "$work/s2" fleet current "$ship" || fail "the shards did not start"
shard_ports=()
for d in s1 s2; do
  read -r _ p < "$work/$d/ports"
  shard_ports+=("$p")
done
for p in "${shard_ports[@]}"; do
  sed 's/e2e\.old_rows$/e2e.old_rows_local/' "$root/tests/ship/fixtures/schema_rev1.sql" |
    clickhouse-client --port "$p" --multiquery
  clickhouse-client --port "$p" -q "CREATE TABLE e2e.old_rows AS e2e.old_rows_local ENGINE = Distributed(fleet, e2e, old_rows_local, cityHash64(server, id))"
done
"$ship" --schema --upgrade --database e2e --table old_rows --cluster fleet > "$work/upgrade-fleet.sql"
# Three revisions after the first, for the shard's table and the Distributed one.
[ "$(grep -c '^ALTER TABLE' "$work/upgrade-fleet.sql")" = 6 ] || fail "cluster upgrade: $(cat "$work/upgrade-fleet.sql")"
for p in "${shard_ports[@]}"; do
  clickhouse-client --port "$p" --multiquery < "$work/upgrade-fleet.sql" || fail "shard on $p refused the upgrade"
done
ship_once fleet "${CLICKHOUSE_SHARD_URLS[0]}" "$work/s1/shipper.password" || fail "the shipper into the upgraded cluster ended with $?"
# The Distributed table forwards the rows to the shards in the background.
q="SELECT id, errors.file, errors.line, exception.msg FROM e2e.old_rows ORDER BY id FORMAT TSV"
for _ in $(seq 1 100); do
  got=$(clickhouse-client --port "${shard_ports[1]}" -q "$q")
  [ "$(printf '%s\n' "$got" | grep -c .)" -ge 2 ] && break
  sleep 0.1
done
want=$(printf '%s\n' "om-up-1	['/srv/shop/cart.php','-']	[12,0]	['gone away']" "om-up-2	[]	[]	[]")
[ "$got" = "$want" ] || fail "cluster rows read back:
$got
wanted:
$want"
echo "ship_upgrade: ok (a first-revision table refused the rows, took the upgrade, then every column; one server and two shards)"
