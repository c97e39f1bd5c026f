--TEST--
ombrix-control keeps one entry per document root: what it lists is what the workers use
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
$tool = getenv('OMBRIX_CONTROL') ?: dirname(__DIR__, 2) . '/out/core/ombrix-control';
if (!is_executable($tool)) {
    die('skip ombrix-control not built (set OMBRIX_CONTROL)');
}
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';
$tool = getenv('OMBRIX_CONTROL') ?: dirname(__DIR__, 2) . '/out/core/ombrix-control';

$site = omx_fixture('site', [
    'wp-content/plugins/shop/shop.php' => 'function shop_total(array $xs) { return array_sum($xs); }',
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/shop/shop.php';
echo json_encode(['profiled' => ombrix_profile_stats()['profiled'] ?? null, 'sum' => shop_total([1, 2])]);
PHP,
]);
$ctl = omx_dir() . '/control';

function ctl(string ...$args): array
{
    global $tool, $ctl;
    $p = proc_open(array_merge([$tool, '--file', $ctl], $args), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    fclose($pipes[1]);
    fclose($pipes[2]);
    return [proc_close($p), $out, $err];
}

// What `list` says about the site, and whether a request for each URI is
// profiled by a worker reading the same file.
function show(string $step, array $uris): void
{
    global $site;
    [$code, $out] = ctl('list');
    $rows = array_values(array_filter(array_map(fn($l) => json_decode($l, true), explode("\n", trim($out)))));
    $active = array_filter($rows, fn($r) => $r['active']);
    $listed = implode(' ', array_map(fn($r) => ($r['url_prefix'] === '' ? '(all)' : $r['url_prefix'])
                                               . (($r['docroot'] ?? '') === $site ? '@site' : '@?'), $active));
    $seen = [];
    foreach ($uris as $uri) {
        $t = omx_single(omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off'],
                                                         'env' => ['REQUEST_URI' => $uri]]));
        $seen[] = "$uri " . (($t['profiled'] ?? -1) === 1 ? 'profiled' : 'not');
    }
    printf("%-28s list %d line(s), active: %s | %s\n", $step, count($rows), $listed, implode(', ', $seen));
}

ctl('enable', $site, '10m', '--prefix', '/a');
show('enable --prefix /a', ['/a/x', '/b/x']);
ctl('enable', $site, '10m', '--prefix', '/b');
show('then enable --prefix /b', ['/a/x', '/b/x']);
ctl('enable', $site, '10m');
show('then enable the whole site', ['/a/x', '/b/x']);
ctl('enable', $site, '10m', '--prefix', '/a', '--rate', '100');
show('then --prefix /a again', ['/a/x', '/b/x']);
[$code] = ctl('disable', $site, '--prefix', '/b');
echo "disable --prefix /b (not the entry's prefix): exit $code\n";
[$code] = ctl('disable', $site);
show("disable the site: exit $code", ['/a/x']);
?>
--EXPECT--
enable --prefix /a           list 1 line(s), active: /a@site | /a/x profiled, /b/x not
then enable --prefix /b      list 1 line(s), active: /b@site | /a/x not, /b/x profiled
then enable the whole site   list 1 line(s), active: (all)@site | /a/x profiled, /b/x profiled
then --prefix /a again       list 1 line(s), active: /a@site | /a/x profiled, /b/x not
disable --prefix /b (not the entry's prefix): exit 2
disable the site: exit 0     list 0 line(s), active:  | /a/x not
