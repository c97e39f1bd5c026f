--TEST--
HTTP capture: 51 calls (curl_exec and URL fetches) are all counted and timed, the first 50 stored in order
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
echo omx_skip_unless(['curl']);
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$app = omx_script('app/many.php', "<?php\n" . omx_http_prelude() . "\n" . <<<'PHP'
for ($i = 1; $i <= 51; $i++) {
    /* odd calls through curl, even ones as URL fetches; the 51st is a fetch
     * of a missing page (false, status 0) */
    if ($i === 51) {
        @file_get_contents(BASE . "/missing?i=$i");
    } elseif ($i % 2) {
        get(BASE . "/ok?i=$i");
    } else {
        file_get_contents(BASE . "/ok?i=$i");
    }
}
PHP);
$t = omx_one_trace(omx_traced($app));
$calls = omx_http_calls($t);
omx_check($t['http_count'] === 51 && count($calls) === 50, '51 counted, 50 stored', [$t['http_count'], count($calls)]);
$urls = array_column($calls, 'url');
$want = [];
for ($i = 1; $i <= 50; $i++) {
    $want[] = omx_http_base() . "/ok?i=$i";
}
omx_check($urls === $want, 'stored in order across the growth points 8, 16, 32', $urls);
omx_check(array_unique(array_column($calls, 'status')) === [200], 'every stored call has status 200');
$sum = array_sum(array_column($calls, 'ms'));
omx_check($t['http_ms'] > $sum && $t['http_ms'] - $sum < 100, 'http_ms includes the call not stored', [$t['http_ms'], $sum]);
omx_check(!isset($t['file_count']), 'URL fetches are no file operations');
?>
--EXPECT--
ok: 51 counted, 50 stored
ok: stored in order across the growth points 8, 16, 32
ok: every stored call has status 200
ok: http_ms includes the call not stored
ok: URL fetches are no file operations
