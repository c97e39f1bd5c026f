--TEST--
Extension loaded at run time by dl(): no observer is registered, the request runs as without it
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_run(int $i) { return $i * 2; }',
    'index.php' => <<<'PHP'
function before(int $i) { return $i + 1; }
echo before(1), "\n";
dl($_SERVER['argv'][1]);
require __DIR__ . '/wp-content/plugins/p/p.php';
$s = 0;
for ($i = 0; $i < 100; $i++) { $s += p_run($i) + before($i); }
echo $s, "\n";
$st = ombrix_profile_stats();
echo json_encode(['observer' => $st['observer'], 'profiled' => $st['profiled'], 'misses' => $st['cache_misses']]), "\n";
PHP,
]);
// dl() loads only from the extension directory: a private one that has the
// system's extensions (which the configuration, and the robustness runs,
// load by name) and this build's module.
$ext_dir = omx_dir() . '/ext';
mkdir($ext_dir);
$system = trim(omx_child_eval('echo ini_get("extension_dir");'));
foreach (glob("$system/*.so") as $f) {
    symlink($f, "$ext_dir/" . basename($f));
}
symlink(omx_so(), "$ext_dir/omx-under-test.so");
$r = omx_profiled("$site/index.php", ['sapi' => 'cli', 'ext' => false, 'script_args' => ['omx-under-test.so'],
    'ini' => ['enable_dl' => '1', 'extension_dir' => $ext_dir]]);
echo $r['out'];
echo "exit ", $r['code'], ", ", count($r['traces']), " trace, profiled ", $r['traces'][0]['profiled'] ?? '-',
     ", components ", isset($r['traces'][0]['components']) ? 'yes' : 'none', "\n";
?>
--EXPECT--
2
14950
{"observer":false,"profiled":false,"misses":0}
exit 0, 1 trace, profiled 0, components none
