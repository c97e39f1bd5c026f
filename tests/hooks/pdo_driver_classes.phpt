--TEST--
SQL capture: the PDO driver classes (Pdo\Sqlite, Pdo\Mysql) and a script's class derived from one are captured like PDO
--SKIPIF--
<?php
if (PHP_VERSION_ID < 80400) die('skip the PDO driver classes came with PHP 8.4');
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite', 'pdo_mysql'], true);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/drivers.php', sprintf(<<<'PHP'
<?php
const MYSQL = ['mysql:unix_socket=' . %s . ';dbname=' . %s, %s, %s];

class AppSqlite extends Pdo\Sqlite
{
}

$cases = [
    'PDO::connect, SQLite' => fn() => PDO::connect('sqlite::memory:'),
    'new Pdo\Sqlite' => fn() => new Pdo\Sqlite('sqlite::memory:'),
    'a class of the script derived from Pdo\Sqlite' => fn() => new AppSqlite('sqlite::memory:'),
    'PDO::connect, MariaDB' => fn() => PDO::connect(...MYSQL),
    'new Pdo\Mysql' => fn() => new Pdo\Mysql(...MYSQL),
];
foreach ($cases as $label => $make) {
    $db = $make();
    $db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
    $t = 't_' . substr(md5($label), 0, 8);
    $db->exec("CREATE TEMPORARY TABLE $t (id INT)");
    $rows = $db->exec("INSERT INTO $t VALUES (1), (2)");
    $count = $db->query("SELECT count(*) FROM $t")->fetchColumn();
    $s = $db->prepare("SELECT id FROM $t WHERE id = ?");
    $s->execute([2]);
    echo $label, ': ', get_class($db), ' ', $rows, ' ', $count, ' ', $s->fetchColumn(), "\n";
}
PHP, var_export(omx_mysql_socket(), true), var_export(OMX_MYSQL_DB, true),
    var_export(OMX_MYSQL_USER, true), var_export(OMX_MYSQL_PASSWORD, true)));

$r = omx_traced($app);
echo $r['out'];
$base = omx_php($app, [], false);
omx_check($r['out'] === $base['out'] && $r['err'] === $base['err'] && $r['code'] === $base['code'],
    'same output as without the extension', [$base, $r['out'], $r['err']]);

$t = omx_one_trace($r);
$want = [];
foreach (['PDO::connect, SQLite', 'new Pdo\Sqlite', 'a class of the script derived from Pdo\Sqlite',
          'PDO::connect, MariaDB', 'new Pdo\Mysql'] as $label) {
    $tab = 't_' . substr(md5($label), 0, 8);
    array_push($want,
        ["CREATE TEMPORARY TABLE $tab (id INT)", 1, 0],
        ["INSERT INTO $tab VALUES (1), (2)", 1, 2],
        ["SELECT count(*) FROM $tab", 1, 0],
        ["SELECT id FROM $tab WHERE id = ?", 1, 0]);
}
$got = array_map(fn($q) => [$q['sql'], $q['src'], $q['rows'] ?? 0], omx_queries($t));
omx_check($got === $want, 'every statement of every driver class recorded, with its affected rows', $got);
?>
--EXPECT--
PDO::connect, SQLite: Pdo\Sqlite 2 2 2
new Pdo\Sqlite: Pdo\Sqlite 2 2 2
a class of the script derived from Pdo\Sqlite: AppSqlite 2 2 2
PDO::connect, MariaDB: Pdo\Mysql 2 2 2
new Pdo\Mysql: Pdo\Mysql 2 2 2
ok: same output as without the extension
ok: every statement of every driver class recorded, with its affected rows
