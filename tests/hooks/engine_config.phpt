--TEST--
SQL capture: the engine configuration a robustness run asks for is really active in the traced child
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
if (($skip = omx_skip_unless(['pdo_sqlite'])) !== '') {
    die($skip);
}
if ((string) getenv('OMBRIX_TEST_EXPECT') === '') {
    die('skip only in robustness runs (tests/hooks/run-robustness.sh sets OMBRIX_TEST_EXPECT)');
}
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/config.php', <<<'PHP'
<?php
$db = new PDO('sqlite::memory:');
$sum = 0;
for ($i = 0; $i < 2000; $i++) {
    $sum += $db->query("SELECT $i")->fetchColumn();
}
$jit = function_exists('opcache_get_status') ? (opcache_get_status(false)['jit'] ?? []) : [];
echo json_encode([
    'sum' => $sum,
    'jit_on' => $jit['on'] ?? false,
    'jit_used' => isset($jit['buffer_size'], $jit['buffer_free']) && $jit['buffer_free'] < $jit['buffer_size'],
    'xdebug' => extension_loaded('xdebug'),
    'tideways' => extension_loaded('tideways_xhprof') && defined('OMX_TIDEWAYS_PROFILING'),
    'ombrix' => extension_loaded('ombrix'),
]), "\n";
PHP);

$r = omx_traced($app);
$t = omx_one_trace($r);
$seen = json_decode($r['out'], true) ?? [];
omx_check(($seen['sum'] ?? null) === 1999000 && $seen['ombrix'] === true, 'workload ran with the extension', $r);
omx_check($t['db_count'] === 2000 && count(omx_queries($t)) === 100, 'all statements counted, 100 stored', $t['db_count']);
foreach (explode(',', getenv('OMBRIX_TEST_EXPECT')) as $want) {
    switch ($want) {
        case 'plain':
            omx_check(!$seen['jit_on'] && !$seen['xdebug'], 'neither JIT nor xdebug', $seen);
            break;
        case 'jit':
            omx_check($seen['jit_on'] && $seen['jit_used'], 'tracing JIT on and compiling', $seen);
            break;
        case 'xdebug':
            omx_check($seen['xdebug'], 'xdebug loaded', $seen);
            break;
        case 'tideways':
            omx_check($seen['tideways'], 'tideways_xhprof loaded and profiling', $seen);
            break;
        default:
            omx_check(false, "known expectation '$want'");
    }
}
?>
--EXPECTF--
ok: workload ran with the extension
ok: all statements counted, 100 stored
ok: %s
