#!/usr/bin/env bash
# End to end: nginx -> php-fpm (4 workers) with output mode "both" and one
# shared ring. The master creates the ring, the workers publish through the
# inherited mapping, the collector's lines equal the trace file's at every
# level (with more statements than level "normal" lists), and only the
# master removes the ring when it stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
collect=$(webstack_collector fpm_ring)
work=$(mktemp -d /tmp/ombrix-e2e-ring-XXXXXX)
ring=/dev/shm/ombrix-e2e-$$
trap 'webstack_stop "$work/run"; rm -rf "$work"; rm -f "$ring"' EXIT
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
# Twelve statements of different durations, together about ?ms=N
# milliseconds: the request's level follows from N and the thresholds below.
cat > "$work/app/sql.php" <<'PHP'
<?php
$db = new PDO('sqlite::memory:');
$db->sqliteCreateFunction('sleep_ms', function ($ms) { usleep((int) ($ms * 1000)); return 1; }, 1);
$total = (int) ($_GET['ms'] ?? 0);
for ($i = 0; $i < 12; $i++) {
    $db->query('SELECT sleep_ms(' . $total * (1 + ($i * 7) % 12) / 78 . ') AS n' . $i)->fetchAll();
}
echo "ok";
PHP
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496" \
  -d display_errors=0 -d ombrix.smart_threshold_normal=100 \
  -d ombrix.smart_threshold_full=1000 -d ombrix.smart_threshold_alert=2500
"$collect" "$ring" > /dev/null  # drop the start-up probe's record
: > "$trace"
# Waits (a minute at most) until file $1 has $2 lines or more: a worker
# writes its line after the response is sent, however long a loaded
# machine takes for it. The checks below count them exactly.
wait_lines() { local _; for _ in $(seq 1200); do [ "$(wc -l < "$1")" -ge "$2" ] && return; sleep 0.05; done; }
# ... and until the ring has taken $1 more records than $2 (its record
# count goes on across drains).
ring_records() { "$collect" --stats-only "$ring" | sed -n 's/.*"records":\([0-9]*\).*/\1/p'; }
wait_records() { local _; for _ in $(seq 1200); do [ "$(ring_records)" -ge $(($2 + $1)) ] && return; sleep 0.05; done; }
before=$(ring_records)

seq 1 40 | xargs -P 8 -I{} curl -s -o /dev/null "$WEBSTACK_URL/item?id={}&lang=en"
curl -s -o /dev/null "$WEBSTACK_URL/warn"
# One request per level: summary, normal, full, alert.
for ms in 0 300 1300 2700; do
  curl -s -o /dev/null "$WEBSTACK_URL/sql.php?ms=$ms"
done
wait_lines "$trace" 45
wait_records 45 "$before"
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
check(count($jsonl) === 45, 'trace file: 45 lines, got ' . count($jsonl));
check(count($ring) === 45, 'ring: 45 records, got ' . count($ring));
$pids = [];
$levels = [];
foreach ($jsonl as $id => $l) {
    $r = $ring[$id] ?? null;
    check($r !== null, "ring has $id");
    if ($r === null) continue;
    check(abs($r['ts'] - $l['ts']) <= 1, "$id: ts");
    unset($r['ts'], $l['ts']);
    check($r === $l, "$id: ring line equals trace line");
    $pids[$l['pid']] = true;
    if (str_starts_with($l['uri'], '/sql.php')) {
        $levels[$l['level']] = count($l['queries'] ?? []);
        check($l['db_count'] === 12, "$id: 12 statements counted");
    }
}
ksort($levels);
check($levels === ['alert' => 12, 'full' => 12, 'normal' => 5, 'summary' => 0],
      'every level once, listing 12, 12, 5 and no statements: ' . json_encode($levels));
check(count($pids) > 1, 'records from several workers');
$stats = json_decode(file_get_contents($statsfile), true);
check(($stats['drops'] ?? -1) === 0 && ($stats['malformed'] ?? -1) === 0, 'no drops, nothing malformed');
exit($fail ? 1 : 0);
PHP

webstack_stop "$work/run"
[ ! -e "$ring" ] || { echo "FAIL: php-fpm master left the ring behind"; exit 1; }
echo "fpm_ring: ok"
