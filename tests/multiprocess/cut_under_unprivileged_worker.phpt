--TEST--
A worker that dropped its privileges (as php-fpm's do) survives its master's ring and health file being truncated and takes them up again through the descriptors it inherited
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
if (posix_geteuid() !== 0) die('skip needs root to drop privileges');
?>
--FILE--
<?php
require __DIR__ . '/../engine/health/health.inc';
$dir = '/dev/shm/ombrix-test-unpriv-' . getmypid();
mkdir($dir);
chmod($dir, 01777);
$script = <<<'PHP'
<?php
$dir = getenv('DIR');
$n = (int)file_get_contents("$dir/n");
file_put_contents("$dir/n", $n + 1);
if ($n === 0) {
    // The files are root's (0600); from now on this process may not open them.
    posix_setgid(65534);
    posix_setuid(65534);
}
if ($n === 1) {
    touch("$dir/ready");
    for ($i = 0; $i < 3000 && !file_exists("$dir/cut"); $i++) {
        usleep(10000); // bounds a hang only: the test cuts the files as soon as it sees "ready"
    }
}
if ($n >= 2) {
    $s = ombrix_ring_stats();
    $h = ombrix_health_status();
    printf("  request %d as uid %d: ring records %d drops %d, health reset %s\n", $n, posix_geteuid(),
        $s['records'], $s['drops'], $h['last_reset'] > 0 ? 'set' : 'none');
}
PHP;
file_put_contents("$dir/t.php", $script);
file_put_contents("$dir/n", '0');
chmod("$dir/n", 0666);
$cmd = [getenv('TEST_PHP_CGI_EXECUTABLE') ?: '/usr/bin/php-cgi', '-q', '-T', '4', '-d', 'extension=' . ombrix_so(),
        '-d', 'ombrix.output_mode=both', '-d', "ombrix.shm_path=$dir/ring", '-d', 'ombrix.shm_size=65728',
        '-d', "ombrix.health_path=$dir/health", '-d', "ombrix.output_path=$dir/trace.jsonl", "$dir/t.php"];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir,
               ['DIR' => $dir, 'REDIRECT_STATUS' => '200', 'PATH' => getenv('PATH')]);
for ($i = 0; $i < 3000 && !file_exists("$dir/ready"); $i++) {
    usleep(10000);
}
printf("ring %o, health %o\n", fileperms("$dir/ring") & 0777, fileperms("$dir/health") & 0777);
truncate_file("$dir/ring");
truncate_file("$dir/health");
touch("$dir/cut");
$out = stream_get_contents($pipes[1]);
$err = trim(preg_replace('/Elapsed time.*/', '', stream_get_contents($pipes[2])));
echo "exit ", proc_close($p), ", stderr ", var_export($err, true), "\n", $out;
clearstatcache();
printf("ring size %d, health size %d, trace lines %d\n", filesize("$dir/ring"), filesize("$dir/health"),
    substr_count(file_get_contents("$dir/trace.jsonl"), "\n"));
array_map('unlink', glob("$dir/*"));
rmdir($dir);

function truncate_file(string $path): void
{
    $f = fopen($path, 'r+');
    ftruncate($f, 0);
    fclose($f);
}
?>
--EXPECT--
ring 600, health 600
exit 0, stderr ''
  request 2 as uid 65534: ring records 0 drops 1, health reset set
  request 3 as uid 65534: ring records 1 drops 1, health reset set
ring size 65728, health size 96, trace lines 4
