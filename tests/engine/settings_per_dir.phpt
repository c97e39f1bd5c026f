--TEST--
Settings per directory (.user.ini): a text not taken as written is told to the error log once, never shown on the page, and the page shows the value used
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
$dir = ombrix_tmp('-site');
mkdir($dir);
$script = "$dir/index.php";
file_put_contents($script, '<?php echo "[", ini_get("ombrix.mode"), "] ", ombrix_is_tracing() ? "traced" : "-", "\n";'
    . ' ob_start(); (new ReflectionExtension("ombrix"))->info(); $p = ob_get_clean();'
    . ' preg_match("#<td class=\"e\">Mode </td><td class=\"v\">(.*?) </td>#", $p, $m); echo $m[1], "\n";');
$log = ombrix_tmp('.log');
foreach ([['ombrix.mode=smrt', '3'], ['ombrix.manual_sample_rate=150' . "\n" . 'ombrix.mode=manual', '1'], ['ombrix.mode=all', '1']] as [$user_ini, $n]) {
    file_put_contents("$dir/.user.ini", "$user_ini\n");
    // display_errors on: anything the extension said through PHP's error
    // display would be on the page.
    $r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'args' => ['-q', '-T', $n], 'env' => ['DOCUMENT_ROOT' => $dir],
        'ini' => ['display_errors' => '1', 'log_errors' => '1', 'error_log' => $log, 'user_ini.cache_ttl' => '0']]);
    // php-cgi -T prints the headers of the requests after the first.
    $body = array_filter(explode("\n", $r['out']), fn($l) => trim($l) !== '' && !preg_match('/^[\w-]+: /', $l));
    echo implode(' | ', $body), "\n";
    $logged = is_file($log) ? file_get_contents($log) : '';
    echo "  log: ", trim(preg_replace('/^\[[^]]*\] /m', '', $logged)) ?: '(nothing)', "\n";
    @unlink($log);
}
unlink("$dir/.user.ini");
unlink($script);
rmdir($dir);
?>
--EXPECT--
[smrt] traced | smart (set: smrt) | [smrt] traced | smart (set: smrt) | [smrt] traced | smart (set: smrt)
  log: Ombrix: ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart
[manual] traced | manual
  log: Ombrix: ombrix.manual_sample_rate=150 is not a percentage from 0 to 100: using 100
[all] traced | all
  log: (nothing)
