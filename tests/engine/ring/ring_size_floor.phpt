--TEST--
Ring size setting: values below 65728, zero and negative ones included, give the 32 MiB default
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ring.inc';
foreach (['1000', '0', '-5', '65727', '65728', '100000'] as $size) {
    $path = ring_path('size');
    $r = ombrix_run('$s = ombrix_ring_stats(); echo $s ? $s["capacity"] : "no ring"; clearstatcache(); echo " ", filesize(' . var_export($path, true) . ');',
        ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => $size]]);
    echo "$size: capacity and file size {$r['out']}, removed at exit: ", var_export(!file_exists($path), true), "\n";
}
?>
--EXPECT--
1000: capacity and file size 33554240 33554432, removed at exit: true
0: capacity and file size 33554240 33554432, removed at exit: true
-5: capacity and file size 33554240 33554432, removed at exit: true
65727: capacity and file size 33554240 33554432, removed at exit: true
65728: capacity and file size 65536 65728, removed at exit: true
100000: capacity and file size 99840 100032, removed at exit: true
