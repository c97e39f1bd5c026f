--TEST--
SQL capture: results, warnings and exceptions are the same with and without the extension; failing statements are recorded
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite', 'mysqli']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/work.php', <<<'PHP'
<?php
function show($v) { echo var_export($v, true), "\n"; }
$db = new PDO('sqlite::memory:');
show($db->exec('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)'));
show($db->exec("INSERT INTO t (name) VALUES ('a'), ('b')"));
show($db->query('SELECT id, name FROM t ORDER BY id')->fetchAll(PDO::FETCH_NUM));
$s = $db->prepare('INSERT INTO t (name) VALUES (?)');
show($s->execute(['c']));
show($s->rowCount());
try {
    $db->query('SELECT * FROM missing');
} catch (PDOException $e) {
    echo get_class($e), ' ', $e->getCode(), ' ', $e->getMessage(), "\n";
}
try {
    $s->execute(['a']);
} catch (PDOException $e) {
    echo get_class($e), ' ', $e->getCode(), ' ', $e->getMessage(), "\n";
}
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_WARNING);
show($db->exec('INSERT INTO missing VALUES (1)'));
show($db->query('SELEC oops'));
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);
show($s->execute(['b']));
/* What a failed statement reports when executed again depends on the SQLite
 * library (its constraint error, or a misuse code); the runs below compare
 * it with the run without the extension. */
show($s->errorInfo());
try {
    mysqli_query(null, 'SELECT 1');
} catch (TypeError $e) {
    echo $e->getMessage(), "\n";
}
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$db->exec('DROP TABLE missing');
echo "not reached\n";
PHP);

$base = omx_php($app, [], false);
$runs = [
    'extension loaded, command line not traced' => omx_traced($app, ['ombrix.trace_cli' => '0']),
    'tracing disabled' => omx_traced($app, ['ombrix.enabled' => '0']),
    'extension inert' => omx_traced($app, ['ombrix.master_switch' => '0']),
    'traced' => omx_traced($app),
];
echo $base['out'];
echo "exit status ", $base['code'], "\n";
omx_check(strpos($base['err'], 'Warning: PDO::exec(): SQLSTATE[HY000]: General error: 1 no such table: missing') !== false
    && strpos($base['err'], 'Fatal error: Uncaught PDOException') !== false, 'the workload warns and ends with an uncaught exception', $base['err']);
/* Debuggers print time and memory columns in their call stacks; those are
 * measurements, not results. */
$diag = fn($s) => preg_replace('/^(\s+)\d+\.\d+\s+\d+(\s+\d+\. )/m', '$1<time> <memory>$2', $s);
foreach ($runs as $what => $r) {
    $same = $r['out'] === $base['out'] && $diag($r['err']) === $diag($base['err']) && $r['code'] === $base['code'];
    omx_check($same, "$what: same output, diagnostics and exit status", $same ? null : [$r['out'], $r['err'], $r['code']]);
    $want = $what === 'traced' ? 1 : 0;
    omx_check(count($r['traces']) === $want, "$what: $want trace(s) written", count($r['traces']));
}

$t = $runs['traced']['traces'][0] ?? [];
$got = array_map(fn($q) => [$q['sql'], $q['src'], $q['rows'] ?? 0], omx_queries($t));
$expected = [
    ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)', 1, 0],
    ["INSERT INTO t (name) VALUES ('a'), ('b')", 1, 2],
    ['SELECT id, name FROM t ORDER BY id', 1, 0],
    ['INSERT INTO t (name) VALUES (?)', 1, 0],
    ['SELECT * FROM missing', 1, 0],            /* threw */
    ['INSERT INTO t (name) VALUES (?)', 1, 0],  /* threw */
    ['INSERT INTO missing VALUES (1)', 1, 0],   /* false, with a warning */
    ['SELEC oops', 1, 0],                       /* false, with a warning */
    ['INSERT INTO t (name) VALUES (?)', 1, 0],  /* false, silently */
    ['SELECT 1', 0, 0],                         /* TypeError on the connection */
    ['DROP TABLE missing', 1, 0],               /* uncaught */
];
omx_check($got === $expected, 'failing statements are recorded like the others', $got);
?>
--EXPECTF--
0
2
array (
  0 => 
  array (
    0 => 1,
    1 => 'a',
  ),
  1 => 
  array (
    0 => 2,
    1 => 'b',
  ),
)
true
1
PDOException HY000 SQLSTATE[HY000]: General error: 1 no such table: missing
PDOException 23000 SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.name
false
false
false
array (
  0 => '%s',
  1 => %d,
  2 => '%s',
)
mysqli_query(): Argument #1 ($mysql) must be of type mysqli, null given
exit status 255
ok: the workload warns and ends with an uncaught exception
ok: extension loaded, command line not traced: same output, diagnostics and exit status
ok: extension loaded, command line not traced: 0 trace(s) written
ok: tracing disabled: same output, diagnostics and exit status
ok: tracing disabled: 0 trace(s) written
ok: extension inert: same output, diagnostics and exit status
ok: extension inert: 0 trace(s) written
ok: traced: same output, diagnostics and exit status
ok: traced: 1 trace(s) written
ok: failing statements are recorded like the others
