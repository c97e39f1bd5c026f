--TEST--
Profiler beside the JIT, xdebug or tideways_xhprof: the configuration is active, both tools count the same calls
--SKIPIF--
<?php
require __DIR__ . '/profiler.inc';
if ((string) getenv('OMBRIX_TEST_EXPECT') === '') {
    die('skip only in robustness runs (tests/hooks/run-robustness.sh sets OMBRIX_TEST_EXPECT)');
}
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/hot/hot.php' => <<<'PHP'
function hot_step(int $i): int
{
    return ($i * 7) % 13 + theme_leaf($i);
}
PHP,
    'wp-content/themes/leafy/functions.php' => 'function theme_leaf(int $i): int { return $i & 3; }',
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/hot/hot.php';
require __DIR__ . '/wp-content/themes/leafy/functions.php';
$sum = 0;
for ($i = 0; $i < 5000; $i++) {
    $sum += hot_step($i);
}
$jit = function_exists('opcache_get_status') ? (opcache_get_status(false)['jit'] ?? []) : [];
$peer = null;
if (defined('OMX_TIDEWAYS_PROFILING')) {
    // Enabled by the prepended script, which is no caller of this one:
    // the calls show up as a root entry or under a caller.
    foreach (tideways_xhprof_disable() as $edge => $m) {
        if ($edge === 'hot_step' || str_ends_with($edge, '==>hot_step')) {
            $peer = ($peer ?? 0) + $m['ct'];
        }
    }
} elseif (function_exists('xdebug_get_tracefile_name') && xdebug_get_tracefile_name()) {
    // Newer xdebug versions write compressed traces (.xt.gz).
    $trace = xdebug_get_tracefile_name();
    $peer = substr_count(file_get_contents((str_ends_with($trace, '.gz') ? 'compress.zlib://' : '') . $trace),
                         '-> hot_step(');
}
echo json_encode([
    'sum' => $sum,
    'jit_on' => $jit['on'] ?? false,
    'jit_used' => isset($jit['buffer_size'], $jit['buffer_free']) && $jit['buffer_free'] < $jit['buffer_size'],
    'xdebug' => extension_loaded('xdebug'),
    'tideways' => extension_loaded('tideways_xhprof') && defined('OMX_TIDEWAYS_PROFILING'),
    'peer_calls' => $peer,
]), "\n";
PHP,
]);

$r = omx_profiled("$site/index.php");
$t = omx_single($r);
$seen = json_decode(substr($r['out'], (int) strpos($r['out'], '{')), true) ?? [];
$c = omx_components($t);
omx_check(($seen['sum'] ?? null) === 37492, 'workload ran', $r['out'] . $r['err']);
// 5000 calls and the include of each file.
omx_check(($c['plugins/hot']['calls'] ?? 0) === 5001 && ($c['themes/leafy']['calls'] ?? 0) === 5001,
          'every call counted', $c);
omx_check(omx_profile_problems($t) === [], 'profile invariants', omx_profile_problems($t));
foreach (explode(',', getenv('OMBRIX_TEST_EXPECT')) as $want) {
    switch ($want) {
        case 'plain':
            omx_check(!$seen['jit_on'] && !$seen['xdebug'] && !$seen['tideways'], 'no JIT, xdebug or tideways', $seen);
            break;
        case 'jit':
            omx_check($seen['jit_on'] && $seen['jit_used'], 'tracing JIT on and compiling', $seen);
            break;
        case 'xdebug':
            omx_check($seen['xdebug'] && $seen['peer_calls'] === 5000, 'xdebug traced every call too', $seen);
            break;
        case 'tideways':
            omx_check($seen['tideways'] && $seen['peer_calls'] === 5000, 'tideways_xhprof counted every call too', $seen);
            break;
        default:
            omx_check(false, "known expectation '$want'");
    }
}
?>
--EXPECTF--
ok: workload ran
ok: every call counted
ok: profile invariants
ok: %s
