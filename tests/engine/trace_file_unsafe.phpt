--TEST--
A link, a file of another user or a file others may write at the trace path: nothing is written, the target is unchanged, the loss is counted and logged
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/ombrix.inc';
ombrix_skip_without_cgi();
if (posix_geteuid() !== 0) die('skip needs root to act as a second user');
if (!is_executable('/usr/bin/setpriv')) die('skip setpriv not installed');
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
// A directory every user may write, with the sticky bit, as /tmp is.
$dir = ombrix_tmp('-dir');
mkdir($dir);
chmod($dir, 01777);
$path = "$dir/trace.jsonl";
$victim = "$dir/victim.php";
$hostile = fn(string $cmd) => exec('/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ' . escapeshellarg($cmd));
$cases = [
    'symlink to a file of ours' => [fn() => $hostile("ln -s '$victim' '$path'"), 'a symbolic link'],
    'dangling symlink' => [fn() => $hostile("ln -s '$dir/new.php' '$path'"), 'a symbolic link'],
    'file of another user' => [fn() => $hostile("umask 022; echo theirs > '$path'"), 'owned by uid 65534'],
    'world-writable file' => [function () use ($path) { file_put_contents($path, "open\n"); chmod($path, 0666); }, 'writable by group or others'],
    'group-writable file' => [function () use ($path) { file_put_contents($path, "open\n"); chmod($path, 0620); }, 'writable by group or others'],
    // Held open for reading below, so that an open for writing does not block.
    'fifo' => [fn() => $hostile("mkfifo -m 0600 '$path'"), 'not a regular file'],
];
// Two requests in one process: the second reports the first one's loss.
$code = 'echo json_encode(array_intersect_key(ombrix_profile_stats(), ["jsonl_records" => 0, "jsonl_errors" => 0])), "\n";';
// php-cgi -T prints the later requests' headers into the body and its timing on stderr.
$counts = fn(array $r) => preg_match_all('/\{[^}]*\}/', $r['out'], $m) ? implode(' ', $m[0]) : '';
$quiet = fn(array $r) => var_export(!str_contains($r['err'], 'Ombrix: ') && !str_contains($r['out'], 'Ombrix: '), true);
foreach ($cases as $name => [$plant, $reason]) {
    file_put_contents($victim, "<?php echo 'precious';\n");
    $plant();
    clearstatcache();
    $before = is_link($path) || filetype($path) !== 'file' ? null : file_get_contents($path);
    $reader = filetype($path) === 'fifo' ? fopen($path, 'r+') : null;
    $log = ombrix_tmp('.log');
    $r = ombrix_run($code, ['sapi' => 'cgi', 'args' => ['-T', '2'], 'trace' => $path, 'raw_only' => true,
                            'ini' => ['log_errors' => '1', 'error_log' => $log]]);
    clearstatcache();
    $logged = is_file($log) ? file($log) : [];
    printf("%s: %s quiet=%s victim=%s file=%s new=%s warnings=%d%s\n", $name, $counts($r), $quiet($r), var_export(file_get_contents($victim) === "<?php echo 'precious';\n", true),
        var_export($reader !== null ? (stream_set_blocking($reader, false) && fread($reader, 8192) === '')
                                    : ($before === null || file_get_contents($path) === $before), true),
        var_export(file_exists("$dir/new.php"), true), count($logged),
        count($logged) === 1 && str_contains($logged[0], "Ombrix: cannot use the trace file $path: $reason") ? ' named' : " " . ($logged[0] ?? "no warning"));
    @unlink($log);
    if ($reader !== null) fclose($reader);
    @unlink($path);
    @unlink("$dir/new.php");
}
// Our own file in the same place is used.
$r = ombrix_run($code, ['sapi' => 'cgi', 'args' => ['-T', '2'], 'trace' => $path, 'raw_only' => true]);
printf("own file: %s lines=%d mode=%o\n", $counts($r), count(file($path)), fileperms($path) & 0777);
unlink($path);
unlink($victim);
rmdir($dir);
?>
--EXPECT--
symlink to a file of ours: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
dangling symlink: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
file of another user: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
world-writable file: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
group-writable file: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
fifo: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":0,"jsonl_errors":1} quiet=true victim=true file=true new=false warnings=1 named
own file: {"jsonl_records":0,"jsonl_errors":0} {"jsonl_records":1,"jsonl_errors":0} lines=2 mode=600
