--TEST--
Profile limits: components beyond ombrix.profile_max_components share "other", recursion past 256 levels sets the overflow flag
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$tree = ['src/spin.php' => OMX_SPIN];
foreach (['a', 'b', 'c', 'd'] as $i => $slug) {
    $tree["wp-content/plugins/$slug/$slug.php"] = "function plugin_$slug() { omx_spin(" . (4 - $i) * 1000 . "); }";
}
$tree['wp-content/themes/deep/functions.php'] = <<<'PHP'
function deep(int $n): int
{
    omx_spin(20);
    return $n === 0 ? 0 : 1 + deep($n - 1);
}
PHP;
$tree['index.php'] = <<<'PHP'
require __DIR__ . '/src/spin.php';
foreach (['a', 'b', 'c', 'd'] as $slug) {
    require __DIR__ . "/wp-content/plugins/$slug/$slug.php";
}
require __DIR__ . '/wp-content/themes/deep/functions.php';
if (isset($_GET['deep'])) {
    echo deep(299), "\n";
} else {
    plugin_a(); plugin_b(); plugin_c(); plugin_d(); plugin_d();
}
PHP;
$site = omx_fixture('site', $tree);

echo "-- max components\n";
foreach (['3', '1', '5000'] as $max) {
    $t = omx_single(omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_max_components' => $max]]));
    $list = array_map(fn($c) => "$c[name]×$c[calls]", $t['components'] ?? []);
    sort($list);
    printf("%-5s %s\n", $max, implode(' ', $list));
    if ($p = omx_profile_problems($t)) {
        echo "FAIL: ", implode('; ', $p), "\n";
    }
}

// Each include is a call too: the theme file's, then 300 levels of deep().
echo "-- recursion 300 levels deep\n";
$t = omx_single(omx_profiled("$site/index.php", ['env' => ['REQUEST_URI' => '/?deep=1', 'QUERY_STRING' => 'deep=1']]));
$c = omx_components($t)['themes/deep'] ?? null;
echo "calls ", $c['calls'] ?? '-', ", overflow ", $t['prof_overflow'] ?? 0, "\n";
echo omx_profile_problems($t) ? "FAIL: " . implode('; ', omx_profile_problems($t)) . "\n" : "invariants hold\n";
// The outermost call spans the whole recursion: inclusive time is at least
// 300 spins of 20 us; the 44 unrecorded levels count as self time of the
// deepest recorded one, so self time is close to inclusive time.
omx_check($c !== null && $c['incl_ns'] >= 300 * 20000, 'inclusive time covers all 300 levels', $c);
omx_check($c !== null && $c['self_ns'] >= 0.9 * $c['incl_ns'], 'self time covers the unrecorded levels', $c);
?>
--EXPECT--
-- max components
3     other×6 plugins/a×2 plugins/b×2
1     other×8 plugins/a×2
5000  plugins/a×2 plugins/b×2 plugins/c×2 plugins/d×3 themes/deep×1
-- recursion 300 levels deep
calls 301, overflow 1
invariants hold
ok: inclusive time covers all 300 levels
ok: self time covers the unrecorded levels
