--TEST--
HTTP capture: curl_multi transfers are recorded once, when curl_multi_info_read or curl_multi_remove_handle first notices them, or by the sweep at the request's end
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
echo omx_skip_unless(['curl']);
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$prelude = "<?php\n" . omx_http_prelude() . "\n" . <<<'PHP'
function run(CurlMultiHandle $mh): void {
    do {
        $status = curl_multi_exec($mh, $running);
        if ($running) {
            curl_multi_select($mh, 0.05);
        }
    } while ($running && $status === CURLM_OK);
}
function read_all(CurlMultiHandle $mh): int {
    $n = 0;
    while (curl_multi_info_read($mh)) {
        $n++;
    }
    return $n;
}
$mh = curl_multi_init();
PHP;

$base = omx_http_base();
/* name => [code, expected calls as [url, status], check on the calls] */
$cases = [
    'info_read then remove: once, timed up to info_read' => [<<<'PHP'
$h = handle(BASE . "/slow?ms=100");
curl_multi_add_handle($mh, $h);
run($mh);
read_all($mh);
usleep(300000);
curl_multi_remove_handle($mh, $h);
PHP, [["$base/slow?ms=100", 200]], fn($c) => $c[0]['ms'] >= 100 && $c[0]['ms'] < 300],
    'redirect completed by info_read: URL at completion' => [<<<'PHP'
$h = handle(BASE . "/redirect", [CURLOPT_FOLLOWLOCATION => true]);
curl_multi_add_handle($mh, $h);
run($mh);
read_all($mh);
curl_multi_remove_handle($mh, $h);
PHP, [["$base/ok", 200]], null],
    'redirect completed by remove: URL at add' => [<<<'PHP'
$h = handle(BASE . "/redirect", [CURLOPT_FOLLOWLOCATION => true]);
curl_multi_add_handle($mh, $h);
run($mh);
usleep(200000);
curl_multi_remove_handle($mh, $h);
PHP, [["$base/redirect", 200]], fn($c) => $c[0]['ms'] >= 200],
    'no URL at add or completion: "(curl_multi)"' => [<<<'PHP'
$h = curl_init();
curl_multi_add_handle($mh, $h);
run($mh);
read_all($mh);
curl_multi_remove_handle($mh, $h);
PHP, [["(curl_multi)", 0]], null],
    'a failed add is not tracked' => [<<<'PHP'
$h = handle(BASE . "/ok");
curl_multi_add_handle($mh, $h);
echo curl_multi_add_handle($mh, $h), "\n"; // already added
run($mh);
read_all($mh);
curl_multi_remove_handle($mh, $h);
PHP, [["$base/ok", 200]], null],
    'the 33rd transfer is not tracked; one completes and the next is' => [<<<'PHP'
$hs = [];
for ($i = 1; $i <= 33; $i++) {
    $hs[$i] = handle(BASE . "/ok?i=$i");
    curl_multi_add_handle($mh, $hs[$i]);
}
curl_multi_remove_handle($mh, $hs[1]);
$hs[34] = handle(BASE . "/ok?i=34");
curl_multi_add_handle($mh, $hs[34]);
run($mh);
echo read_all($mh), " messages\n";
foreach ($hs as $i => $h) {
    if ($i !== 1) {
        curl_multi_remove_handle($mh, $h);
    }
}
PHP, array_merge([["$base/ok?i=1", 0]], array_map(fn($i) => ["$base/ok?i=$i", 200], range(2, 32)), [["$base/ok?i=34", 200]]),
        null],
    'in flight at the end: recorded by the sweep' => [<<<'PHP'
$slow = handle(BASE . "/slow?ms=3000");
$nourl = curl_init();
curl_multi_add_handle($mh, $slow);
curl_multi_add_handle($mh, $nourl);
curl_multi_exec($mh, $running);
usleep(150000);
PHP, [["$base/slow?ms=3000", 0], ["(curl_multi:incomplete)", 0]], fn($c) => $c[0]['ms'] >= 150 && $c[0]['ms'] < 2000],
];

$n = 0;
foreach ($cases as $name => [$code, $want, $check]) {
    $app = omx_script('app/multi_' . (++$n) . '.php', $prelude . "\n" . $code . "\n");
    $r = omx_traced($app);
    $t = omx_one_trace($r);
    $calls = omx_http_calls($t);
    $got = array_map(fn($c) => [$c['url'], $c['status']], $calls);
    /* completion order of parallel transfers is theirs: compare as sets */
    $sorted = function (array $a) { sort($a); return $a; };
    $ok = $sorted($got) === $sorted($want) && ($t['http_count'] ?? 0) === count($want)
        && ($check === null || $check($calls)) && $r['code'] === 0;
    omx_check($ok, $name, ['calls' => $calls, 'out' => $r['out'], 'err' => $r['err']]);
}
?>
--EXPECT--
ok: info_read then remove: once, timed up to info_read
ok: redirect completed by info_read: URL at completion
ok: redirect completed by remove: URL at add
ok: no URL at add or completion: "(curl_multi)"
ok: a failed add is not tracked
ok: the 33rd transfer is not tracked; one completes and the next is
ok: in flight at the end: recorded by the sweep
