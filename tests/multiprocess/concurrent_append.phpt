--TEST--
40 processes appending to one trace file at once leave 40 whole lines
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/../engine/ombrix.inc';
$trace = ombrix_tmp('.jsonl');
$script = ombrix_tmp('.php');
// Large lines (20 errors of 255 bytes, 50 marks of 63 bytes)
// (over 8 KiB) make any interleaving of two writes visible.
file_put_contents($script, <<<'PHP'
<?php
$me = $argv[1];
while (!file_exists($argv[2])) { usleep(1000); }   // start together
for ($i = 0; $i < 50; $i++) { ombrix_mark(str_pad("$me-$i-", 63, 'm')); }
for ($i = 0; $i < 20; $i++) { @trigger_error(str_pad("$me-$i-", 300, 'e'), E_USER_NOTICE); }
PHP);
$go = ombrix_tmp('.go');
$procs = [];
for ($n = 0; $n < 40; $n++) {
    $cmd = [PHP_BINARY, '-d', 'extension=' . ombrix_so(), '-d', "ombrix.output_path=$trace",
            '-d', "ombrix.health_path=$trace.health", '-d', 'ombrix.trace_cli=1', $script, "p$n", $go];
    $procs[] = proc_open($cmd, [1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
}
touch($go);
foreach ($procs as $p) {
    proc_close($p);
}
$raw = file_get_contents($trace);
$lines = explode("\n", rtrim($raw, "\n"));
$seen = [];
$bad = 0;
foreach ($lines as $line) {
    $l = json_decode($line, true);
    if (!is_array($l) || count($l['marks']) !== 50 || count($l['errors']) !== 20) {
        $bad++;
        continue;
    }
    $owner = explode('-', $l['marks'][0]['n'])[0];
    foreach ($l['marks'] as $m) { if (!str_starts_with($m['n'], "$owner-")) { $bad++; } }
    foreach ($l['errors'] as $e) { if (!str_starts_with($e['msg'], "$owner-") || strlen($e['msg']) !== 255) { $bad++; } }
    $seen[$owner] = true;
}
printf("lines %d, distinct processes %d, damaged %d, ends with newline %s, min line %s\n",
       count($lines), count($seen), $bad, var_export(str_ends_with($raw, "\n"), true),
       min(array_map('strlen', $lines)) > 8192 ? "> 8 KiB" : 'small');
unlink($trace); unlink($script); unlink($go); @unlink("$trace.health");
?>
--EXPECT--
lines 40, distinct processes 40, damaged 0, ends with newline true, min line > 8 KiB
