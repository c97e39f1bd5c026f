--TEST--
SQL capture: PDOStatement::execute records the statement's queryString, "(prepared)" without one, and cuts long texts
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/prepared.php', "<?php\n" . OMX_SQLITE_PRELUDE . <<<'PHP'

class AppStatement extends PDOStatement
{
    protected function __construct() {}
}

$db = omx_db();
$s = $db->prepare('INSERT INTO t (name) VALUES (:name)');
foreach (['x', 'y'] as $n) {
    $s->execute([':name' => $n]);
}
$db->setAttribute(PDO::ATTR_STATEMENT_CLASS, ['AppStatement', []]);
$s = $db->prepare('SELECT count(*) FROM t WHERE name <> ?');
$s->execute(['x']);
echo get_class($s), ' ', $s->fetchColumn(), "\n";

/* statement objects that never got a text */
foreach ([new PDOStatement(), (new ReflectionClass('PDOStatement'))->newInstanceWithoutConstructor()] as $bare) {
    try {
        $bare->execute();
    } catch (Error $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}

$long = "SELECT '" . str_repeat('abcdefghij', 299) . "-'";
$s = $db->prepare($long);
$s->execute();
echo strlen($long), "\n";
$utf = "SELECT '" . str_repeat('a', 2038) . "\u{e9}\u{e9}'";
$db->prepare($utf)->execute();
PHP);

$r = omx_traced($app);
echo $r['out'];
/* The engine's own messages differ between PHP versions; the extension must
 * leave them exactly as they are without it. */
$base = omx_php($app, [], false);
omx_check($r['out'] === $base['out'] && $r['code'] === $base['code'], 'same output as without the extension', [$base['out'], $r['out']]);
$t = omx_one_trace($r);
$sqls = omx_sql_list($t);
$long = "SELECT '" . str_repeat('abcdefghij', 299) . "-'";
$expected = [
    'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)',
    'INSERT INTO t (name) VALUES (:name)',
    'INSERT INTO t (name) VALUES (:name)',
    'SELECT count(*) FROM t WHERE name <> ?',
    '(prepared)',
    '(prepared)',
    substr($long, 0, 2047),
    /* "é" at bytes 2046 and 2047 does not fit whole: the text stays UTF-8 */
    "SELECT '" . str_repeat('a', 2038),
];
omx_check($sqls === $expected, 'statement texts', $sqls);
omx_check(strlen($sqls[6] ?? '') === 2047, 'a 3,000-byte text keeps its first 2,047 bytes', strlen($sqls[6] ?? ''));
omx_check($t['db_count'] === 8, 'failed executions are counted too', $t['db_count']);
omx_check(array_unique(array_column(omx_queries($t), 'src')) === [1], 'all from PDO');
?>
--EXPECTF--
AppStatement 1
Error: %s object is uninitialized
Error: %s object is uninitialized
3000
ok: same output as without the extension
ok: statement texts
ok: a 3,000-byte text keeps its first 2,047 bytes
ok: failed executions are counted too
ok: all from PDO
