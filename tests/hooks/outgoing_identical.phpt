--TEST--
Outgoing calls: curl, curl_multi, URL fetches, file operations and Redis give the same results, warnings and exceptions with and without the extension, traced or not
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['curl']) ?: omx_skip_unless_redis();
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$closed = 'http://127.0.0.1:' . omx_free_port() . '/';
$app = omx_script('app/outgoing.php', "<?php\n" . omx_http_prelude() . "\n" . sprintf(<<<'PHP'
function show($v) { echo var_export($v, true), "\n"; }
$dir = %s;
$closed = %s;
$sock = %s;
show(get(BASE . "/ok"));
$ch = handle(BASE . "/missing");
show(curl_exec($ch));
show([curl_getinfo($ch, CURLINFO_RESPONSE_CODE), curl_errno($ch), curl_getinfo($ch, CURLINFO_EFFECTIVE_URL) === BASE . "/missing"]);
$ch = handle($closed);
show(curl_exec($ch));
show([curl_errno($ch), curl_getinfo($ch, CURLINFO_RESPONSE_CODE)]);
/* an exception thrown by a curl callback comes out of curl_exec unchanged */
$ch = handle(BASE . "/ok", [CURLOPT_WRITEFUNCTION => function ($h, $data) { throw new DomainException("in callback: $data"); }]);
try {
    curl_exec($ch);
} catch (DomainException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
show(curl_errno($ch));
try {
    curl_exec(42);
} catch (TypeError $e) {
    echo $e->getMessage(), "\n";
}
$mh = curl_multi_init();
$a = handle(BASE . "/ok");
$b = handle(BASE . "/redirect", [CURLOPT_FOLLOWLOCATION => true]);
show([curl_multi_add_handle($mh, $a), curl_multi_add_handle($mh, $b), curl_multi_add_handle($mh, $b)]);
do {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 0.05);
} while ($running);
$msgs = [];
while ($m = curl_multi_info_read($mh, $left)) {
    $msgs[] = [$m['msg'], $m['result'], curl_multi_getcontent($m['handle'])];
}
sort($msgs);
show($msgs);
show([curl_multi_remove_handle($mh, $a), curl_multi_remove_handle($mh, $b), curl_multi_remove_handle($mh, $b)]);
try {
    curl_multi_remove_handle($mh, new stdClass());
} catch (TypeError $e) {
    echo $e->getMessage(), "\n";
}
show(file_get_contents(BASE . "/ok?n=3"));
show(file_get_contents(BASE . "/missing"));
show(file_put_contents("$dir/f.txt", "abc"));
show(file_get_contents("$dir/f.txt"));
show(file_get_contents("$dir/none.txt"));
try {
    file_get_contents("a\0b");
} catch (ValueError $e) {
    echo $e->getMessage(), "\n";
}
$r = new Redis();
$r->connect($sock);
$k = 'omx:same:' . getmypid();
show([$r->set($k, 5), $r->get($k), $r->incr($k), $r->ttl($k), $r->del($k), $r->get($k), $r->exists($k)]);
$dead = new Redis();
try {
    $dead->get($k);
} catch (RedisException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
file_get_contents(BASE . "/missing?uncaught");
curl_exec("uncaught");
echo "not reached\n";
PHP, var_export(omx_dir(), true), var_export($closed, true), var_export(omx_redis_socket(), true)));

$base = omx_php($app, [], false);
$runs = [
    'extension loaded, command line not traced' => omx_traced($app, ['ombrix.trace_cli' => '0']),
    'tracing disabled' => omx_traced($app, ['ombrix.enabled' => '0']),
    'extension inert' => omx_traced($app, ['ombrix.master_switch' => '0']),
    'traced' => omx_traced($app),
];
omx_check(strpos($base['out'], "DomainException: in callback: hello") !== false
    && strpos($base['err'], 'Warning: file_get_contents(') !== false
    && strpos($base['err'], 'Fatal error: Uncaught TypeError: curl_exec()') !== false, 'the workload warns, throws and ends with an uncaught exception', $base);
$diag = fn($s) => preg_replace('/^(\s+)\d+\.\d+\s+\d+(\s+\d+\. )/m', '$1<time> <memory>$2', $s);
foreach ($runs as $what => $r) {
    $same = $r['out'] === $base['out'] && $diag($r['err']) === $diag($base['err']) && $r['code'] === $base['code'];
    omx_check($same, "$what: same output, diagnostics and exit status", $same ? null : [$r['out'], $r['err'], $r['code']]);
    $want = $what === 'traced' ? 1 : 0;
    omx_check(count($r['traces']) === $want, "$what: $want trace(s) written", count($r['traces']));
}
$t = $runs['traced']['traces'][0] ?? [];
$b = omx_http_base();
$got = array_map(fn($c) => [$c['url'], $c['status']], omx_http_calls($t));
/* a call that left an exception pending gets no URL and no status: nothing
 * is asked of curl then */
$want = [["$b/ok", 200], ["$b/missing", 404], [$closed, 0], ['', 0], ['', 0]];
$multi = array_slice($got, 5, 2);
sort($multi);
omx_check(array_slice($got, 0, 5) === $want, 'curl_exec calls, the failing ones included', $got);
omx_check($multi === [["$b/ok", 200], ["$b/ok", 200]], 'both multi transfers, once each', $got);
omx_check(array_slice($got, 7) === [["$b/ok?n=3", 200], ["$b/missing", 0], ["$b/missing?uncaught", 0], ['', 0]], 'URL fetches and the uncaught call', $got);
omx_check(($t['file_count'] ?? 0) === 4 && ($t['redis_count'] ?? 0) === 8, 'file operations and Redis calls, the failing ones included', $t);
?>
--EXPECT--
ok: the workload warns, throws and ends with an uncaught exception
ok: extension loaded, command line not traced: same output, diagnostics and exit status
ok: extension loaded, command line not traced: 0 trace(s) written
ok: tracing disabled: same output, diagnostics and exit status
ok: tracing disabled: 0 trace(s) written
ok: extension inert: same output, diagnostics and exit status
ok: extension inert: 0 trace(s) written
ok: traced: same output, diagnostics and exit status
ok: traced: 1 trace(s) written
ok: curl_exec calls, the failing ones included
ok: both multi transfers, once each
ok: URL fetches and the uncaught call
ok: file operations and Redis calls, the failing ones included
