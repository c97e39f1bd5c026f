--TEST--
A profiled request's memory_get_usage() and peak are the application's: the profile takes nothing from request memory
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_work(int $i) { return str_repeat("x", $i % 50); }',
    'vendor/acme/lib/src/L.php' => 'function acme_lib(int $i) { return p_work($i) . $i; }',
    'index.php' => <<<'PHP'
$m = [memory_get_usage()];
require __DIR__ . '/wp-content/plugins/p/p.php';
require __DIR__ . '/vendor/acme/lib/src/L.php';
$m[] = memory_get_usage();
$s = '';
for ($i = 0; $i < 500; $i++) {
    $s .= acme_lib($i);
}
$m[] = memory_get_usage();
$m[] = memory_get_peak_usage();
echo json_encode($m), "\n";
PHP,
]);

$read = function (array $r): array {
    preg_match('/^\[.*\]$/m', $r['out'], $m);
    return json_decode($m[0] ?? 'null', true) ?? [];
};
$profiled = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'all']]);
$unprofiled = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
$t = omx_single($profiled);
echo "profiled ", $t['profiled'] ?? '-', ", components ", count($t['components'] ?? []), "\n";
$a = $read($profiled);
$b = $read($unprofiled);
omx_check(count($a) === 4 && $a === $b, 'memory_get_usage() and the peak as in the same request unprofiled', [$a, $b]);
?>
--EXPECT--
profiled 1, components 2
ok: memory_get_usage() and the peak as in the same request unprofiled
