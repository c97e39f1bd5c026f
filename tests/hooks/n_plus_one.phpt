--TEST--
SQL capture: repeated statement shapes set "n1"; five are not enough, six are
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$same_bucket = omx_shapes(6, true);
$spread100 = omx_shapes(100, false, 5);
$cases = [
    'five statements of one shape' =>
        [array_map(fn($i) => "SELECT * FROM t WHERE id = $i", range(1, 5)), false],
    'six statements differing only in numbers' =>
        [array_map(fn($i) => "SELECT * FROM t WHERE id = $i", range(1, 6)), true],
    'six statements differing only in quoted values' =>
        [array_map(fn($s) => "SELECT * FROM t WHERE name = '$s'", ['a', 'bb', "it''s", 'x y', '', '12']), true],
    'six different statements sharing one bucket' => [$same_bucket, true],
    'six different statements in six buckets' => [omx_shapes(6, false), false],
    'five of one shape and one other' =>
        [array_merge(array_fill(0, 5, 'SELECT * FROM t WHERE id = 1'), ['SELECT count(*) FROM t']), false],
    'statements agreeing in their first 64 counted bytes' =>
        [array_map(fn($i) => 'SELECT name AS aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_' . str_repeat('b', $i) . ' FROM t', range(1, 6)), true],
    /* only stored statements are looked at */
    '100 spread statements, then 50 repeats beyond the cap' =>
        [array_merge($spread100, array_fill(0, 50, 'SELECT * FROM t WHERE id = 7')), false],
    '94 spread statements, then 56 repeats' =>
        [array_merge(array_slice($spread100, 0, 94), array_fill(0, 56, 'SELECT * FROM t WHERE id = 7')), true],
];

$n = 0;
foreach ($cases as $what => [$sqls, $flag]) {
    /* No table: the statements fail, which does not matter for their shape,
     * and every statement of the list is one of the request's. */
    $app = omx_script('app/n1_' . (++$n) . '.php', "<?php\n" .
        '$db = new PDO("sqlite::memory:");' . "\n" .
        '$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);' . "\n" .
        'foreach (' . var_export($sqls, true) . ' as $sql) { $db->query($sql); }' . "\n");
    $r = omx_traced($app);
    $t = omx_one_trace($r);
    $got = isset($t['n1']);
    $ok = $got === $flag && $t['db_count'] === count($sqls)
        && (!$got || $t['n1'] === 1);
    omx_check($ok, $what . ($flag ? ': n1' : ': no n1'), ['n1' => $t['n1'] ?? null, 'db_count' => $t['db_count'], 'err' => $r['err']]);
}
?>
--EXPECT--
ok: five statements of one shape: no n1
ok: six statements differing only in numbers: n1
ok: six statements differing only in quoted values: n1
ok: six different statements sharing one bucket: n1
ok: six different statements in six buckets: no n1
ok: five of one shape and one other: no n1
ok: statements agreeing in their first 64 counted bytes: n1
ok: 100 spread statements, then 50 repeats beyond the cap: no n1
ok: 94 spread statements, then 56 repeats: n1
