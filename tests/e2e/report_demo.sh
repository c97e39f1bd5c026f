#!/usr/bin/env bash
# End to end, the report: the demo shop served through nginx and php-fpm with
# the extension (every statement in the trace, to the trace file and the
# ring), a mix of its pages requested, and ombrix-report's summary of the
# trace file checked against the same summary computed here from the lines
# themselves; the live report fed by the collector following the ring must
# come to the same figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
report=${OMBRIX_REPORT:-$root/out/core/ombrix-report}
collect=${OMBRIX_COLLECT:-$root/out/core/ombrix-collect}
if [ ! -x "$report" ] || [ ! -x "$collect" ]; then
  cmake -S "$root" -B "$root/out/core" > /dev/null
  cmake --build "$root/out/core" --target ombrix-report ombrix-collect > /dev/null
fi
work=$(mktemp -d /tmp/ombrix-report-e2e-XXXXXX)
ring=/dev/shm/$(basename "$work")
collector="" live=""
trap 'for pid in $collector $live; do kill "$pid" 2> /dev/null || true; done
      webstack_stop "$work/run"; rm -f "$ring"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# The demo keeps its database under the system temporary directory; give
# this run its own.
mkdir -p "$work/tmp"
trace=$work/trace.jsonl
webstack_start "$work/run" "$root/demo/app" 3 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.mode=all" -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d "sys_temp_dir=$work/tmp" -d display_errors=0
"$collect" "$ring" > /dev/null  # drop the start-up probe's record
: > "$trace"
# The collector follows the ring into the live report until it is stopped.
mkfifo "$work/pipe"
"$report" --live --interval 1 --json --limit 0 < "$work/pipe" > "$work/live.json" 2> "$work/live.err" &
live=$!
"$collect" --follow --interval 50 "$ring" > "$work/pipe" 2> "$work/collect.err" &
collector=$!
sleep 0.3

paths=(/ / / "/product?id=1" "/product?id=2&ref=home" "/product?ref=mail&id=3" "/product?id=4" "/product?id=5"
       "/search?q=Product+1" /checkout /checkout /missing)
printf '%s\n' "${paths[@]}" | xargs -P 4 -I{} curl -s -o /dev/null "$WEBSTACK_URL{}"
# Each worker writes its line after the response is sent, and the live
# report prints once an interval: wait (a minute at most) for every line and
# the first report, however slow the machine, instead of a fixed time.
for _ in $(seq 1 1200); do
  [ "$(wc -l < "$trace")" -ge "${#paths[@]}" ] && [ -s "$work/live.json" ] && break
  sleep 0.05
done
[ "$(wc -l < "$trace")" = "${#paths[@]}" ] || { echo "FAIL: $(wc -l < "$trace") trace lines for ${#paths[@]} requests"; exit 1; }
# Stopping the collector ends the live report's input: it prints once more.
kill -TERM "$collector"
wait "$collector" || true
collector=""
wait "$live" || { echo "FAIL: live report exit status $?: $(cat "$work/live.err")"; exit 1; }
live=""

"$report" --json --limit 0 "$trace" > "$work/report.json"
"$report" --width 100 "$trace" > "$work/report.txt"
"$report" --html "$work/report.html" "$trace"
gzip -c "$trace" > "$work/trace.jsonl.gz"
"$report" --json --limit 0 "$work/trace.jsonl.gz" > "$work/report-gz.json"

php -d display_errors=stderr -- "$trace" "$work" "$root/tests/support/report_expect.inc" <<'PHP'
<?php
[$_, $trace, $work, $expect] = $argv;
require $expect;
function check($what, $got, $want) { report_check($what, $got, $want); }
$r = json_decode(file_get_contents("$work/report.json"), true);
// The live report: one document per interval, the last one after the input ended.
$docs = array_map(fn($l) => json_decode($l, true), file("$work/live.json", FILE_IGNORE_NEW_LINES));
check('live reports', count($docs) >= 2, true);
$last = end($docs);
check('live report of the ring: requests', $last['summary']['requests'] ?? null, $r['summary']['requests']);
check('live report of the ring: endpoints', $last['endpoints']['rows'] ?? null, $r['endpoints']['rows']);
check('live report of the ring: errors', $last['errors']['rows'] ?? null, $r['errors']['rows']);
check('compressed input gives the same report', json_decode(file_get_contents("$work/report-gz.json"), true), $r);
$lines = array_map(fn($l) => json_decode($l, true), file($trace));

// The same summary, computed from the lines.
$x = report_expected($lines);
report_verify($r, $x);
$eps = $x['endpoints'];
// The product pages fold into one endpoint whatever the parameter order.
$product = array_values(array_filter($r['endpoints']['rows'], fn($x) => str_starts_with($x['path'], '/product')));
check('product endpoints', array_map(fn($x) => $x['path'], $product), ['/product?id=*', '/product?id=*&ref=*']);
$reviews = array_values(array_filter($r['statements']['rows'], fn($x) => $x['shape'] === 'SELECT stars, body FROM review WHERE id = ?'));
check('the N+1 statement is one shape', count($reviews), 1);
$checkout = array_values(array_filter($r['errors']['rows'], fn($x) => $x['msg'] === 'payment backend unreachable'));
check('checkout error on its endpoint', $checkout[0]['endpoints'] ?? null, [array_values(array_filter(array_keys($eps), fn($k) => str_contains($k, '/checkout')))[0]]);
foreach (file("$work/report.txt", FILE_IGNORE_NEW_LINES) as $l) {
    if (mb_strlen($l) > 100) { fwrite(STDERR, "FAIL: table line wider than 100 columns: $l\n"); $report_failures++; }
}
$html = file_get_contents("$work/report.html");
check('html charts', substr_count($html, '<svg class="chart latency"') >= 1 && str_contains($html, 'chart split'), true);
if ($report_failures) exit(1);
printf("report of the demo's trace: %d requests, %d endpoints, %d statement shapes, %d error groups, all as computed from the lines\n",
    count($lines), count($eps), count($x['shapes']), count($x['errors']));
PHP
