--TEST--
Start-up after repeated crashes: the warning names the window and the file, and nothing is traced
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/health.inc';
$dir = ombrix_tmp('-dir');
mkdir($dir);
$cases = [
    // [label, ini, crash ages written into the file]
    ['window 0: warned, 60 used', ['ombrix.crash_window' => '0'], [5, 20, 50]],
    ['window 120', ['ombrix.crash_window' => '120'], [5, 20, 100]],
    ['per-user path', ['ombrix.health_path' => "$dir/h-%u"], [1, 2, 3]],
    ['too few recent crashes', [], [5, 20, 500]],
];
foreach ($cases as [$label, $ini, $ages]) {
    $ini += ['ombrix.health_path' => "$dir/health"];
    $file = str_replace('%u', (string)posix_geteuid(), $ini['ombrix.health_path']);
    health_write($file, $ages, 1);
    $r = ombrix_run('var_dump(ombrix_is_tracing());', ['ini' => $ini]);
    echo "$label:\n  ", str_replace([$dir, 'h-' . posix_geteuid(), "\n"], ['DIR', 'h-UID', "\n  "], trim($r['err'] . $r['out'])), "\n";
    printf("  lines=%d disabled=%d\n", count($r['lines']), health_read($file)['disabled']);
    $r = ombrix_run('', ['ini' => $ini, 'sapi' => 'cgi']);
    printf("  cgi: header=%d lines=%d\n", count($r['headers']['x-ombrix-id'] ?? []), count($r['lines']));
    unlink($file);
}
rmdir($dir);
?>
--EXPECTF--
window 0: warned, 60 used:
  %sWarning:%sombrix.crash_window=0 is not a time in seconds of 1 or more: using 60%s
  %sWarning:%sOmbrix auto-disabled due to repeated crashes in last 60 seconds. Remove DIR/health to re-enable.%s
  bool(false)
  lines=0 disabled=1
  cgi: header=0 lines=0
window 120:
  %sWarning:%sOmbrix auto-disabled due to repeated crashes in last 120 seconds. Remove DIR/health to re-enable.%s
  bool(false)
  lines=0 disabled=1
  cgi: header=0 lines=0
per-user path:
  %sWarning:%sOmbrix auto-disabled due to repeated crashes in last 60 seconds. Remove DIR/h-UID to re-enable.%s
  bool(false)
  lines=0 disabled=1
  cgi: header=0 lines=0
too few recent crashes:
  bool(true)
  lines=1 disabled=0
  cgi: header=1 lines=1
