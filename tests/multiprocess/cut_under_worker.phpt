--TEST--
A worker whose health, ring or control file is truncated under it keeps serving: the record in flight is counted as lost, the file is joined again, tracing goes on
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/../engine/health/health.inc';

/* A control file as ombrix-control writes it, one active entry. */
function control_write(string $path, string $docroot): void
{
    $head = pack('VVVVVVP', 0x4F425843, 1, 0, 1, 256, 0, time()) . str_repeat("\0", 32);
    $entry = strrev(hex2bin(hash('fnv1a64', $docroot))) . pack('PvvV', time() + 3600, 100, 1, 0)
        . str_pad('', 136, "\0");
    file_put_contents($path, $head . $entry . str_repeat("\0", 160 * 255));
}

// One php-cgi process serves four requests; the second one truncates the
// file (as `truncate -s 0` would) after it has shown the figures.
$script = <<<'PHP'
<?php
$state = getenv('STATE');
$n = (int)@file_get_contents($state);
file_put_contents($state, $n + 1);
$ring = ombrix_ring_stats();
$health = ombrix_health_status();
$ctl = ombrix_control_status();
printf("  request %d: ring records=%d drops=%d, health crashes=%d reset=%s, control mapped=%s entries=%d\n", $n,
    $ring['records'], $ring['drops'], $health['crashes'], $health['last_reset'] > 0 ? 'set' : 'none',
    var_export($ctl['mapped'], true), count($ctl['entries']));
if ($n === 1) {
    $f = fopen(getenv('CUT'), 'r+');
    ftruncate($f, 0);
    fclose($f);
}
PHP;

foreach (['ring', 'health', 'control'] as $cut) {
    $dir = ombrix_tmp('-cut');
    mkdir($dir);
    $files = ['ring' => ring_path_for($dir), 'health' => "$dir/health", 'control' => "$dir/control"];
    control_write($files['control'], $dir);
    file_put_contents("$dir/t.php", $script);
    $cmd = [getenv('TEST_PHP_CGI_EXECUTABLE') ?: '/usr/bin/php-cgi', '-q', '-T', '4',
            '-d', 'extension=' . ombrix_so(), '-d', 'ombrix.output_mode=both', '-d', "ombrix.output_path=$dir/trace.jsonl",
            '-d', "ombrix.shm_path={$files['ring']}", '-d', 'ombrix.shm_size=65728',
            '-d', "ombrix.health_path={$files['health']}", '-d', "ombrix.control_path={$files['control']}",
            '-d', 'ombrix.profile_mode=off', "$dir/t.php"];
    $env = ['STATE' => "$dir/n", 'CUT' => $files[$cut], 'REDIRECT_STATUS' => '200', 'DOCUMENT_ROOT' => $dir,
            'PATH' => getenv('PATH')];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir, $env);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    $status = proc_close($p);
    $h = health_read($files['health']);
    $lines = substr_count((string)@file_get_contents("$dir/trace.jsonl"), "\n");
    echo "$cut truncated: exit $status, stderr ", var_export(trim(preg_replace('/Elapsed time.*/', '', $err)), true), "\n", $out;
    printf("  trace lines %d, health file %s, crashes recorded %d\n", $lines,
        $h !== null && $h['magic'] === OMBRIX_HEALTH_MAGIC ? 'valid' : 'invalid', $h['crash_count'] ?? -1);
    array_map('unlink', glob("$dir/*"));
    @unlink($files['ring']);
    rmdir($dir);
}

function ring_path_for(string $dir): string
{
    return '/dev/shm/ombrix-test-cut-' . basename($dir);
}
?>
--EXPECT--
ring truncated: exit 0, stderr ''
  request 0: ring records=0 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 1: ring records=1 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 2: ring records=0 drops=1, health crashes=0 reset=set, control mapped=true entries=1
  request 3: ring records=1 drops=1, health crashes=0 reset=set, control mapped=true entries=1
  trace lines 4, health file valid, crashes recorded 0
health truncated: exit 0, stderr ''
  request 0: ring records=0 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 1: ring records=1 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 2: ring records=2 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 3: ring records=3 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  trace lines 4, health file valid, crashes recorded 0
control truncated: exit 0, stderr ''
  request 0: ring records=0 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 1: ring records=1 drops=0, health crashes=0 reset=set, control mapped=true entries=1
  request 2: ring records=2 drops=0, health crashes=0 reset=set, control mapped=false entries=0
  request 3: ring records=3 drops=0, health crashes=0 reset=set, control mapped=false entries=0
  trace lines 4, health file valid, crashes recorded 0
