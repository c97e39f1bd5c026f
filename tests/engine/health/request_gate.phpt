--TEST--
The shared disabled flag stops tracing at the next request of a running process; a reset brings it back
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/health.inc';
$health = ombrix_tmp('.health');
$script = ombrix_tmp('.php');
// One php-cgi process serves four requests. The first switches the shared
// flag on (as the crash handler of another worker would), the second sees
// it and resets, the third and fourth are traced again.
file_put_contents($script, '<?php
$h = ' . var_export($health, true) . ';
$n = (int)@file_get_contents("$h.n") + 1;
file_put_contents("$h.n", $n);
echo "[$n:", ombrix_request_id() ?: "untraced";
if ($n === 1) {
    $f = fopen($h, "r+"); fseek($f, 12); fwrite($f, pack("V", 1)); fclose($f);
} elseif (ombrix_health_status()["disabled"]) {
    ombrix_health_reset();
    echo " reset";
}
echo "]";
');
$r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'args' => ['-T', '4'],
                     'ini' => ['ombrix.health_path' => $health]]);
preg_match_all('/\[(\d):([^\]]*)\]/', $r['out'], $m, PREG_SET_ORDER);
foreach ($m as [, $n, $what]) {
    echo $n, ' ', preg_replace('/^om-[0-9a-f]+-\d+-(\d+)/', 'traced as record $1', $what), "\n";
}
echo implode(',', array_map(fn($l) => $l['rid'], $r['lines'])), "\n";
unlink($script);
unlink($health);
unlink("$health.n");
?>
--EXPECT--
1 traced as record 1
2 untraced reset
3 traced as record 2
4 traced as record 3
1,2,3
