--TEST--
Files a root server creates under umask 000 cannot be truncated by another local user: the workers go on
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
if (posix_geteuid() !== 0) die('skip needs root to act as another user');
if (!is_executable('/usr/bin/setpriv')) die('skip setpriv missing');
?>
--FILE--
<?php
require __DIR__ . '/../engine/health/health.inc';
// A directory everybody may enter and write, like /tmp or /dev/shm.
$dir = '/dev/shm/ombrix-test-other-' . getmypid();
mkdir($dir);
chmod($dir, 01777);
$script = <<<'PHP'
<?php
$n = (int)@file_get_contents(getenv('STATE'));
file_put_contents(getenv('STATE'), $n + 1);
if ($n === 1) {
    foreach (['ring', 'health'] as $f) {
        exec('/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups truncate -s 0 '
            . escapeshellarg(getenv('DIR') . "/$f") . ' 2>/dev/null', $out, $rc);
        echo "  the other user truncating the $f: ", $rc === 0 ? 'done' : 'refused', "\n";
    }
}
$s = ombrix_ring_stats();
printf("  request %d: ring records %d drops %d, crashes %d\n", $n, $s['records'], $s['drops'],
    ombrix_health_status()['crashes']);
PHP;
file_put_contents("$dir/t.php", $script);
$old = umask(0);
$cmd = [getenv('TEST_PHP_CGI_EXECUTABLE') ?: '/usr/bin/php-cgi', '-q', '-T', '3', '-d', 'extension=' . ombrix_so(),
        '-d', 'ombrix.output_mode=shm', '-d', "ombrix.shm_path=$dir/ring", '-d', 'ombrix.shm_size=65728',
        '-d', "ombrix.health_path=$dir/health", '-d', "ombrix.output_path=$dir/trace.jsonl", "$dir/t.php"];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir,
               ['STATE' => "$dir/n", 'DIR' => $dir, 'REDIRECT_STATUS' => '200', 'PATH' => getenv('PATH')]);
umask($old);
$out = stream_get_contents($pipes[1]);
$err = trim(preg_replace('/Elapsed time.*/', '', stream_get_contents($pipes[2])));
echo "exit ", proc_close($p), ", stderr ", var_export($err, true), "\n", $out;
array_map('unlink', glob("$dir/*"));
rmdir($dir);
?>
--EXPECT--
exit 0, stderr ''
  request 0: ring records 0 drops 0, crashes 0
  the other user truncating the ring: refused
  the other user truncating the health: refused
  request 1: ring records 1 drops 0, crashes 0
  request 2: ring records 2 drops 0, crashes 0
