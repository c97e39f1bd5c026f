--TEST--
Ring output "both" at every level, with more statements than "normal" lists: the collector's line equals the trace file line
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
$probe = ombrix_run('$db = new PDO("sqlite::memory:"); $db->exec("SELECT 1");', ['ini' => ['extension' => 'pdo_sqlite']]);
if (($probe['lines'][0]['db_count'] ?? 0) !== 1) die('skip statement capture through PDO not available');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
// Twelve statements of different lengths, with row counts: "normal" lists
// five of them in the trace file, the others all or none.
$code = '$db = new PDO("sqlite::memory:");
$db->exec("CREATE TABLE t (n INTEGER)");
for ($i = 0; $i < 12; $i++) {
    $db->exec("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " . (1 + ($i * 7) % 12) * 3000 . ") SELECT x FROM c");
}';
$levels = [
    'summary' => ['ombrix.smart_threshold_normal' => '100000', 'ombrix.smart_threshold_full' => '100000',
                  'ombrix.smart_threshold_alert' => '100000'],
    'normal' => ['ombrix.mode' => 'manual', 'ombrix.manual_sample_rate' => '100'],
    'full' => ['ombrix.mode' => 'all'],
    'alert' => ['ombrix.smart_threshold_alert' => '0'],
];
foreach ($levels as $name => $ini) {
    $path = ring_path('levels');
    $keep = ring_prepare_shared($path, 1048576 + 192);
    $r = ombrix_run($code, [
        'sapi' => 'cgi',
        'ini' => $ini + ['extension' => 'pdo_sqlite', 'ombrix.output_mode' => 'both', 'ombrix.shm_path' => $path,
                         'ombrix.shm_size' => (string)(1048576 + 192)],
        'env' => ['HTTP_HOST' => 'levels.example', 'REQUEST_URI' => '/l?x=1', 'DOCUMENT_ROOT' => '/srv/levels'],
    ]);
    $jsonl = ombrix_one_line($r);
    $c = ring_collect($keep);
    unlink($keep);
    $ring = $c['lines'][0] ?? [];
    $ts_ok = abs(($ring['ts'] ?? 0) - $jsonl['ts']) <= 1;
    unset($ring['ts'], $jsonl['ts']);
    $listed = $jsonl['queries'] ?? [];
    $rows = count(array_filter($listed, fn($q) => isset($q['rows'])));
    echo "$name: level {$jsonl['level']}, {$jsonl['db_count']} statements, ", count($listed), " listed, $rows with rows\n";
    echo "  same as the trace line: ", var_export($ring === $jsonl, true), ", ts within a second: ", var_export($ts_ok, true), "\n";
    if ($name === 'normal') {
        $ms = array_column($listed, 'ms');
        $sorted = $ms;
        rsort($sorted);
        echo "  slowest first: ", var_export($ms === $sorted, true), "\n";
    }
    if ($ring !== $jsonl) {
        var_dump(array_diff_assoc(array_map('json_encode', $ring), array_map('json_encode', $jsonl)));
    }
}
?>
--EXPECT--
summary: level summary, 13 statements, 0 listed, 0 with rows
  same as the trace line: true, ts within a second: true
normal: level normal, 13 statements, 5 listed, 0 with rows
  same as the trace line: true, ts within a second: true
  slowest first: true
full: level full, 13 statements, 13 listed, 12 with rows
  same as the trace line: true, ts within a second: true
alert: level alert, 13 statements, 13 listed, 12 with rows
  same as the trace line: true, ts within a second: true
