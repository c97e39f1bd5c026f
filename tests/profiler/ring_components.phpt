--TEST--
Ring output: the collector's line carries the same components, "profiled" and overflow flag as the trace line
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/../engine/ring/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/../engine/ring/ring.inc';
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/shop/cart.php' => 'function cart_total(array $xs) { $s = 0; foreach ($xs as $x) { $s += shop_price($x); } return $s; }',
    'wp-content/themes/shop-theme/functions.php' => 'function shop_price($x) { return $x * 2; }',
    'vendor/acme/money/src/Money.php' => 'function deep_money(int $n) { return $n === 0 ? 0 : 1 + deep_money($n - 1); }',
    'index.php' => <<<'PHP'
foreach (['wp-content/plugins/shop/cart.php', 'wp-content/themes/shop-theme/functions.php',
          'vendor/acme/money/src/Money.php'] as $f) {
    require __DIR__ . "/$f";
}
echo cart_total(range(1, 20)), "\n";
if (isset($_GET['deep'])) {
    echo deep_money(400), "\n";
}
PHP,
]);

$cases = [
    'profiled' => [['ombrix.profile_mode' => 'all'], '/'],
    'profiled, recursion past 256 levels' => [['ombrix.profile_mode' => 'all'], '/?deep=1'],
    'not profiled' => [['ombrix.profile_mode' => 'off'], '/'],
];
foreach ($cases as $name => [$ini, $uri]) {
    $path = ring_path('prof');
    $keep = ring_prepare_shared($path);
    $q = (string) parse_url($uri, PHP_URL_QUERY);
    $r = omx_profiled("$site/index.php", [
        'ini' => $ini + ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728'],
        'env' => ['REQUEST_URI' => $uri, 'QUERY_STRING' => $q]]);
    $line = omx_single($r);
    $c = ring_collect($keep);
    unlink($keep);
    $ring = $c['lines'][0] ?? [];
    unset($ring['ts'], $line['ts']);
    $names = array_column($line['components'] ?? [], 'name');
    sort($names);
    printf("%s: profiled %d/%d, components [%s], overflow %s, ring line equals trace line: %s\n", $name,
           $line['profiled'] ?? -1, $ring['profiled'] ?? -1, implode(', ', $names),
           var_export(isset($line['prof_overflow']), true), var_export($ring === $line, true));
}
?>
--EXPECT--
profiled: profiled 1/1, components [plugins/shop, themes/shop-theme, vendor/acme/money], overflow false, ring line equals trace line: true
profiled, recursion past 256 levels: profiled 1/1, components [plugins/shop, themes/shop-theme, vendor/acme/money], overflow true, ring line equals trace line: true
not profiled: profiled 0/0, components [], overflow false, ring line equals trace line: true
