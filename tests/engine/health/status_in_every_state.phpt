--TEST--
ombrix_health_status() and ombrix_health_reset() with no health file, healthy, disabled and inert
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/health.inc';
$dir = ombrix_tmp('-dir');
mkdir($dir);
$code = '$before = ombrix_health_status(); $reset = ombrix_health_reset();
echo json_encode([$before, $reset, ombrix_health_status(), ombrix_is_tracing()]);';
$crashing = fn(string $f) => health_write($f, [1, 2, 3]);
$cases = [
    // [label, ini, prepare the file at DIR/health]
    ['healthy, fresh file', [], null],
    ['healthy, old crashes', ['ombrix.crash_threshold' => '2', 'ombrix.crash_window' => '30'], fn($f) => health_write($f, [100, 200])],
    ['disabled at start-up', [], $crashing],
    ['no health file: symbolic link', [], function ($f) use ($dir, $crashing) {
        $crashing("$dir/target");
        symlink("$dir/target", $f);
    }],
    ['no health file: path does not expand', ['ombrix.health_path' => "$dir/" . str_repeat('p', 5000)], null],
    ['inert extension', ['ombrix.master_switch' => '0'], $crashing],
];
foreach ($cases as [$label, $ini, $prepare]) {
    $file = "$dir/health";
    if ($prepare) {
        $prepare($file);
    }
    $r = ombrix_run($code, ['ini' => $ini + ['ombrix.health_path' => $file]]);
    [$before, $reset, $after, $tracing] = json_decode($r['out'], true);
    echo "$label:\n", health_show($before);
    printf("  reset returns %s; after it: crashes=%d disabled=%s last_reset=%s; tracing=%s\n",
        var_export($reset, true), $after['crashes'], var_export($after['disabled'], true),
        abs($after['last_reset'] - time()) < 10 ? 'now' : $after['last_reset'], var_export($tracing, true));
    $f = is_link($file) ? null : health_read($file);
    if ($f !== null) {
        printf("  file: crashes=%d slot=%d disabled=%d times=%s\n", $f['crash_count'], $f['crash_slot'],
            $f['disabled'], implode(',', array_map(fn($t) => $t ? 'set' : '0', $f['crash_times'])));
    }
    @unlink($file);
    @unlink("$dir/target");
}
rmdir($dir);

// The two functions take no arguments.
foreach (['ombrix_health_status', 'ombrix_health_reset'] as $fn) {
    try {
        $fn(1);
    } catch (ArgumentCountError $e) {
        echo $e->getMessage(), "\n";
    }
}
$rf = new ReflectionFunction('ombrix_health_reset');
echo 'reset returns ', $rf->getReturnType(), "\n";
?>
--EXPECT--
healthy, fresh file:
  crashes: integer 0
  threshold: integer 3
  window_sec: integer 60
  disabled: boolean false
  last_crash_time: integer 0
  last_reset: integer 'now'
  reset returns NULL; after it: crashes=0 disabled=false last_reset=now; tracing=true
  file: crashes=0 slot=0 disabled=0 times=0,0,0,0,0,0,0,0
healthy, old crashes:
  crashes: integer 2
  threshold: integer 2
  window_sec: integer 30
  disabled: boolean false
  last_crash_time: integer 'now-100'
  last_reset: integer 1000
  reset returns NULL; after it: crashes=0 disabled=false last_reset=now; tracing=true
  file: crashes=0 slot=0 disabled=0 times=0,0,0,0,0,0,0,0
disabled at start-up:
  crashes: integer 3
  threshold: integer 3
  window_sec: integer 60
  disabled: boolean true
  last_crash_time: integer 'now'
  last_reset: integer 1000
  reset returns NULL; after it: crashes=0 disabled=false last_reset=now; tracing=false
  file: crashes=0 slot=0 disabled=0 times=0,0,0,0,0,0,0,0
no health file: symbolic link:
  crashes: integer 0
  threshold: integer 3
  window_sec: integer 60
  disabled: boolean false
  last_crash_time: integer 0
  last_reset: integer 0
  reset returns NULL; after it: crashes=0 disabled=false last_reset=0; tracing=true
no health file: path does not expand:
  crashes: integer 0
  threshold: integer 3
  window_sec: integer 60
  disabled: boolean false
  last_crash_time: integer 0
  last_reset: integer 0
  reset returns NULL; after it: crashes=0 disabled=false last_reset=0; tracing=true
inert extension:
  crashes: integer 0
  threshold: integer 3
  window_sec: integer 60
  disabled: boolean false
  last_crash_time: integer 0
  last_reset: integer 0
  reset returns NULL; after it: crashes=0 disabled=false last_reset=0; tracing=false
  file: crashes=3 slot=3 disabled=0 times=set,set,set,0,0,0,0,0
ombrix_health_status() expects exactly 0 arguments, 1 given
ombrix_health_reset() expects exactly 0 arguments, 1 given
reset returns null
