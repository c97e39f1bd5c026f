--TEST--
Redis capture: the fifteen hooked methods add to the Redis count and time, every other method does not; a process without the Redis class records none
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
echo omx_skip_unless_redis();
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$prelude = sprintf(<<<'PHP'
<?php
$r = new Redis();
$r->connect(%s);
$k = 'omx:' . getmypid() . ':';
PHP, var_export(omx_redis_socket(), true));
/* name => [code, calls counted] */
$cases = [
    'get three times and set once' => ['$r->set($k."a", 1); $r->get($k."a"); $r->get($k."a"); $r->get($k."none");', 4],
    'the fifteen methods' => [<<<'PHP'
$r->get($k."a"); $r->set($k."a", "1"); $r->del($k."a"); $r->mget([$k."a", $k."b"]);
$r->setex($k."b", 10, "x"); $r->exists($k."b"); $r->hget($k."h", "f"); $r->hset($k."h", "f", "v");
$r->hdel($k."h", "f"); $r->incr($k."n"); $r->lpush($k."l", "x"); $r->rpush($k."l", "y");
$r->expire($k."l", 10); $r->ttl($k."l"); $r->ping();
$r->del($k."b", $k."n", $k."l");
PHP, 16],
    'other methods' => [<<<'PHP'
$r->info(); $r->incrBy($k."n", 2); $r->hGetAll($k."h"); $r->keys($k."*"); $r->lLen($k."l");
$r->mset([$k."m" => 1]); $r->getSet($k."m", 2); $r->unlink($k."m"); $r->dbSize(); $r->echo("x");
PHP, 0],
    'a failing command is counted' => ['$r->set($k."s", "str"); try { $r->hget($k."s", "f"); } catch (RedisException $e) {} $r->lpush($k."s", "x"); $r->del($k."s");', 4],
];
$n = 0;
foreach ($cases as $name => [$code, $count]) {
    $app = omx_script('app/redis_' . (++$n) . '.php', "$prelude\n$code\necho 'done';\n");
    $r = omx_traced($app);
    $t = omx_one_trace($r);
    $ok = $r['out'] === 'done' && ($t['redis_count'] ?? 0) === $count
        && ($count === 0 ? !isset($t['redis_ms']) : $t['redis_ms'] > 0 && $t['redis_ms'] <= $t['duration_ms']);
    omx_check($ok, "$name: $count", ['trace' => $t, 'out' => $r['out'], 'err' => $r['err']]);
}

/* no Redis class in the process: the same workload fails to find the
 * class, and nothing is counted */
$app = omx_script('app/no_redis.php', "<?php\necho class_exists('Redis') ? 'redis' : 'none';\n");
$r = omx_traced($app, [], ['-n']);
$t = omx_one_trace($r);
omx_check($r['out'] === 'none' && !isset($t['redis_count']), 'a process without the Redis class', $t);
?>
--EXPECT--
ok: get three times and set once: 4
ok: the fifteen methods: 16
ok: other methods: 0
ok: a failing command is counted: 4
ok: a process without the Redis class
