--TEST--
SQL capture: the stored statements take nothing from the request's memory: near its memory_limit every statement is stored and the application has the same room as without the extension
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
if (($skip = omx_skip_unless(['pdo_sqlite'])) !== '') {
    die($skip);
}
if (getenv('USE_ZEND_ALLOC') === '0') {
    die('skip the memory limit is not enforced without the engine allocator');
}
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

/* pad_before MiB are taken before the first statement, pad_after MiB after
 * the 16th (when the list opens its second block); 20 statements in all.
 * With fill set, the script then takes 64 KiB pieces until the limit ends
 * it, and says at shut-down how many it got. */
$app = omx_script('app/mem.php', <<<'PHP'
<?php
[, $before, $after, $fill] = $argv + [null, 0, 0, 0];
$pad = str_repeat('x', (int) $before << 20);
$db = new PDO('sqlite::memory:');
for ($i = 1; $i <= 20; $i++) {
    $db->query("SELECT $i, '" . str_repeat('s', 1900) . "'");
    if ($i === 16) {
        $pad2 = str_repeat('y', (int) $after << 20);
    }
}
echo "finished\n";
if ($fill) {
    $pieces = [];
    register_shutdown_function(function () use (&$pieces) { echo count($pieces), " pieces\n"; });
    for (;;) {
        $pieces[] = str_repeat('z', 65536);
    }
}
PHP);

$cases = [
    /* limit, MiB before, MiB after, fill up to the limit */
    ['-1', 29, 0, 0],
    ['64M', 29, 0, 0],
    ['32M', 29, 0, 0],
    ['32M', 0, 29, 0],
    ['32M', 0, 0, 1],
    ['8M', 0, 0, 1],
];
foreach ($cases as [$limit, $before, $after, $fill]) {
    $args = [$before, $after, $fill];
    $trace = omx_dir() . "/mem-$limit-$before-$after-$fill.jsonl";
    $ini = ['memory_limit' => $limit, 'display_errors' => '0'];
    $plain = omx_php($app, $ini, false, [], $args);
    /* Without the profiler's observer: with any observer registered the
     * engine gives every request a run-time cache for all internal
     * functions, which is not what is measured here. */
    $r = omx_php($app, $ini + ['ombrix.profile_functions' => '0'] + omx_trace_ini($trace), true, [], $args);
    $t = is_file($trace) ? json_decode(file($trace)[0], true) : [];
    $sql = array_map(fn($q) => substr($q, 0, 10), omx_sql_list($t));
    $want = array_map(fn($i) => substr("SELECT $i, '", 0, 10), range(1, 20));
    $ok = $r['out'] === $plain['out'] && str_starts_with($r['out'], "finished\n") && $r['code'] === $plain['code']
        && ($t['db_count'] ?? null) === 20 && $sql === $want;
    if ($fill) {
        $errors = array_column($t['errors'] ?? [], 'msg', 'type');
        /* (xdebug's develop mode takes the engine's error callback over: no
         * errors reach the trace) */
        $ok = $ok && preg_match('/^finished\n\d+ pieces\n$/', $r['out'])
            && (str_starts_with($errors['E_ERROR'] ?? '', 'Allowed memory size')
                || getenv('OMBRIX_TEST_EXPECT') === 'xdebug');
    }
    $what = $fill ? "memory_limit $limit filled to the end: as many pieces as without the extension, all 20 statements stored"
                  : "memory_limit $limit, {$before} MiB before and {$after} MiB after the 16th statement: all 20 stored";
    omx_check($ok, $what, [$plain['out'], $r['out'], $r['err'], $t['db_count'] ?? null, $sql, $t['errors'] ?? null]);
}
?>
--EXPECT--
ok: memory_limit -1, 29 MiB before and 0 MiB after the 16th statement: all 20 stored
ok: memory_limit 64M, 29 MiB before and 0 MiB after the 16th statement: all 20 stored
ok: memory_limit 32M, 29 MiB before and 0 MiB after the 16th statement: all 20 stored
ok: memory_limit 32M, 0 MiB before and 29 MiB after the 16th statement: all 20 stored
ok: memory_limit 32M filled to the end: as many pieces as without the extension, all 20 statements stored
ok: memory_limit 8M filled to the end: as many pieces as without the extension, all 20 statements stored
