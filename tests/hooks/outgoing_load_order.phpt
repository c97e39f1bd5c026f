--TEST--
Outgoing calls: curl and Redis are hooked whether their extensions are loaded before or after this one, or not at all; a disabled curl_getinfo is never called
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['curl']) ?: omx_skip_unless_redis();
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/order.php', sprintf(<<<'PHP'
<?php
if (function_exists('curl_exec')) {
    $ch = curl_init(%s . '/ok');
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_exec($ch);
}
if (class_exists('Redis')) {
    $r = new Redis();
    $r->connect(%s);
    $r->ping();
    $r->ping();
}
file_get_contents(__FILE__);
echo "ran\n";
PHP, var_export(omx_http_base(), true), var_export(omx_redis_socket(), true)));

$own = ['-d', 'extension=' . omx_so()];
$curl = ['-d', 'extension=curl'];
$redis = ['-d', 'extension=igbinary', '-d', 'extension=redis'];
$http = [[omx_http_base() . '/ok', 200]];
/* name => [arguments, HTTP calls, Redis calls] */
$orders = [
    'extension loaded first' => [array_merge($own, $curl, $redis), $http, 2],
    'extension loaded last' => [array_merge($curl, $redis, $own), $http, 2],
    'extension between them' => [array_merge($redis, $own, $curl), $http, 2],
    'curl only' => [array_merge($own, $curl), $http, 0],
    'Redis only' => [array_merge($redis, $own), [], 2],
    'neither' => [$own, [], 0],
    /* nothing to ask the URL and status of: recorded without them */
    'curl_getinfo disabled' => [array_merge($own, $curl, ['-d', 'disable_functions=curl_getinfo']), [['', 0]], 0],
];
foreach ($orders as $what => [$args, $calls, $redis_count]) {
    $trace = omx_dir() . '/order-' . md5($what) . '.jsonl';
    $r = omx_php($app, omx_trace_ini($trace), false, array_merge(['-n'], $args));
    $lines = is_file($trace) ? file($trace) : [];
    $t = $lines ? json_decode($lines[0], true) : [];
    $got = array_map(fn($c) => [$c['url'], $c['status']], omx_http_calls($t));
    $ok = $r['out'] === "ran\n" && $r['err'] === '' && $r['code'] === 0 && count($lines) === 1
        && $got === $calls && ($t['redis_count'] ?? 0) === $redis_count && ($t['file_count'] ?? 0) === 1;
    omx_check($ok, $what, [$r['out'], $r['err'], $r['code'], $t]);
}
?>
--EXPECT--
ok: extension loaded first
ok: extension loaded last
ok: extension between them
ok: curl only
ok: Redis only
ok: neither
ok: curl_getinfo disabled
