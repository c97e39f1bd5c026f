--TEST--
SQL capture: calls without a string statement run normally and record nothing; mysqli_query needs two arguments
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite', 'mysqli']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/args.php', "<?php\n" . OMX_SQLITE_PRELUDE . <<<'PHP'

class Sql
{
    public function __toString(): string { return "INSERT INTO t (name) VALUES ('s')"; }
}

$db = omx_db();
$calls = [
    'query(int)' => fn() => $db->query(12345),
    'exec(Stringable)' => fn() => $db->exec(new Sql()),
    'query(Stringable)' => fn() => $db->query(new Sql()),
    'query()' => fn() => $db->query(),
    'exec()' => fn() => $db->exec(),
    'exec(null)' => fn() => $db->exec(null),
    'mysqli_query(x)' => fn() => mysqli_query('x'),
    'mysqli_query(null, 42)' => fn() => mysqli_query(null, 42),
    'mysqli_query(null, string)' => fn() => mysqli_query(null, 'SELECT 1'),
];
foreach ($calls as $name => $call) {
    try {
        $v = $call();
        echo $name, ' -> ', is_object($v) ? get_class($v) : var_export($v, true), "\n";
    } catch (Throwable $e) {
        echo $name, ' -> ', get_class($e), "\n";
    }
}
echo $db->query('SELECT count(*) FROM t')->fetchColumn(), "\n";
PHP);

$r = omx_traced($app);
echo $r['out'];
$t = omx_one_trace($r);
$got = array_map(fn($q) => [$q['sql'], $q['src']], omx_queries($t));
$expected = [
    ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)', 1],
    /* the connection argument is not looked at: a call that fails on it is
     * recorded like any failed statement */
    ['SELECT 1', 0],
    ['SELECT count(*) FROM t', 1],
];
omx_check($got === $expected, 'only string statements are recorded', $got);
omx_check($t['db_count'] === 3, 'and only they are counted', $t['db_count']);
?>
--EXPECT--
query(int) -> PDOException
exec(Stringable) -> 1
query(Stringable) -> PDOStatement
query() -> ArgumentCountError
exec() -> ArgumentCountError
exec(null) -> ValueError
mysqli_query(x) -> ArgumentCountError
mysqli_query(null, 42) -> TypeError
mysqli_query(null, string) -> TypeError
2
ok: only string statements are recorded
ok: and only they are counted
