--TEST--
A health file owned by another user: at a fixed path not used and left untouched; at a per-user path replaced by a fresh one of this user
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip needs root to give a file to another user'); ?>
--FILE--
<?php
require __DIR__ . '/health.inc';
// A private directory without the sticky bit, so that only the owner check
// can refuse the file.
$dir = ombrix_tmp('-dir');
mkdir($dir, 0777);
foreach (["$dir/health", "$dir/h-%u"] as $template) {
    $file = str_replace('%u', '0', $template);
    health_write($file, [1, 2, 3, 4]);
    chmod($file, 0666);
    chown($file, 65534);
    $bytes = file_get_contents($file);
    $r = ombrix_run('echo json_encode(ombrix_health_status());', ['ini' => ['ombrix.health_path' => $template]]);
    $s = json_decode($r['out'], true);
    clearstatcache();
    printf("%s: err=%s lines=%d crashes=%d disabled=%s unchanged=%s owner=%d in use=%s\n", basename($template), var_export($r['err'], true),
        count($r['lines']), $s['crashes'], var_export($s['disabled'], true), var_export(file_get_contents($file) === $bytes, true),
        fileowner($file), var_export($s['last_reset'] > 0, true));
    unlink($file);
}
rmdir($dir);
?>
--EXPECT--
health: err='' lines=1 crashes=0 disabled=false unchanged=true owner=65534 in use=false
h-%u: err='' lines=1 crashes=0 disabled=false unchanged=false owner=0 in use=true
