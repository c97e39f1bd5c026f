--TEST--
Shared ring removed or replaced by others while the process runs: within a few seconds the process joins the file at the path, and its records go there
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$path = ring_path('replaced');
$fresh = "$path.fresh";
$keep = ring_prepare_shared($fresh);
$code = '
$p = ' . var_export($path, true) . ';
$s = ombrix_ring_stats();
echo "joined at start: ", var_export($s !== false && $s["path"] === $p, true), "\n";
unlink($p);
ombrix_ring_stats();
clearstatcache();
echo "right after the removal: ", file_exists($p) ? "back" : "gone", "\n";
usleep(2200000);
ombrix_ring_stats();
clearstatcache();
echo "a little later: ", file_exists($p) ? "back" : "gone", "\n";
rename(' . var_export($fresh, true) . ', $p);
usleep(2200000);
';
$r = ombrix_run($code, ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728']]);
echo $r['out'];
clearstatcache();
echo "after the last user exited the ring is ", file_exists($path) ? "still there" : "gone", "\n";
// The request ended after the replacement: its record is in the new file.
$c = ring_collect($keep);
echo "records in the file put there: ", count($c['lines']), "\n";
unlink($keep);
?>
--EXPECT--
joined at start: true
right after the removal: gone
a little later: back
after the last user exited the ring is gone
records in the file put there: 1
