--TEST--
Shared ring: created at start-up, a forked child never removes it, the creating process does
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
if (!extension_loaded('pcntl')) die('skip pcntl missing');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('owner');
$keep = ring_prepare_shared($path);
$code = '
$s = ombrix_ring_stats();
echo "per_user=", var_export($s["per_user"], true), " path_ok=", var_export($s["path"] === ' . var_export($path, true) . ', true), "\n";
$pid = pcntl_fork();
if ($pid === 0) {
    exit(0); // the child shuts the module down too
}
pcntl_waitpid($pid, $status);
clearstatcache();
echo "after the child exited the ring is ", file_exists(' . var_export($path, true) . ') ? "still there" : "gone", "\n";
';
$r = ombrix_run($code, ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728']]);
echo $r['out'];
clearstatcache();
echo "after the creator exited the ring is ", file_exists($path) ? "still there" : "gone", "\n";
$c = ring_collect($keep);
// The child finishes the request it was forked in: two records.
echo "records: ", count($c['lines']), "\n";
unlink($keep);
?>
--EXPECT--
per_user=false path_ok=true
after the child exited the ring is still there
after the creator exited the ring is gone
records: 2
