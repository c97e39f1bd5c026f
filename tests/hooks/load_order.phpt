--TEST--
SQL capture: the hooks are installed whether PDO and mysqli are loaded before or after the extension, or not at all
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite', 'mysqli']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/order.php', <<<'PHP'
<?php
if (class_exists('PDO')) {
    $db = new PDO('sqlite::memory:');
    $db->query('SELECT 1');
    $db->exec('SELECT 2');
    $db->prepare('SELECT 3')->execute();
    if (PHP_VERSION_ID >= 80400) {
        /* a driver class (Pdo\Sqlite), registered before or after the
         * extension's start-up depending on the order */
        PDO::connect('sqlite::memory:')->query('SELECT 5');
    }
}
if (function_exists('mysqli_query')) {
    try {
        mysqli_query(null, 'SELECT 4');
    } catch (TypeError $e) {
    }
}
echo "ran\n";
PHP);

$own = ['-d', 'extension=' . omx_so()];
$pdo = ['-d', 'extension=pdo', '-d', 'extension=pdo_sqlite'];
$mysqli = ['-d', 'extension=mysqlnd', '-d', 'extension=mysqli'];
$pdo_stmts = [['SELECT 1', 1], ['SELECT 2', 1], ['SELECT 3', 1]];
if (PHP_VERSION_ID >= 80400) {
    $pdo_stmts[] = ['SELECT 5', 1];
}
$mysqli_stmts = [['SELECT 4', 0]];
$orders = [
    'extension loaded first' => [array_merge($own, $pdo, $mysqli), array_merge($pdo_stmts, $mysqli_stmts)],
    'extension loaded last' => [array_merge($pdo, $mysqli, $own), array_merge($pdo_stmts, $mysqli_stmts)],
    'extension between them' => [array_merge($mysqli, $own, $pdo), array_merge($pdo_stmts, $mysqli_stmts)],
    /* missing targets are skipped silently, the others are still hooked */
    'PDO only' => [array_merge($own, $pdo), $pdo_stmts],
    'mysqli only' => [array_merge($own, $mysqli), $mysqli_stmts],
    'neither' => [$own, []],
];
foreach ($orders as $what => [$args, $want]) {
    $trace = omx_dir() . '/order-' . md5($what) . '.jsonl';
    $r = omx_php($app, omx_trace_ini($trace), false, array_merge(['-n'], $args));
    $lines = is_file($trace) ? file($trace) : [];
    $t = $lines ? json_decode($lines[0], true) : [];
    $got = array_map(fn($q) => [$q['sql'], $q['src']], omx_queries($t));
    $ok = $r['out'] === "ran\n" && $r['err'] === '' && $r['code'] === 0 && count($lines) === 1 && $got === $want;
    omx_check($ok, $what, [$r['out'], $r['err'], $r['code'], $got]);
}
?>
--EXPECT--
ok: extension loaded first
ok: extension loaded last
ok: extension between them
ok: PDO only
ok: mysqli only
ok: neither
