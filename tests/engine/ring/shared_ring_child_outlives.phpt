--TEST--
Shared ring: a forked child that outlives the creating process keeps the ring until it exits itself
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
if (!extension_loaded('pcntl') || !extension_loaded('posix')) die('skip pcntl and posix needed');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('outlive');
$keep = ring_prepare_shared($path);
// A command-line daemon: the parent forks and leaves first; the child goes
// on once its parent is gone. The run ends when both have exited (they
// share the output pipe).
$code = '
$parent = getmypid();
$pid = pcntl_fork();
if ($pid === 0) {
    for ($i = 0; $i < 1000 && posix_getppid() === $parent; $i++) {
        usleep(10000);
    }
    clearstatcache();
    echo "parent gone: ", var_export(posix_getppid() !== $parent, true), ", the child finds the ring ",
         file_exists(' . var_export($path, true) . ') ? "still there" : "gone", "\n";
    exit(0);
}
';
$r = ombrix_run($code, ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728']]);
echo $r['out'];
clearstatcache();
echo "after both exited the ring is ", file_exists($path) ? "still there" : "gone", "\n";
$c = ring_collect($keep);
echo "records: ", count($c['lines']), "\n";
unlink($keep);
?>
--EXPECT--
parent gone: true, the child finds the ring still there
after both exited the ring is gone
records: 2
