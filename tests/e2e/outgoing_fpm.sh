#!/usr/bin/env bash
# End to end, outgoing calls: nginx -> php-fpm (3 workers) with the
# extension writing both outputs. Each page calls a local HTTP server with
# curl_exec and curl_multi, fetches a URL, reads a file and talks to a
# private Redis server (through a subclass of Redis, with opcache on); each
# request's trace line holds exactly its own calls and totals, and the
# collector's line for its ring record is equal.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
collect=$(webstack_collector outgoing_fpm)
work=$(mktemp -d /tmp/outgoing-e2e-XXXXXX)
ring=/dev/shm/ombrix-outgoing-e2e-$$
export OMBRIX_REDIS_DIR=$work/redis
cleanup() {
  webstack_stop "$work/run"
  bash "$root/tests/support/httpd.sh" stop "$work/httpd" || true
  bash "$root/tests/support/redis.sh" stop || true
  rm -rf "$work" "$ring"
}
trap cleanup EXIT
base=$(bash "$root/tests/support/httpd.sh" start "$work/httpd")
bash "$root/tests/support/redis.sh" start > /dev/null
sock=$(bash "$root/tests/support/redis.sh" socket)

app=$work/www/out
mkdir -p "$app"
echo "local data" > "$app/data.txt"
cat > "$app/index.php" <<PHP
<?php
const BASE = '$base';
const SOCK = '$sock';
PHP
cat >> "$app/index.php" <<'PHP'
function handle(string $url) {
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_setopt($ch, CURLOPT_FOLLOWLOCATION, true);
    return $ch;
}
$r = (int) ($_GET['r'] ?? 0);
$out = [curl_exec(handle(BASE . "/ok?r=$r"))];
$mh = curl_multi_init();
$hs = [handle(BASE . "/slow?ms=20&r=$r"), handle(BASE . "/redirect?to=" . urlencode("/ok?n=3&r=$r"))];
foreach ($hs as $h) {
    curl_multi_add_handle($mh, $h);
}
do {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 0.05);
} while ($running);
while ($m = curl_multi_info_read($mh)) {
    $out[] = curl_multi_getcontent($m['handle']);
}
foreach ($hs as $h) {
    curl_multi_remove_handle($mh, $h);
}
$out[] = file_get_contents(BASE . "/missing?r=$r") === false ? 'false' : 'page';
$out[] = trim(file_get_contents(__DIR__ . '/data.txt'));
/* an application's own client class, compiled once into opcache and
 * linked in every worker */
class Cache extends Redis {
    public function get($key): mixed {
        return parent::get($key);
    }
}
$redis = new Cache();
$redis->connect(SOCK);
$redis->set("omx:e2e:$r", $r);
$out[] = $redis->get("omx:e2e:$r");
$redis->del("omx:e2e:$r");
echo implode(',', $out);
PHP

trace=$work/trace.jsonl
webstack_start "$work/run" "$app" 3 \
    -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
    -d ombrix.mode=all -d ombrix.profile_mode=off -d display_errors=0 \
    -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194496"
wait_until 60 has_lines "$trace" 1 || true  # the probe's line, written after its answer
: > "$trace" # drop the start-up probe's line
"$collect" "$ring" > /dev/null
# Waits (a minute at most) until file $1 has $2 lines or more: a worker
# writes its line after the response is sent, however long a loaded
# machine takes for it. The checks below count them exactly.
wait_lines() { local _; for _ in $(seq 1200); do [ "$(wc -l < "$1")" -ge "$2" ] && return; sleep 0.05; done; }
# ... and until the ring has taken $1 more records than $2 (its record
# count goes on across drains).
ring_records() { "$collect" --stats-only "$ring" | sed -n 's/.*"records":\([0-9]*\).*/\1/p'; }
wait_records() { local _; for _ in $(seq 1200); do [ "$(ring_records)" -ge $(($2 + $1)) ] && return; sleep 0.05; done; }
before=$(ring_records)

seq 1 12 | xargs -P 4 -I{} curl -s -o "$work/b{}" "$WEBSTACK_URL/?r={}"
wait_lines "$trace" 12
wait_records 12 "$before"
"$collect" "$ring" > "$work/ring.jsonl"

php -d display_errors=stderr -- "$work" "$trace" "$base" <<'PHP'
<?php
[$_, $work, $trace, $base] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
function by_request(string $file): array {
    $out = [];
    foreach (file($file) as $raw) {
        $l = json_decode($raw, true);
        check(is_array($l), "line is JSON: $raw");
        parse_str(parse_url($l['uri'], PHP_URL_QUERY) ?? '', $q);
        $out[(int) ($q['r'] ?? 0)] = $l;
    }
    return $out;
}
$lines = by_request($trace);
$ring = by_request("$work/ring.jsonl");
check(count($lines) === 12 && count($ring) === 12, 'one trace line and one ring line per request');
for ($r = 1; $r <= 12; $r++) {
    $l = $lines[$r] ?? [];
    $body = file_get_contents("$work/b$r");
    $parts = explode(',', $body);
    sort($parts);
    $want_body = ['false', 'hello', 'local data', 'slow', 'xxx', (string) $r];
    sort($want_body);
    check($parts === $want_body, "request $r: page unchanged ($body)");
    $calls = array_map(fn($c) => [$c['url'], $c['status']], $l['http_calls'] ?? []);
    $multi = array_slice($calls, 1, 2);
    sort($multi);
    check(($calls[0] ?? null) === ["$base/ok?r=$r", 200], "request $r: curl_exec " . json_encode($calls));
    check($multi === [["$base/ok?n=3&r=$r", 200], ["$base/slow?ms=20&r=$r", 200]], "request $r: curl_multi, redirect at completion " . json_encode($calls));
    check(($calls[3] ?? null) === ["$base/missing?r=$r", 0] && count($calls) === 4, "request $r: URL fetch");
    check(($l['http_count'] ?? 0) === 4 && ($l['file_count'] ?? 0) === 1 && ($l['redis_count'] ?? 0) === 3,
        "request $r: totals " . json_encode([$l['http_count'] ?? 0, $l['file_count'] ?? 0, $l['redis_count'] ?? 0]));
    $g = $ring[$r] ?? [];
    unset($g['ts'], $l['ts']);
    check($g === $l, "request $r: the collector's line equals the trace line");
}
exit($fail ? 1 : 0);
PHP
echo "outgoing_fpm: ok"
