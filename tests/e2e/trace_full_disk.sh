#!/usr/bin/env bash
# End to end: the trace file on a small private tmpfs that runs full while
# nginx and php-fpm (4 workers) serve requests 8 at a time, then gets room
# again. Every line in the file is whole (no fragment with the next line
# glued on), the lines written are the lines counted as written, and
# written plus counted losses are the requests served.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
if [ "$(id -u)" != 0 ]; then
  echo "trace_full_disk: skipped, mounting a tmpfs needs root"
  exit 0
fi
work=$(mktemp -d /tmp/ombrix-e2e-disk-XXXXXX)
disk=$work/disk
trap 'webstack_stop "$work/run"; umount "$disk" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$disk"
mount -t tmpfs -o size=512k,mode=0755 tmpfs "$disk"
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
cat > "$work/app/stats.php" <<'PHP'
<?php
echo json_encode(['pid' => getmypid()] + array_intersect_key(ombrix_profile_stats(),
    ['jsonl_records' => 0, 'jsonl_errors' => 0]));
PHP
trace=$disk/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.ignore_uris=/health.php,/stats.php" -d display_errors=0
# Each worker's counters, asked into file $1 until all four have answered
# (the stats page itself is not traced). A worker serves one request after
# the other and writes a request's line after its response: once it has
# answered, every line of the requests it served before is written.
worker_stats() {
  local _
  for _ in $(seq 1 400); do
    curl -s "$WEBSTACK_URL/stats.php" >> "$1"
    echo >> "$1"
    [ "$(php -r '$p = []; foreach (file($argv[1]) as $l) { $p[json_decode($l, true)["pid"]] = 1; } echo count($p);' "$1")" = 4 ] && break
  done
}
# The start-up probe's lines, counted as written by their worker: emptied
# in place once they are written.
worker_stats "$work/stats-start"
probe_lines=$(php -r '$last = []; foreach (file($argv[1]) as $l) { $s = json_decode($l, true); $last[$s["pid"]] = $s["jsonl_records"]; }
  echo array_sum($last);' "$work/stats-start")
: > "$trace"

# Room for a few hundred lines only; the load writes about 900.
head -c $((384 * 1024)) /dev/zero > "$disk/filler"
requests() {  # tag count
  curl -s --no-progress-meter --parallel --parallel-max 8 "$WEBSTACK_URL/item?run=$1&n=[1-$2]" \
    -o /dev/null -w '%{http_code}\n' >> "$work/served"
}
requests full 900
rm "$disk/filler"  # room again: the next lines must come out whole
requests after 300
worker_stats "$work/stats"  # and with them every line written

php -d display_errors=stderr -- "$work" "$trace" "$probe_lines" <<'PHP'
<?php
[$_, $work, $trace, $probe_lines] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$served = file("$work/served", FILE_IGNORE_NEW_LINES);
check(count(array_filter($served, fn($c) => $c === '200')) === 1200, 'every request answered 200: '
      . json_encode(array_count_values($served)));
$text = file_get_contents($trace);
check(str_ends_with($text, "\n"), 'the file ends with a whole line');
$lines = 0;
$after = 0;
foreach (explode("\n", rtrim($text, "\n")) as $raw) {
    $l = json_decode($raw, true);
    check(is_array($l), 'whole JSON line: ' . substr($raw, 0, 100) . '...' . substr($raw, -60));
    $lines++;
    $after += is_array($l) && str_contains($l['uri'], 'run=after') ? 1 : 0;
}
$last = [];
foreach (file("$work/stats", FILE_IGNORE_NEW_LINES) as $row) {
    $s = json_decode($row, true);
    $last[$s['pid']] = $s;
}
check(count($last) === 4, 'all four workers reported: ' . count($last));
$records = $errors = 0;
foreach ($last as $pid => $s) {
    $records += $s['jsonl_records'];
    $errors += $s['jsonl_errors'];
}
$records -= (int) $probe_lines;
echo "lines $lines, counted written $records, counted lost $errors, after the room came back $after\n";
check($errors > 0, 'the disk ran full');
check($after === 300, "every line after the room came back is there ($after of 300)");
check($records === $lines, "lines in the file ($lines) = lines counted as written ($records)");
check($records + $errors === 1200, 'written + lost (' . ($records + $errors) . ') = requests (1200)');
$warnings = preg_grep('/Ombrix: cannot write to the trace file .*: No space left on device/',
                      @file("$work/run/php-errors.log") ?: []);
check(count($warnings) >= 1 && count($warnings) <= 4, 'one warning per worker at most: ' . count($warnings));
exit($fail ? 1 : 0);
PHP
echo "trace_full_disk: ok"
