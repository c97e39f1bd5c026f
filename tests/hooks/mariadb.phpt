--TEST--
SQL capture on MariaDB: mysqli_query and PDO (pdo_mysql) statements, affected rows, slow statements, failures, N+1
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['mysqli', 'pdo_mysql'], true);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/maria.php', sprintf(<<<'PHP'
<?php
const SOCK = %s;
mysqli_report(MYSQLI_REPORT_OFF);
$c = mysqli_connect('localhost', %s, %s, %s, 0, SOCK);
$table = 'items_' . getmypid();
mysqli_query($c, "CREATE TEMPORARY TABLE $table (id INT PRIMARY KEY, name VARCHAR(20))");
echo var_export(mysqli_query($c, "INSERT INTO $table VALUES (1, 'a'), (2, 'b'), (3, 'c')"), true), "\n";
echo mysqli_affected_rows($c), "\n";
for ($i = 1; $i <= 6; $i++) {
    $row = mysqli_fetch_row(mysqli_query($c, "SELECT name FROM $table WHERE id = $i"));
    echo $row[0] ?? '-';
}
echo "\n";
echo var_export(mysqli_query($c, 'SELEC broken'), true), "\n";
echo mysqli_errno($c), "\n";
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
try {
    mysqli_query($c, 'SELECT * FROM no_such_table');
} catch (mysqli_sql_exception $e) {
    echo get_class($e), ' ', $e->getCode(), "\n";
}
mysqli_query($c, 'SELECT SLEEP(0.06)'); // @mysqli-slow

$pdo = new PDO('mysql:unix_socket=' . SOCK . ';dbname=' . %s, %s, %s,
    [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$pdo->exec("CREATE TEMPORARY TABLE p_$table (id INT PRIMARY KEY, n INT)");
echo $pdo->exec("INSERT INTO p_$table VALUES (1, 1), (2, 2), (3, 3)"), "\n";
echo $pdo->exec("UPDATE p_$table SET n = n + 1 WHERE id > 1"), "\n";
foreach ([true, false] as $emulate) {
    $pdo->setAttribute(PDO::ATTR_EMULATE_PREPARES, $emulate);
    $s = $pdo->prepare("SELECT n FROM p_$table WHERE id = ?");
    $s->execute([3]);
    echo $s->fetchColumn(), "\n";
}
$pdo->query('SELECT SLEEP(0.06)'); // @pdo-slow
try {
    $pdo->exec("INSERT INTO p_$table VALUES (1, 9)");
} catch (PDOException $e) {
    echo get_class($e), ' ', $e->getCode(), "\n";
}
PHP, var_export(omx_mysql_socket(), true), var_export(OMX_MYSQL_USER, true), var_export(OMX_MYSQL_PASSWORD, true),
    var_export(OMX_MYSQL_DB, true), var_export(OMX_MYSQL_DB, true), var_export(OMX_MYSQL_USER, true),
    var_export(OMX_MYSQL_PASSWORD, true)));

$r = omx_traced($app);
echo $r['out'];
$t = omx_one_trace($r);
$qs = omx_queries($t);
$table = null;
if (preg_match('/CREATE TEMPORARY TABLE (items_\d+)/', $qs[0]['sql'] ?? '', $m)) {
    $table = $m[1];
}
$want = array_merge(
    [["CREATE TEMPORARY TABLE $table (id INT PRIMARY KEY, name VARCHAR(20))", 0, 0],
     ["INSERT INTO $table VALUES (1, 'a'), (2, 'b'), (3, 'c')", 0, 0]],
    array_map(fn($i) => ["SELECT name FROM $table WHERE id = $i", 0, 0], range(1, 6)),
    [['SELEC broken', 0, 0],
     ['SELECT * FROM no_such_table', 0, 0],
     ['SELECT SLEEP(0.06)', 0, 0],
     ["CREATE TEMPORARY TABLE p_$table (id INT PRIMARY KEY, n INT)", 1, 0],
     ["INSERT INTO p_$table VALUES (1, 1), (2, 2), (3, 3)", 1, 3],
     ["UPDATE p_$table SET n = n + 1 WHERE id > 1", 1, 2],
     ["SELECT n FROM p_$table WHERE id = ?", 1, 0],
     ["SELECT n FROM p_$table WHERE id = ?", 1, 0],
     ['SELECT SLEEP(0.06)', 1, 0],
     ["INSERT INTO p_$table VALUES (1, 9)", 1, 0]]
);
$got = array_map(fn($q) => [$q['sql'], $q['src'], $q['rows'] ?? 0], $qs);
omx_check($table !== null && $got === $want, 'statements with source and affected rows', $got);
omx_check(($t['n1'] ?? 0) === 1, 'six lookups by id are flagged as N+1');

$main = 'app/maria.php';
$slow = array_values(array_filter($qs, fn($q) => isset($q['bt'])));
omx_check(count($slow) === 2
    && $slow[0]['sql'] === 'SELECT SLEEP(0.06)' && $slow[0]['src'] === 0 && $slow[0]['ms'] >= 50
    && $slow[0]['bt'] === [['f' => $main, 'l' => omx_line_of(omx_dir() . "/$main", '@mysqli-slow')]]
    && $slow[1]['sql'] === 'SELECT SLEEP(0.06)' && $slow[1]['src'] === 1 && $slow[1]['ms'] >= 50
    && $slow[1]['bt'] === [['f' => $main, 'l' => omx_line_of(omx_dir() . "/$main", '@pdo-slow')]],
    'only the two slow statements carry a backtrace, pointing at their call', $slow);
?>
--EXPECT--
true
3
abc---
false
1064
mysqli_sql_exception 1146
3
2
4
4
PDOException 23000
ok: statements with source and affected rows
ok: six lookups by id are flagged as N+1
ok: only the two slow statements carry a backtrace, pointing at their call
