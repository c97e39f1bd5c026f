--TEST--
A PHP process that crashes prints the crash line once, records the crash and dies as it would without the extension
--EXTENSIONS--
ombrix
posix
ffi
--FILE--
<?php
require __DIR__ . '/../engine/health/health.inc';
$dir = ombrix_tmp('-crash');
mkdir($dir);
$health = "$dir/health";
$scripts = [
    'SIGSEGV sent to itself' => 'posix_kill(posix_getpid(), 11); // SIGSEGV',
    'SIGBUS sent to itself' => 'posix_kill(posix_getpid(), 7); // SIGBUS',
    'invalid read in the C library' => 'FFI::cdef("size_t strlen(const char *s);")->strlen(null);',
    'abort()' => 'FFI::cdef("void abort(void);")->abort();',
    // Freeing nested arrays recurses in C: off the end of the stack, on
    // every PHP version (the engine's stack limit guards PHP calls only).
    'C stack overflow freeing a 2-million-deep array' =>
        'ini_set("memory_limit", "-1"); $a = []; for ($i = 0; $i < 2000000; $i++) { $a = [$a]; } unset($a);',
];
// Where the engine checks its stack (8.3 on) this is an Error, before that
// a crash: either way the outcome must be the one without the extension.
$maybe = [
    'serialize() of a 2-million-deep array' =>
        'ini_set("memory_limit", "-1"); $a = []; for ($i = 0; $i < 2000000; $i++) { $a = [$a]; } serialize($a);',
];
/* Runs $code in a fresh php with core dumps allowed into $dir; returns the
 * raw wait status (signal number, 0x80 when a core was written) and stderr. */
function crash(string $code, bool $with_ext, string $dir, string $health): array
{
    $script = "$dir/crash.php";
    file_put_contents($script, "<?php echo 'before';\n$code\necho 'survived';");
    $cmd = ['sh', '-c', 'ulimit -c unlimited 2>/dev/null; cd "$1" && shift && exec "$@"', 'sh', $dir, PHP_BINARY,
            '-d', 'ffi.enable=1', '-d', 'display_errors=stderr'];
    if ($with_ext) {
        array_push($cmd, '-d', 'extension=' . ombrix_so(), '-d', "ombrix.health_path=$health",
                   '-d', 'ombrix.crash_threshold=100');
    }
    $cmd[] = $script;
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    $status = proc_close($p);
    foreach (glob("$dir/core*") as $core) {
        unlink($core);
    }
    return [$status, $out, $err];
}
$n = 0;
foreach ($scripts as $label => $code) {
    [$plain_status, $plain_out, $plain_err] = crash($code, false, $dir, $health);
    [$status, $out, $err] = crash($code, true, $dir, $health);
    $n++;
    $f = health_read($health);
    printf("%s: signal %d, same status as without the extension: %s, stdout %s, stderr %s, recorded %d of %d\n",
        $label, $status & 0x7f, var_export($status === $plain_status, true), $out === $plain_out ? 'same' : "'$out'",
        $plain_err === '' ? var_export($err, true) : "'$plain_err' without", $f['crash_count'], $n);
}
foreach ($maybe as $label => $code) {
    [$plain_status, $plain_out] = crash($code, false, $dir, $health);
    [$status, $out, $err] = crash($code, true, $dir, $health);
    // proc_close(): the exit code, or the wait status of a signal.
    $crashed = in_array($plain_status & 0x7f, [6, 7, 11], true);
    $n += $crashed ? 1 : 0;
    $f = health_read($health);
    printf("%s: same status and output as without the extension: %s, crash line and record when it crashed: %s\n",
        $label, var_export($status === $plain_status && $out === $plain_out, true),
        var_export(str_contains($err, "Ombrix: crash detected") === $crashed && $f['crash_count'] === $n, true));
}
unlink("$dir/crash.php");
unlink($health);
rmdir($dir);
?>
--EXPECT--
SIGSEGV sent to itself: signal 11, same status as without the extension: true, stdout same, stderr 'Ombrix: crash detected, recording in health file
', recorded 1 of 1
SIGBUS sent to itself: signal 7, same status as without the extension: true, stdout same, stderr 'Ombrix: crash detected, recording in health file
', recorded 2 of 2
invalid read in the C library: signal 11, same status as without the extension: true, stdout same, stderr 'Ombrix: crash detected, recording in health file
', recorded 3 of 3
abort(): signal 6, same status as without the extension: true, stdout same, stderr 'Ombrix: crash detected, recording in health file
', recorded 4 of 4
C stack overflow freeing a 2-million-deep array: signal 11, same status as without the extension: true, stdout same, stderr 'Ombrix: crash detected, recording in health file
', recorded 5 of 5
serialize() of a 2-million-deep array: same status and output as without the extension: true, crash line and record when it crashed: true
