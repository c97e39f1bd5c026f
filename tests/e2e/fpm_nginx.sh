#!/usr/bin/env bash
# End to end: nginx -> php-fpm (4 workers) with the extension; every request
# traced once, its header matching its line, fields as the web server saw them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
work=$(mktemp -d /tmp/ombrix-e2e-XXXXXX)
trap 'webstack_stop "$work/run"; rm -rf "$work"' EXIT
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 4 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.ignore_uris=/health.php" -d display_errors=0
wait_until 60 has_lines "$trace" 1 || true  # the probe's line, written after its answer
: > "$trace"  # drop the start-up probe's line

# 40 requests, 8 at a time, each keeping its response headers.
seq 1 40 | xargs -P 8 -I{} curl -s -D "$work/h{}" -o "$work/b{}" "$WEBSTACK_URL/item?id={}&lang=en"
curl -s -D "$work/h-missing" -o /dev/null "$WEBSTACK_URL/missing"
curl -s -D "$work/h-broken" -o /dev/null "$WEBSTACK_URL/broken"
curl -s -D "$work/h-warn" -o /dev/null "$WEBSTACK_URL/warn"
curl -s -D "$work/h-slow" -o /dev/null "$WEBSTACK_URL/slow"
curl -s -D "$work/h-post" -o /dev/null -X POST -d 'a=1' -H 'Host: shop.example' "$WEBSTACK_URL/cart"
curl -s -D "$work/h-health" -o /dev/null "$WEBSTACK_URL/health.php"
# Waits (a minute at most) until file $1 has $2 lines or more: a worker
# writes its line after the response is sent, however long a loaded
# machine takes for it. The checks below count them exactly.
wait_lines() { local _; for _ in $(seq 1200); do [ "$(wc -l < "$1")" -ge "$2" ] && return; sleep 0.05; done; }
wait_lines "$trace" 45

php -d display_errors=stderr -- "$work" "$trace" <<'PHP'
<?php
[$_, $work, $trace] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
function header_id(string $file): ?string {
    foreach (file($file) as $h) {
        if (stripos($h, 'X-Ombrix-ID:') === 0) return trim(substr($h, 12));
    }
    return null;
}
$lines = [];
foreach (file($trace) as $raw) {
    $l = json_decode($raw, true);
    check(is_array($l), "line is JSON: $raw");
    $lines[$l['id']] = $l;
}
check(count($lines) === 45, 'one line per traced request (45), got ' . count($lines));
$pids = [];
for ($i = 1; $i <= 40; $i++) {
    $id = header_id("$work/h$i");
    check($id !== null && isset($lines[$id]), "request $i: header id has a line");
    check(file_get_contents("$work/b$i") === $id, "request $i: body id equals header id");
    $l = $lines[$id] ?? [];
    check(($l['uri'] ?? '') === "/item?id=$i&lang=en", "request $i: uri");
    check(($l['uri_fp'] ?? '') === '/item?id=*&lang=*', "request $i: fingerprint");
    check(($l['status'] ?? 0) === 200 && ($l['level'] ?? '') === 'summary', "request $i: status and level");
    check(($l['docroot'] ?? '') === "$work/app", "request $i: docroot");
    check(($l['marks'][0]['n'] ?? '') === 'routed', "request $i: mark");
    check(($l['host'] ?? '') === '127.0.0.1', "request $i: host");
    $pids[$l['pid'] ?? 0] = true;
}
check(count($pids) > 1, 'requests spread over several workers');
$by = fn($name) => $lines[header_id("$work/h-$name") ?? ''] ?? [];
check(($by('missing')['status'] ?? 0) === 404, '404 recorded');
check(($by('broken')['level'] ?? '') === 'full', '503 traced at level full');
check(($by('warn')['level'] ?? '') === 'normal' && ($by('warn')['errors'][0]['msg'] ?? '') === 'e2e warning', 'warning raises the level');
check(($by('slow')['level'] ?? '') === 'normal' && $by('slow')['duration_ms'] >= 250, 'slow request');
check(($by('post')['method'] ?? '') === 'POST' && ($by('post')['host'] ?? '') === 'shop.example', 'POST with its host');
check(header_id("$work/h-health") === null, 'ignored script has no header');
exit($fail ? 1 : 0);
PHP
echo "fpm_nginx: ok"
