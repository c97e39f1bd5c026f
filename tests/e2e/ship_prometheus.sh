#!/usr/bin/env bash
# End to end: the live metrics of ombrix-ship in a real Prometheus.
# nginx -> php-fpm with the extension writing the trace file; requests to a
# few endpoints whose durations spread over the buckets (the app sleeps as
# the request asks), 404s, 503s, warnings, SQLite statements and outgoing
# calls. One ombrix-ship follows the trace file into a private ClickHouse
# and serves --metrics-listen; a second one, with --metrics-endpoints 3,
# shows the bound; a third drains the ring (output mode "both"), which must
# give the same figures. A private Prometheus scrapes them every second. Then
# Prometheus' answers are compared with the trace file and with
# ombrix-report --json on the same lines: requests per endpoint, buckets,
# status classes, statements, calls and errors exactly, and
# histogram_quantile(0.5 | 0.95 | 0.99) per endpoint within the width of
# the bucket that holds the report's percentile.
# Needs Debian's prometheus and clickhouse-server and an ombrix-ship built
# with libmicrohttpd (on the host; skipped where any is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/clickhouse.sh
source "$root/tests/support/clickhouse.sh"
# shellcheck source=../support/prometheus.sh
source "$root/tests/support/prometheus.sh"
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
skip() { echo "ship_prometheus: skipped ($*)"; exit 0; }
clickhouse_available || skip "clickhouse-server is not installed here; it runs on the host"
prometheus_available || skip "prometheus is not installed here; it runs on the host"
ship=${OMBRIX_SHIP:-$root/out/core/ombrix-ship}
report=${OMBRIX_REPORT:-$root/out/core/ombrix-report}
[ -x "$ship" ] || skip "ombrix-ship not built: cmake --build out/core --target ombrix-ship"
[ -x "$report" ] || skip "ombrix-report not built: cmake --build out/core --target ombrix-report"
"$ship" --metrics-listen 127.0.0.1:0 --help > /dev/null 2>&1 || skip "this ombrix-ship was built without libmicrohttpd"

work=$(mktemp -d /tmp/ombrix-e2e-prom-XXXXXX)
ring=/dev/shm/ombrix-e2e-prom-$$
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  webstack_stop "$work/run"
  prometheus_stop "$work/prom"
  clickhouse_stop "$work/ch"
  rm -rf "$work"
  rm -f "$ring"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/ship-*.err "$work/prom/prometheus.log"; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

clickhouse_start "$work/ch"
for t in all bounded ring; do
  clickhouse-client --port "$CLICKHOUSE_TCP_PORT" --multiquery < <("$ship" --schema --database e2e --table "$t")
done

mkdir -p "$work/app"
cat > "$work/app/index.php" <<'PHP'
<?php
// Sleeps as long as ?d= asks (ms), then does what the path says.
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
usleep((int)(($_GET['d'] ?? 0) * 1000));
if (str_starts_with($path, '/product/')) {
    $db = new PDO('sqlite::memory:');
    $db->query('SELECT 1');
    $db->query('SELECT 2');
} elseif ($path === '/cart') {
    $c = curl_init('http://127.0.0.1:1/');  // refused at once
    curl_setopt($c, CURLOPT_RETURNTRANSFER, true);
    curl_exec($c);
} elseif ($path === '/missing') {
    http_response_code(404);
} elseif ($path === '/broken') {
    http_response_code(503);
} elseif ($path === '/warn') {
    trigger_error('metrics e2e', E_USER_WARNING);
}
echo "ok";
PHP
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 12 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d "ombrix.control_path=$work/control" -d display_errors=0

# start_shipper NAME SOURCE-OPTION PATH options...: its metrics on a free
# port, which it says on stderr -> port_NAME.
start_shipper() {
  local name=$1 port=''
  shift
  OMBRIX_CLICKHOUSE_USER=shipper "$ship" "$1" "$2" --url "$CLICKHOUSE_URL" --database e2e --table "$name" \
    --password-file "$work/ch/shipper.password" --server e2e-web --spool "$work/spool-$name" \
    --batch-lines 100 --batch-seconds 1 --interval 50 --stats-interval 0 --metrics-listen 127.0.0.1:0 "${@:3}" \
    > "$work/ship-$name.out" 2> "$work/ship-$name.err" &
  pids+=($!)
  for _ in $(seq 1 100); do
    port=$(sed -n 's|^ombrix-ship: metrics at http://127.0.0.1:\([0-9]*\)/metrics$|\1|p' "$work/ship-$name.err")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "$name: no metrics address said"
  printf -v "port_$name" %s "$port"
}
port_all='' port_bounded='' port_ring=''
start_shipper all --file "$trace"
start_shipper bounded --file "$trace" --metrics-endpoints 3
start_shipper ring --ring "$ring"
prometheus_start "$work/prom" "127.0.0.1:$port_all=all" "127.0.0.1:$port_bounded=bounded" "127.0.0.1:$port_ring=ring" ||
  fail "prometheus did not start"

# The requests, durations drawn at random over each endpoint's range.
php -r '
[$_, $u, $dir] = $argv;
mt_srand(20261224);
$get = []; $post = [];
for ($i = 0; $i < 200; $i++) $get[] = "$u/fast?d=" . mt_rand(0, 8);
for ($i = 0; $i < 200; $i++) $get[] = "$u/product/" . mt_rand(1, 99999) . "?d=" . mt_rand(10, 150);
for ($i = 0; $i < 24; $i++) $get[] = "$u/search?q=w" . $i . "&d=" . mt_rand(300, 2500);
for ($i = 0; $i < 40; $i++) $get[] = "$u/missing?d=1";
for ($i = 0; $i < 30; $i++) $get[] = "$u/broken?d=2";
for ($i = 0; $i < 30; $i++) $get[] = "$u/warn?d=1";
for ($i = 0; $i < 60; $i++) $post[] = "$u/cart?d=" . mt_rand(100, 900);
shuffle($get);
file_put_contents("$dir/get.txt", implode("", array_map(fn($x) => "-o/dev/null\n$x\n", $get)));
file_put_contents("$dir/post.txt", implode("", array_map(fn($x) => "-o/dev/null\n$x\n", $post)));
' "$WEBSTACK_URL" "$work"
xargs -P 8 -n 20 curl -s < "$work/get.txt" &
get_pid=$!
xargs -P 4 -n 10 curl -s -XPOST < "$work/post.txt" &
post_pid=$!
# A scrape while the requests run: the text is what promtool accepts, with
# the content type of the format.
sleep 2
curl -s -D "$work/headers" -o "$work/scrape.txt" "http://127.0.0.1:$port_all/metrics" || fail "scrape failed"
grep -qi '^content-type: text/plain; version=0.0.4' "$work/headers" || fail "content type: $(cat "$work/headers")"
promtool check metrics < "$work/scrape.txt" > "$work/promtool.out" 2>&1 || fail "promtool: $(cat "$work/promtool.out")"
wait "$get_pid" "$post_pid"
sleep 0.3  # the last worker writes after the response is sent
lines=$(wc -l < "$trace")
[ "$lines" -ge 584 ] || fail "the trace file has $lines lines, want at least 584"

# Read and stored by both shippers, then scraped (bounded waits).
series_value() {  # URL SERIES
  curl -s "$1" | awk -v s="$2" '$1 == s { print $2 }'
}
for port in "$port_all" "$port_bounded" "$port_ring"; do
  for _ in $(seq 1 300); do
    [ "$(series_value "http://127.0.0.1:$port/metrics" ombrix_ship_lines_shipped_total)" = "$lines" ] && break
    sleep 0.1
  done
  [ "$(series_value "http://127.0.0.1:$port/metrics" ombrix_ship_lines_read_total)" = "$lines" ] ||
    fail "shipper on $port read $(series_value "http://127.0.0.1:$port/metrics" ombrix_ship_lines_read_total) of $lines lines"
  [ "$(series_value "http://127.0.0.1:$port/metrics" ombrix_ship_lines_shipped_total)" = "$lines" ] ||
    fail "shipper on $port shipped $(series_value "http://127.0.0.1:$port/metrics" ombrix_ship_lines_shipped_total) of $lines lines"
done
[ "$(clickhouse_query "SELECT count() FROM e2e.all FINAL")" = "$lines" ] || fail "ClickHouse has not every line"
[ "$(series_value "http://127.0.0.1:$port_ring/metrics" ombrix_ship_ring_drops_total)" = 0 ] || fail "the ring dropped records"
scalar() {  # PROMQL -> the value of its one sample (empty when none)
  prometheus_query "$1" | php -r '$r = json_decode(stream_get_contents(STDIN), true)["data"]["result"] ?? [];
    if (count($r) === 1) echo $r[0]["value"][1];'
}
for _ in $(seq 1 100); do
  [ "$(scalar "sum(ombrix_request_duration_seconds_count{shipper=\"all\"})")" = "$lines" ] &&
    [ "$(scalar "sum(ombrix_request_duration_seconds_count{shipper=\"bounded\"})")" = "$lines" ] &&
    [ "$(scalar "sum(ombrix_request_duration_seconds_count{shipper=\"ring\"})")" = "$lines" ] && break
  sleep 0.2
done

"$report" --json --limit 0 "$trace" > "$work/report.json"
php -d display_errors=stderr -- "$trace" "$work/report.json" "$PROMETHEUS_URL" <<'PHP' || fail "Prometheus and the report disagree"
<?php
[$_, $trace, $reportFile, $prom] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
function q(string $promql): array {
    global $prom;
    $a = json_decode(file_get_contents("$prom/api/v1/query?query=" . rawurlencode($promql)), true);
    if (($a['status'] ?? '') !== 'success') { echo "FAIL: query $promql: " . json_encode($a) . "\n"; exit(1); }
    return $a['data']['result'];
}
function key_of(array $m): string { return ($m['method'] ?? '') . ' ' . ($m['host'] ?? '') . ($m['fingerprint'] ?? ''); }
// The finite bounds, as the scraped series name them.
$bounds = [];
foreach (q('count by (le) (ombrix_request_duration_seconds_bucket{shipper="all"})') as $s) {
    if ($s['metric']['le'] !== '+Inf') { $bounds[$s['metric']['le']] = (float)$s['metric']['le']; }
}
asort($bounds);
check(count($bounds) >= 15 && isset($bounds['0.1'], $bounds['0.25'], $bounds['0.5'], $bounds['1']),
      "bounds " . implode(' ', array_keys($bounds)) . ": 100 ms, 250 ms, 500 ms and 1 s among them");
function width_at(float $v): float {  // of the bucket that holds v
    global $bounds;
    $lo = 0.0;
    foreach ($bounds as $b) { if ($v <= $b) return $b - $lo; $lo = $b; }
    return INF;
}

$lines = [];
foreach (file($trace) as $raw) { $lines[] = json_decode($raw, true); }
$n = count($lines);
$rep = json_decode(file_get_contents($reportFile), true);
check($rep['summary']['requests'] === $n, "the report counts {$rep['summary']['requests']} of $n lines");
$want = [];
foreach ($rep['endpoints']['rows'] as $row) { $want[$row['method'] . ' ' . $row['host'] . $row['path']] = $row; }

// Requests per endpoint: exactly the report's.
$got = [];
foreach (q('ombrix_request_duration_seconds_count{shipper="all"}') as $s) { $got[key_of($s['metric'])] = (int)$s['value'][1]; }
ksort($got);
$counts = array_map(fn($r) => $r['requests'], $want);
ksort($counts);
check($got === $counts, "requests per endpoint: Prometheus " . json_encode($got) . ", the report " . json_encode($counts));
check(count($got) >= 7, count($got) . " endpoints, want the 7 of the traffic");

// Every bucket, summed over endpoints: exactly the lines at or under its bound.
$us = array_map(fn($l) => (int)round($l['duration_ms'] * 1000), $lines);
$buckets = [];
foreach (q('sum by (le) (ombrix_request_duration_seconds_bucket{shipper="all"})') as $s) { $buckets[$s['metric']['le']] = (int)$s['value'][1]; }
foreach ($bounds as $le => $b) {
    $le = (string)$le;
    $under = count(array_filter($us, fn($x) => $x <= (int)round($b * 1e6)));
    check(($buckets[$le] ?? -1) === $under, "le=$le: " . ($buckets[$le] ?? 'missing') . ", the trace file $under");
}
check(($buckets['+Inf'] ?? -1) === $n, "le=+Inf: " . ($buckets['+Inf'] ?? 'missing') . " of $n");
$spread = count(array_filter(array_keys($bounds), fn($le) => ($buckets[(string)$le] ?? 0) > 0 && ($buckets[(string)$le] ?? 0) < $n));
check($spread >= 8, "the durations spread over $spread buckets, want at least 8");
$sum = (float)q('sum(ombrix_request_duration_seconds_sum{shipper="all"})')[0]['value'][1];
check(abs($sum - array_sum($us) / 1e6) < 1e-3, "sum of durations $sum, the trace file " . array_sum($us) / 1e6);

// Percentiles: within the width of the bucket holding the report's value
// (or Prometheus', where the two ranks fall on either side of a bound).
$checked = 0;
foreach ([['0.5', 'p50_ms'], ['0.95', 'p95_ms'], ['0.99', 'p99_ms']] as [$q, $field]) {
    $res = q("histogram_quantile($q, sum by (le, host, method, fingerprint) (ombrix_request_duration_seconds_bucket{shipper=\"all\"}))");
    check(count($res) === count($want), "histogram_quantile($q): " . count($res) . " endpoints");
    foreach ($res as $s) {
        $k = key_of($s['metric']);
        $p = (float)$s['value'][1];
        $r = ($want[$k][$field] ?? NAN) / 1000;
        $tol = max(width_at($r), width_at($p)) + 0.01 * $r;
        printf("  %-48s q=%-4s Prometheus %8.4f s  report %8.4f s  bucket width %.3f\n", $k, $q, $p, $r, width_at($r));
        check(abs($p - $r) <= $tol, "$k: histogram_quantile($q) = $p, the report $r (tolerance $tol)");
        $checked++;
    }
}
check($checked === 3 * count($want), "$checked percentiles compared");
// The example of the documentation answers for every endpoint.
$doc = q('histogram_quantile(0.95, sum by (le, host, fingerprint) (rate(ombrix_request_duration_seconds_bucket{shipper="all"}[5m])))');
check(count($doc) >= 6, "the documented rate() query answers for " . count($doc) . " endpoints");

// Status classes, statements, outgoing calls, PHP errors: the trace file's.
$classes = [];
$stmts = $calls = $errors = 0;
foreach ($lines as $l) {
    $c = $l['status'] >= 100 && $l['status'] <= 599 ? intdiv($l['status'], 100) . 'xx' : 'other';
    $classes[$c] = ($classes[$c] ?? 0) + 1;
    $stmts += $l['db_count'] ?? 0;
    $calls += $l['http_count'] ?? 0;
    $errors += count($l['errors'] ?? []);
}
$gotClasses = [];
foreach (q('sum by (status) (ombrix_requests_total{shipper="all"})') as $s) {
    if ((int)$s['value'][1] !== 0) $gotClasses[$s['metric']['status']] = (int)$s['value'][1];
}
ksort($classes);
ksort($gotClasses);
check($gotClasses === $classes, "status classes: Prometheus " . json_encode($gotClasses) . ", the trace file " . json_encode($classes));
check(($classes['4xx'] ?? 0) >= 40 && ($classes['5xx'] ?? 0) >= 30, "404s and 503s in the trace file");
foreach (['ombrix_statements_total' => $stmts, 'ombrix_outgoing_calls_total' => $calls, 'ombrix_php_errors_total' => $errors] as $m => $w) {
    $g = (int)q("sum($m{shipper=\"all\"})")[0]['value'][1];
    check($g === $w && $w > 0, "$m: Prometheus $g, the trace file $w");
}
foreach (q('ombrix_statements_total{shipper="all"}') as $s) {
    $k = key_of($s['metric']);
    $r = (int)round($want[$k]['mean_statements'] * $want[$k]['requests']);
    check((int)$s['value'][1] === $r, "$k: {$s['value'][1]} statements, the report $r");
}

// The bound: three endpoints of their own, the rest in one (other) row.
$own = 0;
$other = -1;
$total = 0;
foreach (q('ombrix_request_duration_seconds_count{shipper="bounded"}') as $s) {
    $k = key_of($s['metric']);
    $v = (int)$s['value'][1];
    $total += $v;
    if ($k === '(other) (other)(other)') { $other = $v; continue; }
    $own++;
    check($v === ($want[$k]['requests'] ?? -1), "bounded: $k has $v requests, the report " . ($want[$k]['requests'] ?? 'none'));
}
check($own === 3, "bounded: $own endpoints of their own, want 3");
check($total === $n && $other > 0, "bounded: (other) $other, all rows $total of $n");
check((int)q('ombrix_ship_endpoints_limit{shipper="bounded"}')[0]['value'][1] === 3, "bounded: the limit said");
// The ring: the same requests, so the same series with the same values.
foreach (['ombrix_request_duration_seconds_bucket', 'ombrix_request_duration_seconds_sum', 'ombrix_requests_total',
          'ombrix_statements_total', 'ombrix_outgoing_calls_total', 'ombrix_php_errors_total'] as $m) {
    $side = [];
    foreach (['all', 'ring'] as $who) {
        foreach (q("{$m}{shipper=\"$who\"}") as $s) {
            $l = $s['metric'];
            unset($l['shipper'], $l['instance']);
            ksort($l);
            $side[$who][json_encode($l)] = $s['value'][1];
        }
        ksort($side[$who]);
    }
    check(count($side['all']) > 0 && $side['all'] === $side['ring'], "$m: the ring's series differ from the file's");
}
echo "compared $checked percentiles over " . count($want) . " endpoints; (other) row of the bounded shipper: $other requests\n";
exit($fail ? 1 : 0);
PHP

for p in "${pids[@]}"; do kill -TERM "$p"; done
for p in "${pids[@]}"; do wait "$p" || fail "a shipper exited with $?"; done
pids=()
echo "ship_prometheus: ok ($lines requests; Prometheus agrees with the trace file and ombrix-report)"
