--TEST--
Control file: links, special files and malformed files are ignored like a missing one
--EXTENSIONS--
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_run() { return 1; }',
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/p/p.php';
p_run();
$s = ombrix_control_status();
echo json_encode(['mapped' => $s['mapped'], 'profiled' => ombrix_profile_stats()['profiled']]);
PHP,
]);
$path = omx_dir() . '/control';
$good = [['docroot' => $site, 'until' => time() + 600]];

// name => function that puts something at $path
$cases = [
    'valid file' => fn() => omx_ctrl_publish($path, $good),
    'valid file, 256 slots' => fn() => omx_ctrl_publish($path, $good, ['max_entries' => 256]),
    'valid file, longer than 41024 bytes' => fn() => omx_ctrl_publish($path, $good, ['size' => 50000]),
    'symbolic link to a valid file' => function () use ($path, $good) {
        omx_ctrl_publish("$path.real", $good);
        symlink("$path.real", $path);
    },
    'directory' => fn() => mkdir($path),
    'FIFO' => fn() => posix_mkfifo($path, 0600),
    '41023 bytes' => fn() => omx_ctrl_publish($path, $good, ['size' => 41023]),
    'empty file' => fn() => touch($path),
    'wrong magic' => fn() => omx_ctrl_publish($path, $good, ['magic' => 0x12345678]),
    'version 2' => fn() => omx_ctrl_publish($path, $good, ['version' => 2]),
    'max_entries 0' => fn() => omx_ctrl_publish($path, $good, ['max_entries' => 0]),
    'max_entries 257' => fn() => omx_ctrl_publish($path, $good, ['max_entries' => 257]),
    'entry beyond max_entries' => function () use ($path, $site) {
        $e = array_fill(0, 5, ['docroot' => '/srv/none', 'until' => time() + 600]);
        $e[] = ['docroot' => $site, 'until' => time() + 600];
        omx_ctrl_publish($path, $e, ['entry_count' => 10, 'max_entries' => 4]);
    },
    'entry beyond entry_count' => function () use ($path, $site) {
        $e = [['docroot' => '/srv/none', 'until' => time() + 600], ['docroot' => $site, 'until' => time() + 600]];
        omx_ctrl_publish($path, $e, ['entry_count' => 1]);
    },
    'sequence odd (writer never finished)' => fn() => omx_ctrl_publish($path, $good, ['seq' => 7]),
];

foreach ($cases as $name => $make) {
    foreach ([$path, "$path.real"] as $p) {
        if (is_dir($p) && !is_link($p)) {
            rmdir($p);
        } elseif (file_exists($p) || is_link($p)) {
            unlink($p);
        }
    }
    $make();
    $start = microtime(true);
    $r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
    $took = microtime(true) - $start;
    $seen = json_decode(substr($r['out'], (int) strpos($r['out'], '{')), true);
    printf("%-38s mapped %s, profiled %s%s\n", $name, var_export($seen['mapped'] ?? null, true),
           var_export($seen['profiled'] ?? null, true), $took > 5 ? ' (SLOW: blocked?)' : '');
}
?>
--EXPECT--
valid file                             mapped true, profiled true
valid file, 256 slots                  mapped true, profiled true
valid file, longer than 41024 bytes    mapped true, profiled true
symbolic link to a valid file          mapped false, profiled false
directory                              mapped false, profiled false
FIFO                                   mapped false, profiled false
41023 bytes                            mapped false, profiled false
empty file                             mapped false, profiled false
wrong magic                            mapped false, profiled false
version 2                              mapped false, profiled false
max_entries 0                          mapped false, profiled false
max_entries 257                        mapped false, profiled false
entry beyond max_entries               mapped true, profiled false
entry beyond entry_count               mapped true, profiled false
sequence odd (writer never finished)   mapped true, profiled false
