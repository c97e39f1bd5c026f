--TEST--
A request whose ring record needs more than the 16384-byte stack buffer is still published whole
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
$probe = ombrix_run('$db = new PDO("sqlite::memory:"); $db->exec("SELECT 1");', ['ini' => ['extension' => 'pdo_sqlite']]);
if (($probe['lines'][0]['db_count'] ?? 0) !== 1) die('skip statement capture through PDO not available');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('large');
$keep = ring_prepare_shared($path, 1048576 + 192);
// 40 statements of about 1.5 KB each, all listed at level "full": about 60 KB.
$code = '$db = new PDO("sqlite::memory:");
for ($i = 0; $i < 40; $i++) { $db->query("SELECT " . $i . " AS n, \'" . str_repeat("x", 1500) . "\' AS pad"); }';
$r = ombrix_run($code, ['ini' => ['extension' => 'pdo_sqlite', 'ombrix.mode' => 'all', 'ombrix.output_mode' => 'both',
                                  'ombrix.shm_path' => $path, 'ombrix.shm_size' => (string)(1048576 + 192)]]);
$jsonl = ombrix_one_line($r);
$c = ring_collect($keep, ['--stats']);
unlink($keep);
$ring = $c['lines'][0] ?? [];
echo "ring lines: ", count($c['lines']), ", queries listed: ", count($ring['queries'] ?? []), "\n";
$size = strlen(json_encode($ring['queries'] ?? []));
echo "record larger than 16384 bytes: ", var_export($size > 16384, true), "\n";
unset($ring['ts'], $jsonl['ts']);
echo "same as the trace line: ", var_export($ring === $jsonl, true), "\n";
echo preg_match('/"drops":0/', $c['err']) ? "no drops\n" : $c['err'];
?>
--EXPECT--
ring lines: 1, queries listed: 40
record larger than 16384 bytes: true
same as the trace line: true
no drops
