--TEST--
Ring output "shm" through php-cgi: one record per request, decoded by the collector, no trace file
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('shm');
$keep = ring_prepare_shared($path);
$trace = ombrix_tmp('.jsonl');
$r = ombrix_run('ombrix_mark("ready"); echo "body";', [
    'sapi' => 'cgi', 'trace' => $trace,
    'ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728'],
    'env' => ['HTTP_HOST' => 'ring.example', 'REQUEST_URI' => '/cart?item=3&qty=1', 'DOCUMENT_ROOT' => '/srv/ring'],
]);
echo "body: {$r['out']}\n";
var_dump(file_exists($trace));
echo "creator removed the ring: ", var_export(!file_exists($path), true), "\n";

$c = ring_collect($keep, ['--stats']);
echo "collector exit {$c['status']}, lines ", count($c['lines']), "\n";
$l = $c['lines'][0];
printf("id matches header: %s\n", var_export($l['id'] === ($r['headers']['x-ombrix-id'][0] ?? null), true));
printf("host=%s method=%s uri=%s uri_fp=%s status=%d docroot=%s level=%s php_ver=%s\n", $l['host'], $l['method'],
    $l['uri'], $l['uri_fp'], $l['status'], $l['docroot'], $l['level'], $l['php_ver'] === PHP_VERSION ? 'ok' : $l['php_ver']);
printf("marks=%s pid_is_child=%s\n", json_encode(array_column($l['marks'], 'n')), var_export($l['pid'] !== getmypid(), true));
echo preg_match('/"records":1,"drops":0/', $c['err']) ? "stats: 1 record, 0 drops\n" : $c['err'];
unlink($keep);
?>
--EXPECT--
body: body
bool(false)
creator removed the ring: true
collector exit 0, lines 1
id matches header: true
host=ring.example method=GET uri=/cart?item=3&qty=1 uri_fp=/cart?item=*&qty=* status=200 docroot=/srv/ring level=summary php_ver=ok
marks=["ready"] pid_is_child=true
stats: 1 record, 0 drops
