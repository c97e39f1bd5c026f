#!/usr/bin/env bash
# End to end: the trace file rotated by the real logrotate while nginx and
# php-fpm (4 workers) serve requests without pause, in both rotation modes
# (rename with a new file; copy and truncate in place) and with php-fpm's
# USR1 after the rename. Every line is whole and in exactly one of the
# files; with rename every request served has its line. copytruncate loses
# the lines written in the instant between logrotate's copy and its
# truncation (logrotate says so itself): those are only reported, and must
# stay few.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
[ -x "$logrotate" ] || { echo "trace_rotation: logrotate not installed (scripts/setup.sh)" >&2; exit 1; }
work=$(mktemp -d /tmp/ombrix-e2e-rotation-XXXXXX)
trap 'touch "$work/stop-create" "$work/stop-copytruncate" "$work/stop-usr1"; webstack_stop "$work/run"; rm -rf "$work"' EXIT
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
mkdir -p "$work/logs"
trace=$work/logs/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.ignore_uris=/health.php" -d display_errors=0
wait_until 60 has_lines "$trace" 1 || true  # the probe's line, written after its answer
: > "$trace"  # the start-up probe's line (emptied in place: a worker has it open)

# Requests in batches of 50, 4 at a time, until told to stop; every
# request's URI is unique, and each one served is noted with its status.
load() {
  local phase=$1 i=0
  while [ ! -e "$work/stop-$phase" ]; do
    i=$((i + 1))
    curl -s --no-progress-meter --parallel --parallel-max 4 "$WEBSTACK_URL/item?phase=$phase&n=${i}_[1-50]" \
      -o /dev/null -w '%{http_code} %{url_effective}\n' >> "$work/served"
    sleep 0.02
  done
}

# Three rotations 3 s apart under load. With delaycompress the file renamed
# away stays readable until the next rotation: a worker may append to it for
# up to 2 s after the rename, until it looks at the path again.
phase() {
  local phase=$1 mode=$2
  cat > "$work/logrotate.conf" <<CONF
$trace {
  rotate 20
  $mode
  compress
  delaycompress
  missingok
$(if [ "$phase" = usr1 ]; then printf '  postrotate\n    kill -USR1 %s\n  endscript\n' "$(cat "$work/run/php-fpm.launcher")"; fi)
}
CONF
  load "$phase" &
  local pid=$!
  for _ in 1 2 3; do
    sleep 3
    "$logrotate" -f -s "$work/logrotate.state" "$work/logrotate.conf"
  done
  sleep 1
  touch "$work/stop-$phase"
  wait "$pid"
}

phase create "create 0600 root root"
phase copytruncate copytruncate
phase usr1 "create 0600 root root"
sleep 0.5  # the last lines are written after their responses

php -d display_errors=stderr -- "$work" <<'PHP'
<?php
[$_, $work] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
// Requests served: their URIs, unique by construction.
$served = [];
foreach (file("$work/served", FILE_IGNORE_NEW_LINES) as $row) {
    [$code, $url] = explode(' ', $row, 2);
    check($code === '200', "served: $row");
    $uri = substr($url, strpos($url, '/', 8));
    parse_str(parse_url($uri, PHP_URL_QUERY), $q);
    $served[$uri] = $q['phase'];
}
// Lines in every file the rotations left, compressed or not.
$files = glob("$work/logs/trace.jsonl*");
$seen = [];
$lines = 0;
foreach ($files as $f) {
    $text = str_ends_with($f, '.gz') ? gzdecode(file_get_contents($f)) : file_get_contents($f);
    check($text === '' || str_ends_with($text, "\n"), basename($f) . " ends with a whole line");
    foreach (explode("\n", rtrim($text, "\n")) as $raw) {
        if ($raw === '') continue;
        $lines++;
        $l = json_decode($raw, true);
        check(is_array($l), basename($f) . ": whole JSON line: " . substr($raw, 0, 120));
        if (!is_array($l)) continue;
        check(!isset($seen[$l['uri']]), "line {$l['uri']} in one file only (" . basename($f) . ', ' . ($seen[$l['uri']] ?? '') . ')');
        check(isset($served[$l['uri']]), "line of a request served: {$l['uri']}");
        $seen[$l['uri']] = basename($f);
    }
}
$phases = array_count_values($served);
foreach (['create', 'copytruncate', 'usr1'] as $p) {
    $n = $phases[$p] ?? 0;
    $missing = count(array_diff_key(array_filter($served, fn($x) => $x === $p), $seen));
    check($n > 300, "$p: load ran through the rotations ($n requests)");
    if ($p === 'copytruncate') {
        echo "copytruncate: $missing of $n lines written between logrotate's copy and truncation\n";
        check($missing * 100 <= $n, "copytruncate: only the lines of that instant are lost ($missing of $n)");
    } else {
        check($missing === 0, "$p: every request served has its line ($missing of $n missing)");
    }
}
check(count($files) >= 8, count($files) . " files after 9 rotations");
exit($fail ? 1 : 0);
PHP
echo "trace_rotation: ok"
