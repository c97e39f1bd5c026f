--TEST--
SQL capture: exit() and a max_execution_time timeout inside a hooked call end the request cleanly and the trace is written
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$prelude = "<?php\n" . OMX_SQLITE_PRELUDE . <<<'PHP'

$db = omx_db();
$db->sqliteCreateFunction('bye', function () { echo "bye\n"; exit(3); }, 0);
$db->sqliteCreateFunction('spin', function () { for ($i = 0; ; $i++) { $i ^= 1; } }, 0);
$db->query('SELECT 1');
PHP;

$cases = [
    'exit() inside PDO::query' => ["\$db->query('SELECT bye()');", [], 3, 'SELECT bye()'],
    'exit() inside PDOStatement::execute' => ["\$s = \$db->prepare('SELECT bye() AS x'); \$s->execute();", [], 3, 'SELECT bye() AS x'],
    'exit() inside PDO::exec' => ["\$db->exec('SELECT bye()');", [], 3, 'SELECT bye()'],
    /* the timeout ends the call by a fatal error: the statement is never
     * recorded, the request still finishes */
    'timeout inside PDO::query' => ["\$db->query('SELECT spin()');", ['max_execution_time' => '1'], 255, null],
];
$n = 0;
foreach ($cases as $what => [$code, $ini, $status, $last]) {
    $app = omx_script('app/end_' . (++$n) . '.php', $prelude . "\n" . $code . "\necho \"not reached\\n\";\n");
    $r = omx_traced($app, $ini);
    $t = $r['traces'][0] ?? null;
    $sqls = $t ? omx_sql_list($t) : [];
    $want = ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)', 'SELECT 1'];
    if ($last !== null) {
        $want[] = $last;
    }
    $ok = $r['code'] === $status && count($r['traces']) === 1 && $sqls === $want
        && strpos($r['out'], 'not reached') === false;
    if ($last === null) {
        $ok = $ok && strpos($r['err'], 'Maximum execution time of 1 second exceeded') !== false;
    } else {
        $ok = $ok && $r['out'] === "bye\n";
    }
    omx_check($ok, $what, ['code' => $r['code'], 'out' => $r['out'], 'err' => $r['err'], 'sql' => $sqls]);
}
?>
--EXPECT--
ok: exit() inside PDO::query
ok: exit() inside PDOStatement::execute
ok: exit() inside PDO::exec
ok: timeout inside PDO::query
