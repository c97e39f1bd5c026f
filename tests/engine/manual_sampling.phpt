--TEST--
Manual mode samples requests by ombrix.manual_sample_rate; other modes trace every request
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
$script = ombrix_tmp('.php');
file_put_contents($script, '<?php echo ombrix_is_tracing() ? "<T>" : "<->";');
foreach ([['manual', '0'], ['manual', '100'], ['manual', '-1'], ['manual', '50'], ['all', '0'],
          ['smart', '0'], ['whatever', '0']] as [$mode, $rate]) {
    $trace = ombrix_tmp('.jsonl');
    // One CGI process serves 200 requests: the roll is drawn per request.
    $r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'trace' => $trace, 'args' => ['-q', '-T', '200'],
        'ini' => ['ombrix.mode' => $mode, 'ombrix.manual_sample_rate' => $rate]]);
    $traced = substr_count($r['out'], '<T>');
    $levels = array_unique(array_map(fn($l) => $l['level'], $r['lines']));
    sort($levels);
    $shown = $mode === 'manual' && $rate === '50' ? ($traced > 50 && $traced < 150 ? 'about half' : $traced) : $traced;
    printf("%-8s rate %-4s traced %s, lines %s, levels %s\n", $mode, $rate, $shown,
           count($r['lines']) === $traced ? 'match' : count($r['lines']), implode('/', $levels) ?: '-');
    @unlink($trace);
}
unlink($script);
?>
--EXPECT--
manual   rate 0    traced 0, lines match, levels -
manual   rate 100  traced 200, lines match, levels normal
manual   rate -1   traced 0, lines match, levels -
manual   rate 50   traced about half, lines match, levels normal
all      rate 0    traced 200, lines match, levels full
smart    rate 0    traced 200, lines match, levels summary
whatever rate 0    traced 200, lines match, levels summary
