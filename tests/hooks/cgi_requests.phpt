--TEST--
SQL capture: several requests in one process each get their own statements (php-cgi -T)
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

/* Request k runs the k-th number of statements of the list. */
$counts = [120, 3, 17, 0, 6];
$counter = omx_dir() . '/counter';
file_put_contents($counter, '0');
$app = omx_script('app/cgi.php', sprintf(<<<'PHP'
<?php
$k = (int) file_get_contents(%s);
file_put_contents(%1$s, (string) ($k + 1));
$n = %s[$k];
$db = new PDO('sqlite::memory:');
for ($i = 1; $i <= $n; $i++) {
    $db->query("SELECT $k, $i");
}
echo "request $k: $n\n";
PHP, var_export($counter, true), var_export($counts, true)));

$trace = omx_dir() . '/cgi.jsonl';
$cmd = [getenv('TEST_PHP_CGI_EXECUTABLE') ?: '/usr/bin/php-cgi', '-T', (string) count($counts),
    '-d', 'extension=' . omx_so()];
foreach (omx_split_args((string) getenv('OMBRIX_TEST_CHILD_ARGS')) as $a) {
    if ($a !== '@OMBRIX@') {
        $cmd[] = $a;
    }
}
foreach (['ombrix.mode' => 'all', 'ombrix.output_path' => $trace, 'ombrix.health_path' => omx_dir() . '/health',
          'ombrix.profile_mode' => 'off', 'display_errors' => 'stderr'] as $k => $v) {
    $cmd[] = '-d';
    $cmd[] = "$k=$v";
}
$cmd[] = $app;
$env = ['REQUEST_METHOD' => 'GET', 'REQUEST_URI' => '/cgi.php', 'SCRIPT_FILENAME' => $app,
        'REDIRECT_STATUS' => '1', 'HTTP_HOST' => 'shop.test', 'PATH' => getenv('PATH')];
$p = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
$out = stream_get_contents($pipes[1]);
$err = stream_get_contents($pipes[2]);
fclose($pipes[1]);
fclose($pipes[2]);
$code = proc_close($p);
omx_check($code === 0 && substr_count($out, 'request ') === count($counts), 'all requests ran', [$code, $out, $err]);

$traces = is_file($trace) ? array_map(fn($l) => json_decode($l, true), file($trace)) : [];
omx_check(count($traces) === count($counts), 'one trace per request', count($traces));
foreach ($counts as $k => $n) {
    $t = $traces[$k] ?? [];
    $want = array_map(fn($i) => "SELECT $k, $i", $n ? range(1, min($n, 100)) : []);
    $ok = ($t['db_count'] ?? 0) === $n && omx_sql_list($t) === $want && !isset($t['db_count']) === ($n === 0);
    omx_check($ok, "request $k: $n statements of its own", [$t['db_count'] ?? null, count(omx_queries($t))]);
}
?>
--EXPECT--
ok: all requests ran
ok: one trace per request
ok: request 0: 120 statements of its own
ok: request 1: 3 statements of its own
ok: request 2: 17 statements of its own
ok: request 3: 0 statements of its own
ok: request 4: 6 statements of its own
