--TEST--
SQL capture: near the request's memory limit statements are counted but no longer stored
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
 * the 16th (when the array would grow); 20 statements in all. */
$app = omx_script('app/mem.php', <<<'PHP'
<?php
[, $before, $after] = $argv + [null, 0, 0];
$pad = str_repeat('x', (int) $before << 20);
$db = new PDO('sqlite::memory:');
for ($i = 1; $i <= 20; $i++) {
    $db->query("SELECT $i");
    if ($i === 16) {
        $pad2 = str_repeat('y', (int) $after << 20);
    }
}
echo "finished\n";
PHP);

$cases = [
    /* limit, MiB before, MiB after, statements stored */
    ['-1', 29, 0, 20],
    ['64M', 29, 0, 20],
    ['32M', 29, 0, 0],
    ['32M', 0, 29, 16],
];
foreach ($cases as [$limit, $before, $after, $stored]) {
    $script = $app;
    $trace = omx_dir() . "/mem-$limit-$before-$after.jsonl";
    $r = omx_php($script, ['memory_limit' => $limit] + omx_trace_ini($trace), true, [], [$before, $after]);
    $t = is_file($trace) ? json_decode(file($trace)[0], true) : [];
    $ok = $r['out'] === "finished\n" && ($t['db_count'] ?? null) === 20 && count(omx_queries($t)) === $stored
        && omx_sql_list($t) === array_map(fn($i) => "SELECT $i", $stored ? range(1, $stored) : []);
    omx_check($ok, "memory_limit $limit, {$before} MiB before and {$after} MiB after the 16th statement: $stored stored",
        [$r['out'], $r['err'], $t['db_count'] ?? null, count(omx_queries($t))]);
}
?>
--EXPECT--
ok: memory_limit -1, 29 MiB before and 0 MiB after the 16th statement: 20 stored
ok: memory_limit 64M, 29 MiB before and 0 MiB after the 16th statement: 20 stored
ok: memory_limit 32M, 29 MiB before and 0 MiB after the 16th statement: 0 stored
ok: memory_limit 32M, 0 MiB before and 29 MiB after the 16th statement: 16 stored
