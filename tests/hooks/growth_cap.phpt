--TEST--
SQL capture: 150 statements are all counted and timed, the first 100 stored in order
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/many.php', <<<'PHP'
<?php
$db = new PDO('sqlite::memory:');
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$db->sqliteCreateFunction('sleep_ms', function ($ms) { usleep($ms * 1000); return 0; }, 1);
$sum = 0;
for ($i = 1; $i <= 100; $i++) {
    switch ($i % 3) {
        case 0: $sum += $db->query("SELECT $i")->fetchColumn(); break;
        case 1: $db->exec("SELECT $i"); $sum += $i; break;
        case 2: $s = $db->prepare("SELECT $i"); $s->execute(); $sum += $s->fetchColumn(); break;
    }
}
/* beyond the cap: 50 statements of at least 1 ms each */
for ($i = 101; $i <= 150; $i++) {
    $sum += $db->query("SELECT sleep_ms(1) + $i")->fetchColumn();
}
echo $sum, "\n";
PHP);

$r = omx_traced($app);
echo $r['out'];
$t = omx_one_trace($r);
$qs = omx_queries($t);
omx_check($t['db_count'] === 150, 'db_count counts every statement', $t['db_count']);
omx_check(count($qs) === 100, '100 statements stored', count($qs));
$want = array_map(fn($i) => "SELECT $i", range(1, 100));
$bad = array_keys(array_diff_assoc(omx_sql_list($t), $want));
omx_check($bad === [], 'stored in order across the growth steps 16, 32, 64, 100', $bad);
$stored_ms = array_sum(array_column($qs, 'ms'));
omx_check($t['db_ms'] + 0.001 * 100 >= $stored_ms, 'db_ms covers the stored statements', [$t['db_ms'], $stored_ms]);
omx_check($t['db_ms'] >= $stored_ms + 50 - 0.001 * 100, 'db_ms includes the 50 statements beyond the cap', [$t['db_ms'], $stored_ms]);
?>
--EXPECT--
11325
ok: db_count counts every statement
ok: 100 statements stored
ok: stored in order across the growth steps 16, 32, 64, 100
ok: db_ms covers the stored statements
ok: db_ms includes the 50 statements beyond the cap
