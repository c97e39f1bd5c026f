#!/usr/bin/env bash
# End to end: nginx -> php-fpm (4 workers) with output mode "both" and one
# shared ring. The master creates the ring, the workers publish through the
# inherited mapping, the collector's lines equal the trace file's, and only
# the master removes the ring when it stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
collect=$(webstack_collector fpm_ring)
work=$(mktemp -d /tmp/ombrix-e2e-ring-XXXXXX)
ring=/dev/shm/ombrix-e2e-$$
trap 'webstack_stop "$work/run"; rm -rf "$work"; rm -f "$ring"' EXIT
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d display_errors=0
"$collect" "$ring" > /dev/null  # drop the start-up probe's record
: > "$trace"

seq 1 40 | xargs -P 8 -I{} curl -s -o /dev/null "$WEBSTACK_URL/item?id={}&lang=en"
curl -s -o /dev/null "$WEBSTACK_URL/warn"
sleep 0.2  # the last worker publishes after the response is sent
"$collect" --stats "$ring" > "$work/ring.jsonl" 2> "$work/stats"
[ -f "$ring" ] || { echo "FAIL: ring missing while php-fpm runs"; exit 1; }

php -d display_errors=stderr -- "$trace" "$work/ring.jsonl" "$work/stats" <<'PHP'
<?php
[$_, $trace, $ringfile, $statsfile] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$load = function (string $f): array {
    $out = [];
    foreach (file($f) as $raw) {
        $l = json_decode($raw, true);
        $out[$l['id']] = $l;
    }
    return $out;
};
$jsonl = $load($trace);
$ring = $load($ringfile);
check(count($jsonl) === 41, 'trace file: 41 lines, got ' . count($jsonl));
check(count($ring) === 41, 'ring: 41 records, got ' . count($ring));
$pids = [];
foreach ($jsonl as $id => $l) {
    $r = $ring[$id] ?? null;
    check($r !== null, "ring has $id");
    if ($r === null) continue;
    check(abs($r['ts'] - $l['ts']) <= 1, "$id: ts");
    unset($r['ts'], $l['ts']);
    check($r === $l, "$id: ring line equals trace line");
    $pids[$l['pid']] = true;
}
check(count($pids) > 1, 'records from several workers');
$stats = json_decode(file_get_contents($statsfile), true);
check(($stats['drops'] ?? -1) === 0 && ($stats['malformed'] ?? -1) === 0, 'no drops, nothing malformed');
exit($fail ? 1 : 0);
PHP

webstack_stop "$work/run"
[ ! -e "$ring" ] || { echo "FAIL: php-fpm master left the ring behind"; exit 1; }
echo "fpm_ring: ok"
