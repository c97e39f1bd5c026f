--TEST--
A request whose ring record would exceed 256 KiB is published with its statement and HTTP lists shortened; the trace line stays complete
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
if (!extension_loaded('pdo_sqlite') || !extension_loaded('curl')) die('skip pdo_sqlite and curl needed');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('large-cut');
$keep = ring_prepare_shared($path, 1048576 + 192);
// 100 statements of 2047 bytes and more, 50 URLs of 1023 and more (to a
// closed port: each call fails at once, and is still recorded), 20 errors
// of 255 bytes and 50 marks of 63: about 270 KB of record.
$code = '$db = new PDO("sqlite::memory:");
for ($i = 0; $i < 100; $i++) { $db->query("SELECT " . $i . " AS n, \'" . str_repeat("x", 2100) . "\' AS pad"); }
for ($i = 0; $i < 50; $i++) {
    $h = curl_init("http://127.0.0.1:1/" . $i . "/" . str_repeat("u", 1100));
    curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
    curl_exec($h);
}
for ($i = 0; $i < 20; $i++) { trigger_error(sprintf("%02d", $i) . str_repeat("e", 300), E_USER_NOTICE); }
for ($i = 0; $i < 50; $i++) { ombrix_mark(sprintf("%02d", $i) . str_repeat("m", 70)); }';
$r = ombrix_run($code, ['ini' => ['ombrix.mode' => 'all', 'ombrix.output_mode' => 'both', 'display_errors' => '0',
                                  'ombrix.shm_path' => $path, 'ombrix.shm_size' => (string)(1048576 + 192)]]);
$jsonl = ombrix_one_line($r);
$c = ring_collect($keep, ['--stats']);
unlink($keep);
echo "trace line: db_count {$jsonl['db_count']}, queries ", count($jsonl['queries']), ", http_count {$jsonl['http_count']}, ",
     "http_calls ", count($jsonl['http_calls']), ", errors ", count($jsonl['errors']), ", marks ", count($jsonl['marks']), "\n";
echo "ring lines: ", count($c['lines']), "\n";
echo preg_match('/"drops":0\b/', $c['err']) ? "no drops\n" : $c['err'];
$ring = $c['lines'][0] ?? [];
$listed = count($ring['queries'] ?? []);
echo "statements listed in the ring: fewer than 100 and more than 50: ", var_export($listed < 100 && $listed > 50, true), "\n";
echo "the first ones, as in the trace line: ",
     var_export(($ring['queries'] ?? null) === array_slice($jsonl['queries'], 0, $listed), true), "\n";
echo "HTTP calls listed in the ring: ", count($ring['http_calls'] ?? []), "\n";
// Everything else, counts and totals included, is the trace line's.
unset($ring['ts'], $jsonl['ts'], $ring['queries'], $jsonl['queries']);
echo "the rest equals the trace line: ", var_export($ring === $jsonl, true), "\n";
if ($ring !== $jsonl) {
    var_dump(array_diff_assoc(array_map('json_encode', $ring), array_map('json_encode', $jsonl)));
}
?>
--EXPECT--
trace line: db_count 100, queries 100, http_count 50, http_calls 50, errors 20, marks 50
ring lines: 1
no drops
statements listed in the ring: fewer than 100 and more than 50: true
the first ones, as in the trace line: true
HTTP calls listed in the ring: 50
the rest equals the trace line: true
