--TEST--
SQL capture: PDO::query, PDO::exec and PDOStatement::execute recorded with text, timing, rows and source
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/targets.php', "<?php\n" . OMX_SQLITE_PRELUDE . <<<'PHP'

$db = omx_db();
$db->query('SELECT 1');
echo $db->exec("INSERT INTO t (name) VALUES ('a'), ('b'), ('c')"), "\n";
echo $db->exec("UPDATE t SET name = 'z' WHERE id = 99"), "\n";
echo $db->exec("UPDATE t SET name = upper(name) WHERE id >= 2"), "\n";
$s = $db->prepare('SELECT name FROM t WHERE id = ?');
$s->execute([2]);
echo $s->fetchColumn(), "\n";
$s->execute([1]);
echo $s->fetchColumn(), "\n";
$q = $db->query('SELECT count(*) FROM t');
echo $q->fetchColumn(), "\n";
$q->execute();
/* a statement issued while another one runs (from a SQL function) */
$inner = new PDO('sqlite::memory:');
$db->sqliteCreateFunction('nested', fn() => $inner->query('SELECT 7')->fetchColumn(), 0);
echo $db->query('SELECT nested()')->fetchColumn(), "\n";
PHP);

$r = omx_traced($app);
echo $r['out'];
$t = omx_one_trace($r);

/* text, affected rows written as "rows" (null: no "rows" key) */
$expected = [
    ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)', null],
    ['SELECT 1', null],
    ["INSERT INTO t (name) VALUES ('a'), ('b'), ('c')", 3],
    ["UPDATE t SET name = 'z' WHERE id = 99", null],
    ["UPDATE t SET name = upper(name) WHERE id >= 2", 2],
    ['SELECT name FROM t WHERE id = ?', null],
    ['SELECT name FROM t WHERE id = ?', null],
    ['SELECT count(*) FROM t', null],
    /* a statement from PDO::query executed again keeps its text */
    ['SELECT count(*) FROM t', null],
    /* the inner statement completes first */
    ['SELECT 7', null],
    ['SELECT nested()', null],
];
$qs = omx_queries($t);
omx_check(omx_sql_list($t) === array_column($expected, 0), 'statement texts in order', omx_sql_list($t));
omx_check($t['db_count'] === count($expected), 'db_count', $t['db_count']);

$bad = ['source' => [], 'rows' => [], 'offset' => [], 'bt' => []];
$prev_t = 0.0;
$sum = 0.0;
foreach ($qs as $i => $q) {
    $rows = $expected[$i][1] ?? null;
    if ($q['src'] !== 1) $bad['source'][] = $i;
    if ($rows === null ? array_key_exists('rows', $q) : ($q['rows'] ?? null) !== $rows) $bad['rows'][] = $i;
    if (!($q['t'] >= $q['ms'] && $q['t'] >= $prev_t)) $bad['offset'][] = $i;
    /* a backtrace exactly for the statements of 50 ms or more (all of them
     * normally, but a slow machine may exceed it) */
    if (isset($q['bt']) !== ($q['ms'] >= 50.0)) $bad['bt'][] = $i;
    $prev_t = $q['t'];
    $sum += $q['ms'];
}
omx_check($bad['source'] === [], 'every statement has source 1 (PDO)', $bad['source']);
omx_check($bad['rows'] === [], 'affected rows only from PDO::exec, only when non-zero', $bad['rows']);
omx_check($bad['offset'] === [], 'each offset covers its duration and follows the previous one', $bad['offset']);
omx_check($bad['bt'] === [], 'a backtrace only for statements of 50 ms or more', $bad['bt']);
$n = count($qs);
omx_check($n >= 2 && $qs[$n - 1]['ms'] >= $qs[$n - 2]['ms'], 'the outer statement\'s time covers the inner one', array_slice($qs, -2));
omx_check(abs($t['db_ms'] - $sum) <= 0.001 * count($qs) + 1e-9, 'db_ms is the sum of the statement times', [$t['db_ms'], $sum]);
omx_check($t['db_ms'] <= $t['duration_ms'], 'statement time within the request time', [$t['db_ms'], $t['duration_ms']]);
?>
--EXPECT--
3
0
2
B
a
3
7
ok: statement texts in order
ok: db_count
ok: every statement has source 1 (PDO)
ok: affected rows only from PDO::exec, only when non-zero
ok: each offset covers its duration and follows the previous one
ok: a backtrace only for statements of 50 ms or more
ok: the outer statement's time covers the inner one
ok: db_ms is the sum of the statement times
ok: statement time within the request time
