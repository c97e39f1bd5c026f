#!/usr/bin/env bash
# End to end: ombrix-control switches on-demand profiling of a document root
# on and off while nginx + php-fpm (3 workers) serve it. The workers run
# with ombrix.profile_mode=off, so only the control file selects requests.
# Opcache is on and the first requests are not profiled: the code they
# compiled and cached must still show every call of the plugin once a
# request is profiled (calls within one file and calls by name included).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
control_tool=${OMBRIX_CONTROL:-$root/out/core/ombrix-control}
[ -x "$control_tool" ] || { echo "profiler_control_fpm: $control_tool not built (cmake --build out/core)" >&2; exit 1; }
work=$(mktemp -d /tmp/ombrix-e2e-ctl-XXXXXX)
trap 'webstack_stop "$work/run"; rm -rf "$work"' EXIT
site=$work/site
ctl=$work/control
mkdir -p "$site/wp-content/plugins/shop"
cat > "$site/wp-content/plugins/shop/shop.php" <<'PHP'
<?php
function shop_row(int $i): string { return "<li>row $i</li>"; }
function shop_page(string $uri): string
{
    $rows = '';
    for ($i = 0; $i < 5; $i++) {
        $rows .= shop_row($i);
    }
    return "page " . htmlspecialchars($uri) . " " . strlen($rows);
}
PHP
cat > "$site/lib.php" <<'PHP'
<?php
function lib_render(string $uri): string { return shop_page($uri); }
PHP
cat > "$site/index.php" <<'PHP'
<?php
require __DIR__ . '/wp-content/plugins/shop/shop.php';
require __DIR__ . '/lib.php';
echo lib_render($_SERVER['REQUEST_URI']), "\n";
echo shop_row(9), "\n";
if (isset($_GET['status'])) {
    echo json_encode(ombrix_control_status()), "\n";
}
PHP
trace=$work/trace.jsonl
webstack_start "$work/run" "$site" 3 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.control_path=$ctl" -d "ombrix.profile_mode=off" -d display_errors=0 \
  -d opcache.enable=1 -d opcache.jit=disable
: > "$trace"

# Sends a burst of 6 parallel requests tagged with the phase name.
burst() {
  seq 1 6 | xargs -P 6 -I{} curl -s -o /dev/null "$WEBSTACK_URL/$1?n={}"
}

for _ in 1 2 3; do burst before; sleep 0.3; done

"$control_tool" --file "$ctl" enable "$site" 2m
enabled=$(date +%s.%N)
# Ask for 9 seconds: every worker has looked at the file by then.
for _ in $(seq 1 18); do burst on; sleep 0.5; done
listed=$("$control_tool" --file "$ctl" list)
status=$(curl -s "$WEBSTACK_URL/on?status=1" | sed -n 3p)
hash=$("$control_tool" --file "$ctl" hash "$site")

"$control_tool" --file "$ctl" disable "$site"
disabled=$(date +%s.%N)
for _ in $(seq 1 18); do burst off; sleep 0.5; done
sleep 0.3

php -d display_errors=stderr -- "$trace" "$enabled" "$disabled" "$listed" "$status" "$hash" "$site" <<'PHP'
<?php
[$_, $trace, $enabled, $disabled, $listed, $status, $hash, $site] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$lines = array_map(fn($l) => json_decode($l, true), file($trace));
$phase = fn($l) => explode('?', ltrim($l['uri'], '/'))[0];
$by = [];
foreach ($lines as $l) {
    $by[$phase($l)][] = $l;
}
check(count($by['before'] ?? []) === 18, 'all 18 requests before enabling traced');
check(array_sum(array_column($by['before'] ?? [], 'profiled')) === 0, 'nothing profiled before enabling');

// A worker looks at the control path at most every 5 seconds (whole
// seconds of time()): from 6 s after enabling on, every request is profiled.
$late_on = array_filter($by['on'] ?? [], fn($l) => $l['ts'] >= (int) $enabled + 7);
check(count($late_on) > 0, 'requests served 7 s after enabling');
foreach ($late_on as $l) {
    // shop_page (called by name from lib.php), its five shop_row calls
    // within the plugin file and the one from index.php. (The plugin file
    // only declares functions: the engine does not run it when included.)
    check($l['profiled'] === 1 && ($l['components'][0]['name'] ?? '') === 'plugins/shop'
          && ($l['components'][0]['calls'] ?? 0) === 7,
          "request {$l['uri']} of worker {$l['pid']} profiled with its plugin, every call counted: "
          . json_encode($l['components'] ?? null));
}
$pids_on = array_unique(array_column(array_filter($by['on'] ?? [], fn($l) => $l['profiled'] === 1), 'pid'));
check(count($pids_on) === 3, 'all three workers profiled requests (' . count($pids_on) . ')');
foreach ($by['on'] ?? [] as $l) {
    check($l['profiled'] === 0 || isset($l['components']), 'a profiled line has components');
}

$late_off = array_filter($by['off'] ?? [], fn($l) => $l['ts'] >= (int) $disabled + 7);
check(count($late_off) > 0, 'requests served 7 s after disabling');
check(array_sum(array_column($late_off, 'profiled')) === 0, 'nothing profiled from 7 s after disabling');

$entry = json_decode(trim($listed), true);
check(is_array($entry) && ($entry['active'] ?? null) === true && ($entry['seconds_left'] ?? 0) > 100,
      "ombrix-control list shows the active entry with its time left: $listed");
$st = json_decode($status, true);
check(($st['mapped'] ?? false) === true && count($st['entries'] ?? []) === 1
      && $st['entries'][0]['docroot_hash'] === trim($hash) && $st['entries'][0]['active'] === true,
      "ombrix_control_status() in a worker shows the entry: $status");
check(trim($hash) === hash('fnv1a64', $site), 'ombrix-control hash is FNV-1a of the document root');
check(($st['hits'] ?? 0) >= 1, 'the worker counted requests profiled on demand');
echo $fail === 0 ? "profiler_control_fpm: ok (" . count($lines) . " requests)\n" : '';
exit($fail === 0 ? 0 : 1);
PHP
