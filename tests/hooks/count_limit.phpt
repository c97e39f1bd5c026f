--TEST--
Counts stop at 65535: a request with 101,001 statements and 70,000 file operations reports 65535 of each, its totals keep every call, and the collector's line says the same
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
require __DIR__ . '/../engine/ring/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';
require __DIR__ . '/../engine/ring/ring.inc';

/* Only the five statements after the 65,535th are slow (20 ms each): the
 * statement time still has them. */
$app = omx_script('app/many.php', <<<'PHP'
<?php
$db = new PDO('sqlite::memory:');
$db->sqliteCreateFunction('sleep_ms', function ($ms) { usleep($ms * 1000); return 0; }, 1);
for ($i = 1; $i <= 101001; $i++) {
    $db->query($i > 65535 && $i <= 65540 ? "SELECT sleep_ms(20)" : "SELECT $i");
}
$f = __FILE__ . '.data';
for ($i = 0; $i < 35000; $i++) {
    file_put_contents($f, 'x');
    file_get_contents($f);
}
unlink($f);
echo "done\n";
PHP);

$trace = omx_dir() . '/many.jsonl';
$ring = ring_path('counts');
$keep = ring_prepare_shared($ring, 1 << 20);
$r = omx_php($app, ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => $ring,
                    'ombrix.shm_size' => (string) (1 << 20)] + omx_trace_ini($trace));
$line = json_decode(file($trace)[0] ?? '', true) ?? [];
$collected = ring_collect($keep)['lines'][0] ?? [];
unlink($keep);
echo $r['out'];
omx_check(($line['db_count'] ?? null) === 65535 && count($line['queries'] ?? []) === 100,
    'db_count stops at 65535, 100 statements stored', [$line['db_count'] ?? null, count($line['queries'] ?? [])]);
omx_check(($line['db_ms'] ?? 0) >= 100, 'db_ms includes the statements past the 65,535th', $line['db_ms'] ?? null);
omx_check(($line['file_count'] ?? null) === 65535, 'file_count stops at 65535', $line['file_count'] ?? null);
unset($line['ts'], $collected['ts']);
omx_check($collected === $line, "the collector's line is the same", array_diff_assoc(
    array_map('json_encode', $collected), array_map('json_encode', $line)));
?>
--EXPECT--
done
ok: db_count stops at 65535, 100 statements stored
ok: db_ms includes the statements past the 65,535th
ok: file_count stops at 65535
ok: the collector's line is the same
