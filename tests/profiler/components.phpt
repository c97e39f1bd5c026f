--TEST--
Profiled request: per-component calls, inclusive and self time for plugins, themes, must-use plugins and Composer packages
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'src/spin.php' => OMX_SPIN,
    'wp-content/plugins/gallery/includes/main.php' => <<<'PHP'
// The theme is loaded by the plugin: every theme call runs inside a
// plugin call.
require __DIR__ . '/../../../themes/basic/functions.php';
function gallery_render(int $n): int
{
    omx_spin(2000);
    $s = helper_work();
    for ($i = 0; $i < $n; $i++) {
        $s += theme_cell($i);
    }
    return $s;
}
PHP,
    'wp-content/plugins/hello.php' => 'function hello() { return "hi"; }',
    'wp-content/themes/basic/functions.php' => 'function theme_cell(int $i) { return strlen(str_repeat("x", $i % 7)); }',
    'wp-content/mu-plugins/guard.php' => 'function guard_check() { return true; }',
    'wp-content/uploads/cache/x.php' => 'function cached_upload() { return 1; }',
    'WP-Content/plugins/caps/caps.php' => 'function caps() { return 1; }',
    'vendor/monolog/monolog/src/Logger.php' => 'class Logger { public function log($m) { return strlen($m); } }',
    'vendor/composer/ClassLoader.php' => 'function composer_load() { return 1; }',
    'vendor/autoload.php' => 'function autoload_init() { return 1; }',
    // Outside every component: its time is the self time of its caller.
    'src/helpers.php' => 'function helper_work() { omx_spin(3000); return 0; }',
    'index.php' => <<<'PHP'
$first = ombrix_profile_stats();
foreach (['src/spin.php', 'wp-content/plugins/gallery/includes/main.php', 'wp-content/plugins/hello.php',
          'wp-content/mu-plugins/guard.php',
          'wp-content/uploads/cache/x.php', 'WP-Content/plugins/caps/caps.php',
          'vendor/monolog/monolog/src/Logger.php', 'vendor/composer/ClassLoader.php',
          'vendor/autoload.php', 'src/helpers.php'] as $f) {
    require __DIR__ . '/' . $f;
}
autoload_init();
composer_load();
$log = new Logger();
for ($i = 0; $i < 4; $i++) { $log->log("m$i"); }
guard_check(); guard_check();
hello(); hello(); hello();
cached_upload(); caps();
echo gallery_render(50), "\n";
$st = ombrix_profile_stats();
echo json_encode(['names' => $st['names'], 'misses' => $st['cache_misses'] - $first['cache_misses']]), "\n";
PHP,
]);

$r = omx_profiled("$site/index.php");
$t = omx_single($r);
$c = omx_components($t);
$calls = array_map(fn($x) => $x['calls'], $c);
ksort($calls);
echo "profiled: ", $t['profiled'], "\n";
foreach ($calls as $name => $n) {
    echo "  $name: $n calls\n";
}
$problems = omx_profile_problems($t);
echo $problems ? "FAIL: " . implode('; ', $problems) . "\n" : "invariants hold\n";

// gallery's self time includes its own 2 ms and the 3 ms of the helper,
// both spent in unobserved files, but not the time of its theme callees.
$g = $c['plugins/gallery'];
$theme = $c['themes/basic'];
omx_check($g['self_ns'] >= 5000000, 'unobserved helper counted as the plugin\'s self time', $g);
omx_check(abs($g['incl_ns'] - ($g['self_ns'] + $theme['incl_ns'])) <= 1000,
          'plugin inclusive time is its self time plus the theme calls it made', [$g, $theme]);
omx_check($t['components'][0]['name'] === 'plugins/gallery', 'largest component first',
          array_column($t['components'], 'name'));
omx_check(!isset($t['prof_overflow']), 'no overflow flag');
$pct = $g['incl_ns'] / ($t['duration_ms'] * 1e6) * 100;
omx_check(abs($pct - $g['pct']) <= 0.2, 'pct is inclusive time over request duration', [$pct, $g['pct']]);
// Every included file was classified once; six component names were interned.
$lines = explode("\n", trim($r['out']));
$st = json_decode(end($lines), true);
omx_check($st === ['names' => 6, 'misses' => 11], 'one classification per included file', $st);
?>
--EXPECT--
profiled: 1
  mu-plugins/guard.php: 3 calls
  plugins/gallery: 2 calls
  plugins/hello.php: 4 calls
  themes/basic: 51 calls
  vendor/composer: 2 calls
  vendor/monolog/monolog: 5 calls
invariants hold
ok: unobserved helper counted as the plugin's self time
ok: plugin inclusive time is its self time plus the theme calls it made
ok: largest component first
ok: no overflow flag
ok: pct is inclusive time over request duration
ok: one classification per included file
