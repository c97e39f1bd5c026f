--TEST--
Long-lived processes pick a new control file up within 5 seconds and drop it within 5 seconds of its removal
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/../profiler/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_run() { return 1; }',
    'index.php' => <<<'PHP'
require_once __DIR__ . '/wp-content/plugins/p/p.php';
$t = microtime(true);
p_run();
echo json_encode(['t' => $t, 'profiled' => ombrix_profile_stats()['profiled'],
                  'hits' => ombrix_control_status()['hits']]), "\n";
usleep(200000);
PHP,
]);
$path = omx_dir() . '/control';
$requests = 85;   // about 17 s per process
// The rate limit counts whole seconds of time(), so "within 5 seconds"
// allows up to 6 seconds of wall time.

// Three processes, each serving request after request, started 0.7 s apart
// so that their 5-second rhythms differ.
$procs = [];
foreach ([0, 1, 2] as $i) {
    $out = omx_dir() . "/out-$i";
    $cmd = [omx_cgi_binary(), '-d', 'extension=' . omx_so()];
    foreach (['ombrix.profile_mode' => 'off'] + omx_profile_ini(omx_dir() . "/trace-$i.jsonl") as $k => $v) {
        array_push($cmd, '-d', "$k=$v");
    }
    array_push($cmd, '-T', (string) $requests);
    $env = ['REDIRECT_STATUS' => '200', 'SCRIPT_FILENAME' => "$site/index.php", 'REQUEST_METHOD' => 'GET',
            'GATEWAY_INTERFACE' => 'CGI/1.1', 'REQUEST_URI' => '/', 'DOCUMENT_ROOT' => $site,
            'HTTP_HOST' => 'profiler.test', 'PATH' => getenv('PATH')];
    $procs[$i] = [proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', $out, 'w'],
                                   2 => ['file', "$out.err", 'w']], $pipes, null, $env), $out];
    usleep(700000);
}
usleep(300000);
$created = microtime(true);
omx_ctrl_publish($path, [['docroot' => $site, 'until' => time() + 600]]);
usleep(6500000);
unlink($path);
$removed = microtime(true);

foreach ($procs as $i => [$p, $out]) {
    proc_close($p);
    $rows = array_map(fn($l) => json_decode($l, true), preg_grep('/^\{/', file($out, FILE_IGNORE_NEW_LINES)));
    $rows = array_values($rows);
    $first_on = null;
    $bad = [];
    foreach ($rows as $row) {
        if ($row['profiled'] && $row['t'] < $created) {
            $bad[] = sprintf('profiled %.1f s before the file existed', $created - $row['t']);
        }
        if ($row['profiled'] && $first_on === null) {
            $first_on = $row['t'];
        }
        if ($row['profiled'] && $row['t'] > $removed + 6.0) {
            $bad[] = sprintf('still profiled %.1f s after removal', $row['t'] - $removed);
        }
    }
    $after = array_filter($rows, fn($r) => $r['t'] > $removed + 6.0);
    $last = end($rows);
    printf("process %d: %d requests, picked up %s, unprofiled requests after removal + 6 s: %s, hits %s%s\n",
           $i, count($rows),
           $first_on === null ? 'never' : ($first_on - $created <= 6.0 ? 'within 6 s' : sprintf('after %.1f s', $first_on - $created)),
           $after ? 'yes' : 'none',
           $last['hits'] === count(array_filter($rows, fn($r) => $r['profiled'])) ? 'match' : 'mismatch',
           $bad ? ' FAIL: ' . implode('; ', array_unique($bad)) : '');
}
?>
--EXPECT--
process 0: 85 requests, picked up within 6 s, unprofiled requests after removal + 6 s: yes, hits match
process 1: 85 requests, picked up within 6 s, unprofiled requests after removal + 6 s: yes, hits match
process 2: 85 requests, picked up within 6 s, unprofiled requests after removal + 6 s: yes, hits match
