--TEST--
An unusable trace file never changes the request; the file is opened append-only
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$code = 'echo "output unchanged\n"; http_response_code(201);';
$r = ombrix_run($code, ['ini' => ['ombrix.output_path' => '/nonexistent-dir/sub/trace.jsonl'], 'sapi' => 'cgi']);
echo $r['out'], 'stderr: ', var_export($r['err'], true), ' exit: ', $r['status'], "\n";
// A path that names a directory cannot be opened for writing.
$dir = ombrix_tmp('-dir');
mkdir($dir);
$r = ombrix_run($code, ['ini' => ['ombrix.output_path' => $dir], 'sapi' => 'cgi']);
echo $r['out'], 'stderr: ', var_export($r['err'], true), ' exit: ', $r['status'], "\n";
rmdir($dir);

// Existing content is kept: lines are appended; a new file is created 0600 even under umask 000.
$trace = ombrix_tmp('.jsonl');
file_put_contents($trace, "existing line\n");
umask(0);
ombrix_run('', ['trace' => $trace, 'raw_only' => true]);
ombrix_run('', ['trace' => $trace, 'raw_only' => true]);
$lines = file($trace);
echo count($lines), ' ', trim($lines[0]), ' ', substr($lines[1], 0, 6), ' ', substr($lines[2], 0, 6), "\n";
unlink($trace);
ombrix_run('', ['trace' => $trace]);
printf("%o\n", fileperms($trace) & 0777);
unlink($trace);
?>
--EXPECT--
output unchanged
stderr: '' exit: 0
output unchanged
stderr: '' exit: 0
3 existing line {"ts": {"ts":
600
