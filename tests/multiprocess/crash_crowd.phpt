--TEST--
A dozen PHP processes crashing at the same moment are all counted, each in its own slot
--EXTENSIONS--
ombrix
posix
--FILE--
<?php
require __DIR__ . '/../engine/health/health.inc';
$health = ombrix_tmp('.health');
$go = ombrix_tmp('.go');
$script = ombrix_tmp('.php');
file_put_contents($script, <<<'PHP'
<?php
echo "ready\n";
while (!file_exists($argv[1])) { usleep(500); }   // crash together
posix_kill(posix_getpid(), 11); // SIGSEGV
PHP);
$procs = [];
for ($i = 0; $i < 12; $i++) {
    $cmd = [PHP_BINARY, '-d', 'extension=' . ombrix_so(), '-d', "ombrix.health_path=$health",
            '-d', 'ombrix.crash_threshold=8', $script, $go];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $procs[] = [$p, $pipes];
}
// Every process has passed its start-up before any crashes.
foreach ($procs as [$p, $pipes]) {
    fgets($pipes[1]);
}
$crashed_from = time();
touch($go);
$statuses = $lines = [];
foreach ($procs as [$p, $pipes]) {
    $lines[] = substr_count(stream_get_contents($pipes[2]), "Ombrix: crash detected, recording in health file\n");
    $statuses[] = proc_close($p);
}
echo 'statuses: ', implode(',', array_unique($statuses)), "\n";
echo 'crash lines per process: ', implode(',', array_unique($lines)), "\n";
$f = health_read($health);
// Each crash's time lies between the signal to crash and now, however long
// a loaded machine took for them.
$now = time();
printf("crash_count=%d crash_slot=%d times set=%d disabled=%d\n", $f['crash_count'], $f['crash_slot'],
    count(array_filter($f['crash_times'], fn($t) => $t >= $crashed_from && $t <= $now)), $f['disabled']);
// The next process starts switched off.
$r = ombrix_run('echo json_encode(ombrix_health_status());', ['ini' => ['ombrix.health_path' => $health]]);
$s = json_decode($r['out'], true);
printf("next start-up: %s crashes=%d disabled=%s\n", strpos($r['err'], 'Ombrix auto-disabled') !== false ? 'warned' : 'silent',
    $s['crashes'], var_export($s['disabled'], true));
unlink($health);
unlink($go);
unlink($script);
?>
--EXPECT--
statuses: 11
crash lines per process: 1
crash_count=12 crash_slot=12 times set=8 disabled=1
next start-up: warned crashes=12 disabled=true
