#!/usr/bin/env bash
# End to end, the report across servers: a shop served through nginx and
# php-fpm with the extension (every statement, outgoing HTTP calls, PHP
# warnings, profiled components) writes real trace lines; they are dealt to
# three servers, with copies of some given edge durations (below 64 us,
# bucket bounds, over 30 s, an hour) and other levels and times. Each
# server's lines are shipped with ombrix-ship --once into a private
# ClickHouse, the first server's twice (every row stored twice). Then
# ombrix-report --clickhouse must print what ombrix-report prints for the
# same lines, table by table (JSON compared with jq, text diffed): over all
# servers, for one and two servers chosen with --server, with filters, and
# over a Distributed table of two shards. Errors (ClickHouse away, a wrong
# password, an unknown table, a bad name) end with a clear message and a
# non-zero exit. The fleet report says in its title (text, JSON, HTML)
# that it comes from ClickHouse, which table and which servers; --host
# without a port finds the site on its port. The SQL expressions are
# checked against the C++ on this server too (report_clickhouse_tests'
# live tests).
# Needs Debian's clickhouse-server (on the host; skipped where it is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
# shellcheck source=../support/wait.sh
source "$root/tests/support/wait.sh"
if ! clickhouse_available; then
  echo "report_clickhouse: skipped (clickhouse-server is not installed here; it runs on the host)"
  exit 0
fi
# The tools of the CMake build (the PECL build's ombrix-report reads files
# only), built when missing; with them the live tests of the SQL.
has_clickhouse() { [ -x "$1" ] && "$1" --help | grep -q -- '--clickhouse'; }
report=${OMBRIX_REPORT:-}
has_clickhouse "$report" || report=$root/out/core/ombrix-report
ship=${OMBRIX_SHIP:-$root/out/core/ombrix-ship}
tests_bin=${OMBRIX_REPORT_CLICKHOUSE_TESTS:-$root/out/core/report_clickhouse_tests}
if ! has_clickhouse "$report" || [ ! -x "$ship" ] || [ ! -x "$tests_bin" ]; then
  cmake -S "$root" -B "$root/out/core" > /dev/null
  cmake --build "$root/out/core" --target ombrix-report ombrix-ship report_clickhouse_tests > /dev/null
fi
has_clickhouse "$report" && [ -x "$ship" ] ||
  { echo "FAIL: ombrix-report --clickhouse and ombrix-ship not built (they need libcurl: libcurl4-openssl-dev)"; exit 1; }

work=$(mktemp -d /tmp/ombrix-e2e-rch-XXXXXX)
cleanup() {
  webstack_stop "$work/run"
  bash "$root/tests/support/httpd.sh" stop "$work/httpd" > /dev/null 2>&1 || true
  clickhouse_stop "$work/ch"
  clickhouse_stop "$work/sh1"
  clickhouse_stop "$work/sh2"
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

clickhouse_start "$work/ch"
main_url=$CLICKHOUSE_URL
main_tcp=$CLICKHOUSE_TCP_PORT
"$ship" --schema --database e2e | clickhouse-client --port "$main_tcp" --multiquery

# ---- real lines ------------------------------------------------------------
peer=$(bash "$root/tests/support/httpd.sh" start "$work/httpd")
site=$work/site
mkdir -p "$site/wp-content/plugins/shop"
echo "$peer" > "$work/peer.txt"
php -r '
$db = new PDO("sqlite:" . $argv[1]);
$db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
for ($i = 1; $i <= 50; $i++) $db->exec("INSERT INTO items VALUES ($i, \"item $i\", " . ($i * 1.5) . ")");
' "$work/shop.sqlite"
cat > "$site/wp-content/plugins/shop/shop.php" <<'PHP'
<?php
function shop_db(): PDO { return new PDO('sqlite:' . __DIR__ . '/../../../../shop.sqlite'); }
function shop_item(PDO $db, int $id): array
{
    $row = $db->query("SELECT id, name, price FROM items WHERE id = $id")->fetch(PDO::FETCH_ASSOC);
    $db->query("SELECT count(*) FROM items WHERE name = 'item $id' AND price > 0")->fetchColumn();
    return $row ?: [];
}
function shop_render(array $rows): string
{
    $out = '';
    foreach ($rows as $r) $out .= '<li>' . htmlspecialchars(implode(' ', $r)) . '</li>';
    return $out;
}
PHP
cat > "$site/index.php" <<'PHP'
<?php
require __DIR__ . '/wp-content/plugins/shop/shop.php';
$peer = trim(file_get_contents(__DIR__ . '/../peer.txt'));
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$db = shop_db();
if (preg_match('#^/item/(\d+)$#', $path, $m)) {
    echo shop_render([shop_item($db, (int) $m[1])]);
} elseif ($path === '/list') {
    // one statement per item: the N+1 pattern
    $rows = [];
    for ($i = 1; $i <= 8; $i++) $rows[] = shop_item($db, $i);
    echo shop_render($rows);
} elseif ($path === '/search') {
    $st = $db->prepare('SELECT id, name FROM items WHERE name LIKE ? LIMIT 5');
    $st->execute(['%' . ($_GET['q'] ?? '') . '%']);
    echo shop_render($st->fetchAll(PDO::FETCH_ASSOC));
} elseif ($path === '/call') {
    $c = curl_init("$peer/ok");
    curl_setopt($c, CURLOPT_RETURNTRANSFER, true);
    curl_exec($c);
    curl_setopt($c, CURLOPT_URL, "$peer/missing?from=shop");
    curl_exec($c);
    if (($_GET['slow'] ?? '') !== '') {
        curl_setopt($c, CURLOPT_URL, "$peer/slow?ms=" . (int) $_GET['slow']);
        curl_exec($c);
    }
    echo strlen((string) @file_get_contents("$peer/ok?n=20"));
} elseif ($path === '/fail') {
    $a = [];
    echo $a['missing'] ?? '', $a['x'];
    trigger_error('payment gateway said no (' . ($_GET['n'] ?? 0) % 3 . ')', E_USER_WARNING);
    http_response_code(($_GET['n'] ?? 0) % 2 ? 500 : 502);
    echo "failed";
} else {
    echo "home";
}
PHP
trace=$work/trace.jsonl
webstack_start "$work/run" "$site" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.shm_path=/dev/shm/ombrix-e2e-rch-$$" -d "ombrix.control_path=$work/control" \
  -d ombrix.mode=all -d ombrix.profile_mode=all -d display_errors=0
# Every request is traced, its line written after its response: the
# start-up probe's is dropped once it is there (two minutes at most).
wait_until 120 has_lines "$trace" 1 || true
: > "$trace"
port=${WEBSTACK_URL##*:}
for i in $(seq 1 360); do
  case $((i % 9)) in
    0) u="/item/$((i % 40 + 1))" ;;
    1) u="/item/$((i % 7 + 1))?ref=mail&n=$i" ;;
    2) u="/list" ;;
    3) u="/search?q=item+$((i % 5))" ;;
    4) u="/call?n=$i" ;;
    5) u="/call?slow=$((i % 4 * 5))" ;;
    6) u="/fail?n=$i" ;;
    7) u="/" ;;
    *) u="/item/$((i % 3 + 1))" ;;
  esac
  host=shop.example
  [ $((i % 5)) = 0 ] && host=Blog.Example
  printf -- '-o/dev/null\n%s\n' "http://$host:$port$u"
done | xargs -P 8 -n 60 curl -s --resolve "shop.example:$port:127.0.0.1" --resolve "blog.example:$port:127.0.0.1"
wait_until 120 has_lines "$trace" 360 || true
webstack_stop "$work/run"
lines=$(wc -l < "$trace")
[ "$lines" = 360 ] || fail "the trace file has $lines lines for 360 requests"

# ---- three servers' lines, some with edge values ---------------------------
php -d display_errors=stderr -- "$trace" "$work" <<'PHP'
<?php
[$_, $trace, $work] = $argv;
$raw = file($trace, FILE_IGNORE_NEW_LINES);
$got = ['queries' => 0, 'http_calls' => 0, 'errors' => 0, 'components' => 0];
foreach ($raw as $l) foreach ($got as $k => $_n) $got[$k] += count(json_decode($l, true)[$k] ?? []);
foreach ($got as $k => $n) if ($n === 0) { echo "FAIL: no $k in the trace lines\n"; exit(1); }
$out = [[], [], []];
foreach ($raw as $i => $l) $out[$i % 3][] = $l;
// Copies of real lines with edge values: microsecond rounding, bucket
// bounds, more than ClickHouse's quantileTiming takes (30 s), an hour.
$edges = [0.0, 0.001, 0.063, 0.064, 0.065, 0.127, 0.128, 0.129, 1.0, 1.5, 29999.999, 30000.0, 30000.001,
          45000.5, 61234.567, 3600000.0];
$levels = ['summary', 'normal', 'full', 'alert'];
$k = 0;
foreach (array_slice($raw, 0, 96) as $i => $l) {
    $t = json_decode($l, true);
    $e = $edges[$k % count($edges)];
    $t['id'] .= "-edge-$k";
    $t['duration_ms'] = $e;
    $t['level'] = $levels[$k % 4];
    foreach ($t['queries'] ?? [] as $q => $_) $t['queries'][$q]['ms'] = $edges[($k + $q) % count($edges)];
    foreach ($t['http_calls'] ?? [] as $h => $_) $t['http_calls'][$h]['ms'] = $edges[($k + $h + 3) % count($edges)];
    // The third server's copies are two hours older.
    $server = $k % 3;
    if ($server === 2) $t['ts'] -= 7200;
    $out[$server][] = json_encode($t, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_PRESERVE_ZERO_FRACTION);
    $k++;
}
$all = [];
foreach ($out as $s => $ls) {
    file_put_contents("$work/web-" . ($s + 1) . ".jsonl", implode("\n", $ls) . "\n");
    $all = array_merge($all, $ls);
}
file_put_contents("$work/all.jsonl", implode("\n", $all) . "\n");
file_put_contents("$work/web-12.jsonl", implode("\n", array_merge($out[0], $out[1])) . "\n");
echo "report_clickhouse: " . count($all) . " lines: " . json_encode($got) . " in the real ones\n";
PHP

shipper() {  # clickhouse-url password-file server file spool [ship options...]
  local url=$1 pw=$2 server=$3 file=$4 spool=$5
  shift 5
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" --file "$file" --once --url "$url" --password-file "$pw" \
    --database "${ship_database:-e2e}" --server "$server" --spool "$spool" --batch-lines 40 --stats-interval 0 "$@" \
    2>> "$work/ship.err" || fail "shipping $file as $server: $(tail -n 3 "$work/ship.err")"
}
# No background merges: the rows sent twice stay twice until the end, so
# only FINAL counts them once.
clickhouse_query "SYSTEM STOP MERGES e2e.requests" > /dev/null
for s in 1 2 3; do
  shipper "$main_url" "$work/ch/shipper.password" "web-$s" "$work/web-$s.jsonl" "$work/spool-$s"
done
# The first server's batches again, as after a shipper that died before
# the answer came: every one of its rows is stored twice.
shipper "$main_url" "$work/ch/shipper.password" web-1 "$work/web-1.jsonl" "$work/spool-1-again"
total=$(wc -l < "$work/all.jsonl")
first=$(wc -l < "$work/web-1.jsonl")
raw=$(clickhouse_query "SELECT count() FROM e2e.requests")
final=$(clickhouse_query "SELECT count() FROM e2e.requests FINAL")
[ "$final" = "$total" ] || fail "$final requests after FINAL, want $total"
[ "$raw" -gt "$total" ] || fail "the rows sent twice were merged already ($raw rows); the test needs them twice"

# ---- the comparisons ---------------------------------------------------------
export OMBRIX_CLICKHOUSE_USER=shipper
fleet_auth=(--password-file "$work/ch/shipper.password")
fleet() {  # url [report options...]
  local url=$1
  shift
  "$report" --clickhouse "$url" --database e2e "${fleet_auth[@]}" "$@"
}
n=0
# Same tables from the files and from ClickHouse (all but where they come
# from, the title). `text` also diffs the text output (the fleet's has its
# title first) and compares the input counts but bytes.
compare() {  # how url file -- report options...
  local how=$1 url=$2 file=$3
  shift 4
  n=$((n + 1))
  local a=$work/cmp-$n-file b=$work/cmp-$n-ch
  "$report" --json "$@" "$file" > "$a.json"
  fleet "$url" --json "$@" > "$b.json" 2> "$b.err" || fail "case $n ($*): exit $?: $(cat "$b.err")"
  local drop='del(.input) | del(.source)'
  [ "$how" = text ] && drop='del(.input.bytes) | del(.source)'
  jq -e --arg url "$url" '.source.from == "clickhouse" and .source.url == $url and .source.database == "e2e"' \
    "$b.json" > /dev/null || fail "case $n ($*): the source is $(jq -c .source "$b.json")"
  if ! diff <(jq -S "$drop" "$a.json") <(jq -S "$drop" "$b.json") > "$work/cmp-$n.diff"; then
    head -n 40 "$work/cmp-$n.diff"
    fail "case $n ($file vs ClickHouse, $*): the JSON differs"
  fi
  [ "$(jq '.summary.requests' "$a.json")" -gt 0 ] || fail "case $n ($*): no requests: nothing compared"
  if [ "$how" = text ]; then
    "$report" --no-color --width 160 "$@" "$file" > "$a.txt"
    fleet "$url" --no-color --width 160 "$@" > "$b.txt"
    [ "$(head -n 1 "$b.txt")" = "$(jq -r .source.title "$b.json")" ] ||
      fail "case $n ($*): the text's title is '$(head -n 1 "$b.txt")'"
    diff "$a.txt" <(tail -n +2 "$b.txt") > "$work/cmp-$n.diff" ||
      { head -n 40 "$work/cmp-$n.diff"; fail "case $n ($*): the text differs"; }
  fi
}
compare text "$main_url" "$work/all.jsonl" -- --limit 0
compare text "$main_url" "$work/all.jsonl" -- --limit 3 --sort p95
compare text "$main_url" "$work/all.jsonl" -- --limit 5 --sort count
"$report" --html "$work/file.html" "$work/all.jsonl" 2> /dev/null
fleet "$main_url" --html "$work/ch.html" 2> /dev/null
untitled() { sed 's#<title>[^<]*</title>##; s#<h1>[^<]*</h1>##' "$1"; }
cmp -s <(untitled "$work/file.html") <(untitled "$work/ch.html") || fail "the HTML pages differ"
compare text "$main_url" "$work/web-2.jsonl" -- --limit 0 --server web-2
compare text "$main_url" "$work/web-1.jsonl" -- --limit 0 --server web-1
compare text "$main_url" "$work/web-12.jsonl" -- --limit 0 --server web-1,web-2
compare text "$main_url" "$work/all.jsonl" -- --limit 0 --host shop.EXAMPLE --uri /item --level normal
compare text "$main_url" "$work/web-3.jsonl" -- --limit 0 --server web-3 --level alert
since=$(jq -r '.summary.last_ts - 3600' "$work/cmp-1-file.json")
compare json "$main_url" "$work/all.jsonl" -- --limit 0 --since "$since"
compare json "$main_url" "$work/all.jsonl" -- --limit 0 --until "$since" --sort max
# The tables hold what the lines hold: a statement shape over 30 s at p95.
jq -e '[.statements.rows[] | select(.p95_ms > 30000)] | length > 0' "$work/cmp-1-ch.json" > /dev/null ||
  fail "no statement shape with p95 over 30 s"
jq -e '.summary.max_ms == 3600000' "$work/cmp-1-ch.json" > /dev/null || fail "the hour-long request is not the longest"
# Each request once: the first server's requests as the file has them.
[ "$(jq '.summary.requests' "$work/cmp-5-ch.json")" = "$first" ] || fail "web-1 counted $(jq '.summary.requests' "$work/cmp-5-ch.json") times, want $first"
# The fleet report's title: from ClickHouse, which table, which servers.
all_title="Fleet report from ClickHouse e2e.requests at $main_url, all servers"
while IFS='|' read -r servers title; do
  args=()
  [ -n "$servers" ] && args=(--server "$servers")
  fleet "$main_url" --json "${args[@]}" > "$work/title.json"
  [ "$(jq -r .source.title "$work/title.json")" = "$title" ] || fail "JSON title: $(jq -c .source "$work/title.json")"
  [ "$(jq -r '.source.table + " " + (.source.servers | join(","))' "$work/title.json")" = "requests $servers" ] ||
    fail "JSON source: $(jq -c .source "$work/title.json")"
  [ "$(fleet "$main_url" "${args[@]}" | head -n 1)" = "$title" ] || fail "text title for '$servers'"
  fleet "$main_url" --html "$work/title.html" --force "${args[@]}" 2> /dev/null
  if ! grep -qF "<title>$title</title>" "$work/title.html" || ! grep -qF "<h1>$title</h1>" "$work/title.html"; then
    fail "HTML title for '$servers': $(grep -o '<title>[^<]*</title>' "$work/title.html")"
  fi
done <<CASES
|$all_title
web-3|Fleet report from ClickHouse e2e.requests at $main_url, server web-3
web-1,web-2|Fleet report from ClickHouse e2e.requests at $main_url, servers web-1, web-2
CASES

# --host without a port finds the site on whatever port it is served on;
# with a port, that one only; when none is left, the hosts there are are
# named. The lines above have hosts without a port (the web server passes
# the name): a server's lines with ports go into a database of their own.
"$ship" --schema --database e2e_ports | clickhouse-client --port "$main_tcp" --multiquery
sed 's/"host":"shop.example"/"host":"shop.example:8080"/; 0~3 s/"host":"shop.example:8080"/"host":"Shop.Example:8443"/' \
  "$work/web-1.jsonl" > "$work/ports.jsonl"
ship_database=e2e_ports shipper "$main_url" "$work/ch/shipper.password" web-1 "$work/ports.jsonl" "$work/spool-ports"
hosts_of() {  # regex: the lines whose host, in lower case, matches it
  jq -s --arg re "$1" '[.[] | select(.host | ascii_downcase | test($re))] | length' "$work/ports.jsonl"
}
while IFS='|' read -r host re; do
  want=$(hosts_of "$re")
  [ "$want" -gt 0 ] || fail "--host $host: no line for it in $work/ports.jsonl"
  got=$(fleet "$main_url" --database e2e_ports --json --host "$host" | jq .summary.requests)
  [ "$got" = "$want" ] || fail "--host $host from ClickHouse: $got requests, want $want"
  got=$("$report" --json --host "$host" "$work/ports.jsonl" | jq .summary.requests)
  [ "$got" = "$want" ] || fail "--host $host from the file: $got requests, want $want"
done <<'CASES'
shop.example|^shop\.example:[0-9]+$
SHOP.example:8080|^shop\.example:8080$
shop.example:8443|^shop\.example:8443$
blog.example|^blog\.example$
CASES
fleet "$main_url" --database e2e_ports --json --host shop.example:80 > "$work/none.json" 2> "$work/none.err"
[ "$(jq '.summary.requests' "$work/none.json")" = 0 ] || fail "--host shop.example:80 found requests"
top=$(jq -r .host "$work/ports.jsonl" | LC_ALL=C sort | uniq -c | LC_ALL=C sort -k1,1nr -k2 | head -n 3 |
  awk '{ printf "%s%s (%s)", (NR > 1 ? ", " : ""), $2, $1 }')
grep -qF "no request passes the filters; the input's hosts, most requests first: $top" "$work/none.err" ||
  fail "--host shop.example:80: hosts named '$(cat "$work/none.err")', want them to begin with '$top'"

# An unknown server has no requests.
fleet "$main_url" --json --server "web-9' OR '1'='1" > "$work/none.json"
[ "$(jq '.summary.requests' "$work/none.json")" = 0 ] || fail "a quote in --server reached the SQL"

# ---- errors ------------------------------------------------------------------
expect_error() {  # code message-pattern report-args...
  local code=$1 pattern=$2 rc=0
  shift 2
  "$report" "$@" > /dev/null 2> "$work/error.err" || rc=$?
  [ "$rc" = "$code" ] || fail "$*: exit status $rc, want $code ($(cat "$work/error.err"))"
  grep -q -- "$pattern" "$work/error.err" || fail "$*: no \"$pattern\" in: $(cat "$work/error.err")"
}
closed=$(clickhouse_free_port)
echo wrong > "$work/wrong.password"
chmod 600 "$work/wrong.password"
expect_error 2 "cannot reach ClickHouse at http://127.0.0.1:$closed/: Couldn't connect to server" \
  --clickhouse "http://127.0.0.1:$closed/" --database e2e
expect_error 2 "ClickHouse refused the query (HTTP 401): Code: 193, .*Wrong password for user shipper" \
  --clickhouse "$main_url" --database e2e --password-file "$work/wrong.password"
expect_error 2 "ClickHouse refused the query (HTTP 404): Code: 60, .*Table e2e.nope doesn't exist" \
  --clickhouse "$main_url" --database e2e --table nope --password-file "$work/ch/shipper.password"
expect_error 1 "names of letters, digits and _" --clickhouse "$main_url" --table 'requests;DROP TABLE e2e.requests'
expect_error 1 "no password on the command line" --clickhouse "$main_url" --password secret
expect_error 1 "no password on the command line" --clickhouse "$main_url" --password=secret
expect_error 1 "no credentials in --clickhouse URL" --clickhouse "http://shipper:x@127.0.0.1:$closed/"
expect_error 1 "give no FILE" --clickhouse "$main_url" "$work/all.jsonl"
[ "$(clickhouse_query "SELECT count() FROM e2e.requests FINAL")" = "$total" ] || fail "the table changed"
[ "$(clickhouse_query "SELECT count() FROM e2e.requests")" = "$raw" ] || fail "the rows stored twice were merged meanwhile"

# ---- the SQL expressions against the C++, on this server ---------------------
OMBRIX_TEST_CLICKHOUSE_URL=$main_url "$tests_bin" --gtest_filter='ClickHouseLive.*' > "$work/live.out" 2>&1 ||
  { tail -n 30 "$work/live.out"; fail "the live tests of the SQL failed"; }
grep -q 'SKIPPED' "$work/live.out" && fail "the live tests were skipped"
grep -q 'PASSED.* 7 tests' "$work/live.out" || fail "the live tests did not all run: $(tail -n 3 "$work/live.out")"

# ---- two shards and a Distributed table --------------------------------------
clickhouse_start_shards "$work/sh1" "$work/sh2" fleet e2e "$ship"
url1=${CLICKHOUSE_SHARD_URLS[0]}
url2=${CLICKHOUSE_SHARD_URLS[1]}
shipper "$url1" "$work/sh1/shipper.password" web-1 "$work/web-1.jsonl" "$work/spool-d1"
shipper "$url1" "$work/sh1/shipper.password" web-2 "$work/web-2.jsonl" "$work/spool-d2"
shipper "$url2" "$work/sh2/shipper.password" web-3 "$work/web-3.jsonl" "$work/spool-d3"
shipper "$url2" "$work/sh2/shipper.password" web-1 "$work/web-1.jsonl" "$work/spool-d1-again"
# Inserts into a Distributed table reach the other shard in the background:
# waited for, two minutes at most.
distributed() { curl -sS --data-binary "SELECT count() FROM e2e.requests FINAL" "$url2"; }
all_there() { [ "$(distributed)" = "$total" ]; }
wait_until 120 all_there || true
m=$(distributed)
[ "$m" = "$total" ] || fail "the Distributed table has $m requests, want $total"
l1=$(curl -sS --data-binary "SELECT count() FROM e2e.requests_local" "$url1")
l2=$(curl -sS --data-binary "SELECT count() FROM e2e.requests_local" "$url2")
{ [ "$l1" -gt 0 ] && [ "$l2" -gt 0 ]; } || fail "rows not spread over the shards: $l1 and $l2"
# The shard servers have passwords of their own: the reads go as default.
unset OMBRIX_CLICKHOUSE_USER
fleet_auth=()
compare text "$url1" "$work/all.jsonl" -- --limit 0
compare text "$url2" "$work/web-12.jsonl" -- --limit 0 --server web-2,web-1 --host shop.example

echo "report_clickhouse: ok ($total lines of 3 servers, $n comparisons equal; $raw rows before deduplication; shards hold $l1 and $l2)"
