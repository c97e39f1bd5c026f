--TEST--
HTTP, file and Redis capture: in output mode "both" the collector's line for the ring record equals the trace file line at every level
--SKIPIF--
<?php
require_once __DIR__ . '/../../engine/ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/../hooks.inc';
require __DIR__ . '/../../engine/ring/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
echo omx_skip_unless(['curl']) ?: omx_skip_unless_redis();
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';
require __DIR__ . '/../../engine/ring/ring.inc';

$code = omx_http_prelude() . "\n" . sprintf(<<<'PHP'
get(BASE . "/ok");
get(BASE . "/missing");
get(BASE . "/ok?" . str_repeat("q", 1500));
file_get_contents(BASE . "/redirect");
$mh = curl_multi_init();
curl_multi_add_handle($mh, handle(BASE . "/ok?multi"));
do { curl_multi_exec($mh, $running); curl_multi_select($mh, 0.05); } while ($running);
while (curl_multi_info_read($mh));
curl_multi_add_handle($mh, handle(BASE . "/slow?ms=2000")); // still in flight at the end
curl_multi_exec($mh, $running);
file_put_contents(__FILE__ . ".out", "x");
file_get_contents(__FILE__);
unlink(__FILE__ . ".out");
$r = new Redis();
$r->connect(%s);
$r->ping();
$r->get("omx:none");
PHP, var_export(omx_redis_socket(), true));
$levels = [
    'full' => ['ombrix.mode' => 'all'],
    'normal' => ['ombrix.mode' => 'manual', 'ombrix.manual_sample_rate' => '100'],
    'summary' => ['ombrix.mode' => 'smart', 'ombrix.threshold_normal_ms' => '60000', 'ombrix.threshold_full_ms' => '60001', 'ombrix.threshold_alert_ms' => '60002'],
];
foreach ($levels as $level => $ini) {
    $path = ring_path('outgoing');
    $keep = ring_prepare_shared($path, 262336);
    $r = ombrix_run($code, [
        'sapi' => 'cgi',
        'ini' => $ini + ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '262336',
                         'display_errors' => '0', 'ombrix.profile_mode' => 'off'],
        'env' => ['HTTP_HOST' => 'out.example', 'REQUEST_URI' => '/calls', 'DOCUMENT_ROOT' => '/srv/out'],
    ]);
    $jsonl = ombrix_one_line($r);
    $c = ring_collect($keep);
    unlink($keep);
    $ring = $c['lines'][0] ?? [];
    unset($ring['ts'], $jsonl['ts']);
    $same = $ring === $jsonl && array_keys($ring) === array_keys($jsonl);
    $calls = $jsonl['http_calls'] ?? [];
    $shape = $jsonl['level'] === $level && $jsonl['http_count'] === 6 && $jsonl['file_count'] === 2
        && $jsonl['redis_count'] === 2 && count($calls) === ($level === 'summary' ? 0 : 6);
    omx_check($same && $shape, "$level: equal lines with 6 HTTP calls, 2 file operations, 2 Redis calls",
        $same ? $jsonl : array_diff_assoc(array_map('json_encode', $ring), array_map('json_encode', $jsonl)));
    if ($calls) {
        $urls = array_map(fn($h) => [strlen($h['url']), $h['status']], $calls);
        omx_check($urls[2] === [1023, 200] && $calls[5]['url'] === omx_http_base() . '/slow?ms=2000' && $calls[5]['status'] === 0,
            "$level: the long URL cut, the transfer in flight recorded with status 0", $urls);
    }
}
?>
--EXPECT--
ok: full: equal lines with 6 HTTP calls, 2 file operations, 2 Redis calls
ok: full: the long URL cut, the transfer in flight recorded with status 0
ok: normal: equal lines with 6 HTTP calls, 2 file operations, 2 Redis calls
ok: normal: the long URL cut, the transfer in flight recorded with status 0
ok: summary: equal lines with 6 HTTP calls, 2 file operations, 2 Redis calls
