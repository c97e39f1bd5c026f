#!/usr/bin/env bash
# End to end on a real WordPress site (Debian's packages, a private MariaDB):
# nginx + php-fpm with the extension and opcache, profiling switched on for
# the site's document root through ombrix-control. Profiled requests must
# name the plugins, the must-use plugin and the theme that ran (and not the
# installed but inactive plugin), in the trace file and through the ring and
# ombrix-collect alike; the same requests unprofiled must give the same pages.
# ombrix-report's summary of the trace file must agree with the lines: its
# endpoints, statement shapes and components as computed here from them.
#
# Needs the MariaDB of tests/support/mariadb.sh running (scripts/test.sh
# starts it) and out/core built (ombrix-control, ombrix-collect, ombrix-report).
# OMBRIX_KEEP=1 keeps the working directory (pages, trace, ring lines).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
# shellcheck source=../support/wordpress.sh
source "$root/tests/support/wordpress.sh"
# Debian 12's packages; where they are missing (the PHP 8.4 root: trixie has
# no packages of this theme and plugin) the test is left out.
for p in "$WORDPRESS_CORE/wp-settings.php" "$WORDPRESS_CORE/wp-content/themes/twentytwentyone" \
    "$WORDPRESS_CORE/wp-content/plugins/http-authentication"; do
  if [ ! -e "$p" ]; then
    echo "wordpress_profiler: skipped, $p missing (wordpress, wordpress-theme-twentytwentyone," \
      "wordpress-plugin-http-authentication)"
    exit 0
  fi
done
control_tool=${OMBRIX_CONTROL:-$root/out/core/ombrix-control}
collector=${OMBRIX_COLLECT:-$root/out/core/ombrix-collect}
report=${OMBRIX_REPORT:-$root/out/core/ombrix-report}
for t in "$control_tool" "$collector" "$report"; do
  [ -x "$t" ] || { echo "wordpress_profiler: $t not built (cmake --build out/core)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/ombrix-e2e-wp-XXXXXX)
ring=/dev/shm/$(basename "$work")
trap 'webstack_stop "$work/run"; wordpress_site_drop "$work/wp"; [ -n "${OMBRIX_KEEP:-}" ] || rm -rf "$work"; rm -f "$ring"' EXIT
wordpress_site_create "$work/wp"
ctl=$work/control
trace=$work/trace.jsonl

"$control_tool" --file "$ctl" enable "$WORDPRESS_DOCROOT" 10m
webstack_start "$work/run" "$WORDPRESS_DOCROOT" 2 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=4194304" \
  -d "ombrix.control_path=$ctl" -d "ombrix.profile_mode=off" -d "ombrix.mode=all" -d display_errors=0
wait_until 60 has_lines "$trace" 1 || true  # the probe's line, written after its answer
: > "$trace"
"$collector" "$ring" > /dev/null  # drop the start-up probe's record

post_id=$(php -r '
  $db = new mysqli("localhost", "ombrix", "ombrix", $argv[1], 0, $argv[2]);
  echo $db->query("SELECT ID FROM wp_posts WHERE post_title = \"Test post 3\"")->fetch_row()[0];' \
  "$WORDPRESS_DB" "$(bash "$root/tests/support/mariadb.sh" env | sed -n 's/^OMBRIX_TEST_MYSQL_SOCKET=//p')")
uris=("/" "/?p=$post_id" "/?page_id=2" "/?s=paragraph" "/?p=999999")
fetch() {  # tag: fetches every URI twice, keeping the bodies
  local i=0 u
  for u in "${uris[@]}"; do
    curl -s -o "$work/$1-$i-a" "$WEBSTACK_URL$u"
    curl -s -o "$work/$1-$i-b" "$WEBSTACK_URL$u"
    i=$((i + 1))
  done
}
fetch on
"$control_tool" --file "$ctl" disable "$WORDPRESS_DOCROOT"
sleep 6.5  # each worker looks at the control file again within 5 s
: > "$work/mark"
fetch off
sleep 0.3
"$collector" "$ring" > "$work/ring.jsonl"
"$report" --json --limit 0 "$trace" > "$work/report.json"
"$report" --html "$work/report.html" "$trace"

php -d display_errors=stderr -- "$work" "$trace" "$root/tests/support/report_expect.inc" "$post_id" "${uris[@]}" <<'PHP'
<?php
[$_, $work, $trace, $expect, $post_id] = $argv;
$uris = array_slice($argv, 5);
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$lines = array_map(fn($l) => json_decode($l, true), file($trace));
$ring = [];
foreach (file("$work/ring.jsonl") as $l) {
    $d = json_decode($l, true);
    $ring[$d['id']] = $d;
}
$n = count($uris);
check(count($lines) === 4 * $n, 'one trace line per request (' . count($lines) . ' of ' . 4 * $n . ')');
$on = array_slice($lines, 0, 2 * $n);
$off = array_slice($lines, 2 * $n);

$active = ['plugins/akismet', 'plugins/http-authentication', 'themes/twentytwentyone', 'mu-plugins/omx-probe.php'];
foreach ($on as $i => $l) {
    $uri = $uris[intdiv($i, 2)];
    $names = array_column($l['components'] ?? [], 'name');
    check($l['profiled'] === 1, "$uri: profiled while enabled");
    check($l['app'] === 'wordpress' && $l['db_count'] > 5, "$uri: a WordPress request with queries");
    check(array_diff($active, $names) === [], "$uri: names the active plugins, must-use plugin and theme ("
          . implode(', ', $names) . ')');
    check(!in_array('plugins/omx-idle', $names, true), "$uri: the inactive plugin did not run");
    check(array_diff($names, $active) === [], "$uri: no other component (" . implode(', ', $names) . ')');
    $prev = PHP_INT_MAX;
    foreach ($l['components'] ?? [] as $c) {
        check($c['self_ns'] <= $c['incl_ns'], "$uri: $c[name] self time at most inclusive time");
        check($c['incl_ns'] <= $prev, "$uri: $c[name] in order of inclusive time");
        check($c['calls'] >= 1 && $c['pct'] <= 100.5, "$uri: $c[name] calls and share");
        $prev = $c['incl_ns'];
    }
    $theme = array_values(array_filter($l['components'] ?? [], fn($c) => $c['name'] === 'themes/twentytwentyone'))[0] ?? [];
    check(($theme['calls'] ?? 0) >= 20, "$uri: the theme's templates and functions counted (" . ($theme['calls'] ?? 0) . ')');
    $r = $ring[$l['id']] ?? null;
    check($r !== null && ($r['components'] ?? null) === $l['components'] && $r['profiled'] === 1,
          "$uri: ombrix-collect's line has the same components");
}
foreach ($off as $i => $l) {
    $uri = $uris[intdiv($i, 2)];
    check($l['profiled'] === 0 && !isset($l['components']), "$uri: not profiled after disabling");
    $r = $ring[$l['id']] ?? null;
    check($r !== null && $r['profiled'] === 0 && !isset($r['components']), "$uri: collector line unprofiled too");
}
// Akismet draws a random value for its comment form's hidden field on
// every page view; everything else must be byte for byte the same.
$page = fn($f) => preg_replace('/(name="ak_js" value=")[0-9]+"/', '$1"', file_get_contents($f));
foreach ($uris as $i => $uri) {
    foreach (['a', 'b'] as $k) {
        $a = $page("$work/on-$i-$k");
        $b = $page("$work/off-$i-$k");
        check($a === $b && strlen($a) > 1000, "$uri: the same page profiled and unprofiled (" . strlen($a) . " bytes)");
    }
}
check(str_contains(file_get_contents("$work/on-1-a"), 'omx-probe'), 'the must-use plugin\'s filter shaped the post');

// The report of the whole trace, profiled and unprofiled requests alike.
require $expect;
$r = json_decode(file_get_contents("$work/report.json"), true);
$x = report_expected($lines);
report_verify($r, $x);
$fail += $report_failures;
check(count($x['endpoints']) >= 4 && array_sum(array_column($r['endpoints']['rows'], 'requests')) === 4 * $n,
      'every request in one of the report\'s endpoints (' . count($x['endpoints']) . ' endpoints)');
$everywhere = array_keys(array_filter($x['components'], fn($c) => $c['requests'] === 2 * $n));
sort($everywhere);
$want = $active;
sort($want);
check($everywhere === $want && count($x['components']) === count($active),
      "the report's components are those every profiled request names (" . implode(', ', $everywhere) . ')');
$queries = array_sum(array_map(fn($l) => count($l['queries'] ?? []), $lines));
check($queries >= 10 * $n && count($x['shapes']) >= 10, "WordPress's statements in the lines ($queries, "
      . count($x['shapes']) . ' shapes)');
check(array_sum(array_column($r['statements']['rows'], 'count')) === $queries, 'every statement in one shape');
$options = array_filter($r['statements']['rows'], fn($s) => str_contains($s['shape'], 'wp_options'));
check($options !== [], 'the options table\'s statements among the shapes');
$html = @file_get_contents("$work/report.html");
check(is_string($html) && str_contains($html, '<svg class="chart components"')
      && str_contains($html, 'themes/twentytwentyone'), 'the HTML report written, with its components');
$home = $on[0]['components'] ?? [];
echo $fail === 0 ? sprintf("wordpress_profiler: report of the trace: %d requests, %d endpoints, %d statements in %d shapes,"
                           . " %d components, all as computed from the lines\n", count($lines), count($x['endpoints']),
                           $queries, count($x['shapes']), count($x['components'])) : '';
echo $fail === 0 ? "wordpress_profiler: ok; home page components: "
    . implode(', ', array_map(fn($c) => sprintf('%s %.2f ms (self %.2f, %d calls)', $c['name'], $c['ms'],
                                                $c['self_ns'] / 1e6, $c['calls']), $home)) . "\n" : '';
exit($fail === 0 ? 0 : 1);
PHP
