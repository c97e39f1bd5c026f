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
if (!file_exists(__DIR__ . '/stop')) usleep(200000);
PHP,
]);
$path = omx_dir() . '/control';
$requests = 400;  // far more than needed: once the test has seen what it waits for, the rest run at once
// The rate limit counts whole seconds of time(), so "within 5 seconds"
// allows up to 6 seconds of wall time: every request that starts 6 s or
// more after the change must see it. The test does not hope a loaded
// machine keeps pace: it waits until every process has served a request
// that late before it goes on, and judges each request by when it started.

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
function rows_of(string $out): array
{
    $rows = array_map(fn($l) => json_decode($l, true), preg_grep('/^\{/', @file($out, FILE_IGNORE_NEW_LINES) ?: []));
    return array_values(array_filter($rows, 'is_array'));
}
// Until every process has served a request that started at $t or later
// (two minutes at most); false if one never did.
function wait_for_requests_from(array $procs, float $t): bool
{
    for ($end = microtime(true) + 120; microtime(true) < $end; usleep(50000)) {
        $behind = array_filter($procs, fn($p) => !array_filter(rows_of($p[1]), fn($r) => $r['t'] >= $t));
        if (!$behind) return true;
    }
    return false;
}

usleep(300000);
$created = microtime(true);
omx_ctrl_publish($path, [['docroot' => $site, 'until' => time() + 600]]);
$waited_on = wait_for_requests_from($procs, $created + 6.0);
unlink($path);
$removed = microtime(true);
$waited_off = wait_for_requests_from($procs, $removed + 6.0);
touch("$site/stop");
echo $waited_on && $waited_off ? "every process served requests late enough\n" : "a process fell silent\n";

foreach ($procs as $i => [$p, $out]) {
    proc_close($p);
    $rows = rows_of($out);
    $bad = [];
    $on = $off = 0;
    foreach ($rows as $row) {
        if ($row['profiled'] && $row['t'] < $created) {
            $bad[] = sprintf('profiled %.1f s before the file existed', $created - $row['t']);
        }
        if ($row['t'] >= $created + 6.0 && $row['t'] < $removed) {
            $on++;
            if (!$row['profiled']) $bad[] = sprintf('not profiled %.1f s after the file appeared', $row['t'] - $created);
        }
        if ($row['t'] > $removed + 6.0) {
            $off++;
            if ($row['profiled']) $bad[] = sprintf('still profiled %.1f s after removal', $row['t'] - $removed);
        }
    }
    $last = end($rows);
    printf("process %d: %d requests, picked up within 6 s: %s, dropped within 6 s of removal: %s, hits %s%s\n",
           $i, count($rows), $on ? 'yes' : 'no request to tell', $off ? 'yes' : 'no request to tell',
           $last && $last['hits'] === count(array_filter($rows, fn($r) => $r['profiled'])) ? 'match' : 'mismatch',
           $bad ? ' FAIL: ' . implode('; ', array_unique($bad)) : '');
}
?>
--EXPECT--
every process served requests late enough
process 0: 400 requests, picked up within 6 s: yes, dropped within 6 s of removal: yes, hits match
process 1: 400 requests, picked up within 6 s: yes, dropped within 6 s of removal: yes, hits match
process 2: 400 requests, picked up within 6 s: yes, dropped within 6 s of removal: yes, hits match
