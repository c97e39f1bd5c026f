--TEST--
SQL capture: the hooks are installed whether PDO and mysqli are loaded before or after the extension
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
$db = new PDO('sqlite::memory:');
$db->query('SELECT 1');
$db->exec('SELECT 2');
$db->prepare('SELECT 3')->execute();
try {
    mysqli_query(null, 'SELECT 4');
} catch (TypeError $e) {
}
echo "ran\n";
PHP);

$own = ['-d', 'extension=' . omx_so()];
$others = ['-d', 'extension=pdo', '-d', 'extension=pdo_sqlite', '-d', 'extension=mysqlnd', '-d', 'extension=mysqli'];
$orders = [
    'extension loaded first' => array_merge(['-n'], $own, $others),
    'extension loaded last' => array_merge(['-n'], $others, $own),
];
foreach ($orders as $what => $args) {
    $trace = omx_dir() . '/order-' . md5($what) . '.jsonl';
    $r = omx_php($app, omx_trace_ini($trace), false, $args);
    $lines = is_file($trace) ? file($trace) : [];
    $t = $lines ? json_decode($lines[0], true) : [];
    $got = array_map(fn($q) => [$q['sql'], $q['src']], omx_queries($t));
    $ok = $r['out'] === "ran\n" && $got === [['SELECT 1', 1], ['SELECT 2', 1], ['SELECT 3', 1], ['SELECT 4', 0]];
    omx_check($ok, $what, [$r['out'], $r['err'], $got]);
}
?>
--EXPECT--
ok: extension loaded first
ok: extension loaded last
