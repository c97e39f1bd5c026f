--TEST--
HTTP capture: curl_exec records the effective URL, the status and the duration of each kind of answer; slow calls carry a backtrace
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
echo omx_skip_unless(['curl']);
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$base = omx_http_base();
$closed = 'http://127.0.0.1:' . omx_free_port() . '/none';
$long = "$base/ok?pad=" . str_repeat('p', 2000);
/* name => [call, expected URL, expected status, backtrace expected] */
$cases = [
    '200' => ['get(BASE . "/ok")', "$base/ok", 200, false],
    '404' => ['get(BASE . "/missing")', "$base/missing", 404, false],
    'redirect followed: URL after it' => ['get(BASE . "/redirect", [CURLOPT_FOLLOWLOCATION => true])', "$base/ok", 200, false],
    'redirect not followed' => ['get(BASE . "/redirect")', "$base/redirect", 302, false],
    'closed port: no response' => ['get(' . var_export($closed, true) . ')', $closed, 0, false],
    '2,000-byte URL: first 1,023 bytes' => ['get(' . var_export($long, true) . ')', substr($long, 0, 1023), 200, false],
    '499 ms: no backtrace' => ['get(BASE . "/slow?ms=300")', "$base/slow?ms=300", 200, false],
    '500 ms and more: backtrace' => ['slow_call()', "$base/slow?ms=550", 200, true],
    'no argument: "(unknown)"' => ['(function () { try { return curl_exec(); } catch (ArgumentCountError $e) { return get_class($e); } })()', '(unknown)', 0, false],
    'not a handle: nothing asked' => ['(function () { try { return curl_exec("x"); } catch (TypeError $e) { return get_class($e); } })()', '', 0, false],
];
$code = "<?php\n" . omx_http_prelude() . "\n" . <<<'PHP'
function slow_call() {
    return get(BASE . "/slow?ms=550"); // slow call site
}
$results = [];
PHP;
foreach ($cases as $name => [$call]) {
    $code .= "\n\$results[] = $call;";
}
$code .= "\necho json_encode(\$results), \"\\n\";\n";
$app = omx_script('app/curl_exec.php', $code);
$r = omx_traced($app);
$t = omx_one_trace($r);
$calls = omx_http_calls($t);
$results = json_decode($r['out'], true);
omx_check(count($calls) === count($cases) && $t['http_count'] === count($cases), 'every call counted and stored',
    ['count' => $t['http_count'] ?? null, 'stored' => count($calls), 'err' => $r['err']]);

$i = 0;
$sum = 0.0;
$prev_t = 0.0;
foreach ($cases as $name => [, $url, $status, $bt]) {
    $c = $calls[$i] ?? [];
    $ok = ($c['url'] ?? null) === $url && ($c['status'] ?? null) === $status
        && isset($c['bt']) === $bt && $c['t'] >= $c['ms'] && $c['t'] >= $prev_t;
    if ($bt) {
        /* innermost first: curl_exec inside get(), then get()'s caller */
        $ok = $ok && $c['ms'] >= 500
            && array_slice($c['bt'], 0, 2) === [['f' => 'app/curl_exec.php', 'l' => omx_line_of($app, 'return curl_exec(handle')],
                                                ['f' => 'app/curl_exec.php', 'l' => omx_line_of($app, 'slow call site')]];
    }
    omx_check($ok, $name, $c);
    $sum += $c['ms'] ?? 0;
    $prev_t = $c['t'] ?? 0;
    $i++;
}
omx_check(abs($t['http_ms'] - $sum) < 0.01 * count($cases), 'http_ms is the sum of the calls', [$t['http_ms'], $sum]);
omx_check($results[0] === 'hello' && $results[1] === 'missing' && $results[2] === 'hello' && $results[4] === false
    && $results[8] === 'ArgumentCountError' && $results[9] === 'TypeError', 'return values and exceptions unchanged', $results);
omx_check(!isset($t['file_count']), 'no file operation counted', $t);
?>
--EXPECT--
ok: every call counted and stored
ok: 200
ok: 404
ok: redirect followed: URL after it
ok: redirect not followed
ok: closed port: no response
ok: 2,000-byte URL: first 1,023 bytes
ok: 499 ms: no backtrace
ok: 500 ms and more: backtrace
ok: no argument: "(unknown)"
ok: not a handle: nothing asked
ok: http_ms is the sum of the calls
ok: return values and exceptions unchanged
ok: no file operation counted
