--TEST--
HTTP capture: exit() inside a curl callback and a max_execution_time timeout during a slow transfer end the request cleanly and the trace is written
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
echo omx_skip_unless(['curl']);
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$prelude = "<?php\n" . omx_http_prelude() . "\nget(BASE . '/ok?first');\n";
/* busy for 400 ms of CPU time at each progress report (about one a
 * second while the peer is silent): CPU time is what the timeout counts,
 * so on a busy machine the spin takes longer, not the test's budget; the
 * peer stays silent far longer than the 3 reports the timeout needs */
$spin = 'function ($h, $dt, $dn, $ut, $un) { $cpu = function () { $u = getrusage(); return $u["ru_utime.tv_sec"] + $u["ru_stime.tv_sec"] + ($u["ru_utime.tv_usec"] + $u["ru_stime.tv_usec"]) / 1e6; }; $end = $cpu() + 0.4; while ($cpu() < $end); return 0; }';
/* name => [code, settings, exit status, recorded calls after the first] */
$cases = [
    'exit() in CURLOPT_WRITEFUNCTION of curl_exec' => [
        'get(BASE . "/ok", [CURLOPT_WRITEFUNCTION => function ($h, $d) { echo "bye\n"; exit(3); }]);',
        [], 3, [['', 0]]],
    'exit() in CURLOPT_WRITEFUNCTION of a curl_multi transfer' => [
        '$mh = curl_multi_init(); curl_multi_add_handle($mh, handle(BASE . "/ok?multi", [CURLOPT_WRITEFUNCTION => function ($h, $d) { echo "bye\n"; exit(3); }]));'
        . ' do { curl_multi_exec($mh, $run); curl_multi_select($mh, 0.05); } while ($run);',
        [], 3, [[omx_http_base() . '/ok?multi', 0]]],
    /* the timeout strikes in the progress callback, which runs PHP code
     * while the transfer waits: the call is never recorded, the request
     * still finishes */
    'timeout during a slow curl_exec' => [
        'get(BASE . "/slow?ms=30000", [CURLOPT_NOPROGRESS => false, CURLOPT_XFERINFOFUNCTION => ' . $spin . ']);',
        ['max_execution_time' => '1'], 255, []],
];
$n = 0;
foreach ($cases as $what => [$code, $ini, $status, $calls]) {
    $app = omx_script('app/end_' . (++$n) . '.php', $prelude . $code . "\necho \"not reached\\n\";\n");
    $r = omx_traced($app, $ini);
    $t = $r['traces'][0] ?? null;
    $got = $t ? array_map(fn($c) => [$c['url'], $c['status']], omx_http_calls($t)) : [];
    $ok = $r['code'] === $status && count($r['traces']) === 1
        && $got === array_merge([[omx_http_base() . '/ok?first', 200]], $calls)
        && strpos($r['out'], 'not reached') === false;
    if ($status === 255) {
        $ok = $ok && strpos($r['err'], 'Maximum execution time of 1 second exceeded') !== false;
    } else {
        $ok = $ok && $r['out'] === "bye\n";
    }
    omx_check($ok, $what, ['code' => $r['code'], 'out' => $r['out'], 'err' => $r['err'], 'calls' => $got]);
}
?>
--EXPECT--
ok: exit() in CURLOPT_WRITEFUNCTION of curl_exec
ok: exit() in CURLOPT_WRITEFUNCTION of a curl_multi transfer
ok: timeout during a slow curl_exec
