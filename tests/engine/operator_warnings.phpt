--TEST--
Files the extension cannot use are named in PHP's error log once, with the reason; never shown, never passed to the application
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$dir = ombrix_tmp('-dir');
mkdir($dir);
$missing = "$dir/missing";
symlink('/etc/hostname', "$dir/control-link");
// The application sees nothing: its error handler is not called, nothing is displayed.
$code = 'set_error_handler(function ($t, $m) { echo "HANDLER: $m\n"; return true; }); echo "page\n";';
$cases = [
    'trace file in a missing directory' => [['ombrix.output_path' => "$missing/t.jsonl"],
        "Ombrix: cannot use the trace file $missing/t.jsonl: No such file or directory"],
    'trace path is a directory' => [['ombrix.output_path' => $dir],
        "Ombrix: cannot use the trace file $dir: Is a directory"],
    'ring in a missing directory' => [['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => "$missing/ring"],
        "Ombrix: cannot use the ring file $missing/ring: No such file or directory"],
    'per-user ring in a missing directory' => [['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => "$missing/ring-%u"],
        "Ombrix: cannot use the ring file $missing/ring-" . posix_geteuid() . ": No such file or directory"],
    'health file in a missing directory' => [['ombrix.health_path' => "$missing/health"],
        "Ombrix: cannot use the health file $missing/health: No such file or directory"],
    'control file is a link' => [['ombrix.control_path' => "$dir/control-link", 'ombrix.profile_functions' => '1',
                                  'ombrix.profile_mode' => 'off'],
        "Ombrix: control file refused $dir/control-link: a symbolic link"],
];
// Three requests in one process over more than the trace file's 2-second
// retry interval: it is opened again and fails again, and the warning is
// still given once.
$cases['trace file retried'] = $cases['trace file in a missing directory'] + [2 => 3];
foreach ($cases as $name => [$ini, $expect]) {
    $log = "$dir/php-errors.log";
    $n = $cases[$name][2] ?? 2;
    $r = ombrix_run($code . ($n > 2 ? ' usleep(1100000);' : ''), ['sapi' => 'cgi', 'args' => ['-T', (string) $n],
                                                   'ini' => $ini + ['log_errors' => '1', 'error_log' => $log]]);
    $logged = is_file($log) ? file($log, FILE_IGNORE_NEW_LINES) : [];
    $pages = substr_count($r['out'], "page\n") === $n ? 'all' : substr_count($r['out'], "page\n");
    printf("%s: pages=%s handler=%s stderr=%s warnings=%d %s\n", $name, $pages,
        var_export(str_contains($r['out'], 'HANDLER'), true), var_export(str_contains($r['err'], 'Ombrix'), true),
        count($logged), count($logged) === 1 && str_ends_with($logged[0], $expect) ? 'named' : implode(' | ', $logged));
    @unlink($log);
}
// A command-line run that is not traced says nothing about files it does
// not use, not even on its standard error.
$r = ombrix_run($code, ['ini' => ['ombrix.trace_cli' => '0', 'ombrix.health_path' => "$missing/health",
                                  'ombrix.output_path' => "$missing/t.jsonl", 'log_errors' => '1']]);
printf("untraced command line: out=%s stderr=%s\n", var_export($r['out'], true), var_export($r['err'], true));
// With log_errors off PHP logs nothing, and neither do we.
$r = ombrix_run($code, ['sapi' => 'cgi', 'ini' => ['ombrix.output_path' => "$missing/t.jsonl", 'log_errors' => '0',
                                                    'error_log' => "$dir/php-errors.log"]]);
printf("log_errors=0: log=%s stderr=%s\n", var_export(file_exists("$dir/php-errors.log"), true),
    var_export(str_contains($r['err'], 'Ombrix'), true));
unlink("$dir/control-link");
rmdir($dir);
?>
--EXPECT--
trace file in a missing directory: pages=all handler=false stderr=false warnings=1 named
trace path is a directory: pages=all handler=false stderr=false warnings=1 named
ring in a missing directory: pages=all handler=false stderr=false warnings=1 named
per-user ring in a missing directory: pages=all handler=false stderr=false warnings=1 named
health file in a missing directory: pages=all handler=false stderr=false warnings=1 named
control file is a link: pages=all handler=false stderr=false warnings=1 named
trace file retried: pages=all handler=false stderr=false warnings=1 named
untraced command line: out='page
' stderr=''
log_errors=0: log=false stderr=false
