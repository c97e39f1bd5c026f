--TEST--
Information page: the counters of the process as they grow over its requests
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/info.inc';
$ring = '/dev/shm/' . basename(ombrix_tmp('-ring'));
$uid = (string)posix_geteuid();
$labels = ['JSONL Writer (O_APPEND, one write per record)', 'Ring Buffer', 'Ring Buffer Stats'];
$cases = [
    'trace file' => [],
    'trace file that cannot be opened' => ['ombrix.output_path' => '/nonexistent-dir/trace.jsonl'],
    'trace file and per-user ring' => ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => "$ring-%u"],
];
foreach ($cases as $label => $ini) {
    // One php-cgi process, three requests: the page of each shows what the
    // requests before it wrote.
    $r = ombrix_run('echo "<page>"; ' . INFO_CODE, ['sapi' => 'cgi', 'ini' => $ini, 'args' => ['-T', '3']]);
    echo "$label:\n";
    foreach (array_slice(explode('<page>', $r['out']), 1) as $n => $page) {
        [$rows] = info_rows_html($page);
        $shown = array_map(fn($k) => $rows[$k] ?? '(none)', $labels);
        echo '  ', $n + 1, ': ', str_replace([$ring, "-$uid"], ['RING', '-UID'], implode(' | ', $shown)), "\n";
    }
    @unlink("$ring-$uid");
}
?>
--EXPECT--
trace file:
  1: 0 records, 0 write errors | Inactive | (none)
  2: 1 records, 0 write errors | Inactive | (none)
  3: 2 records, 0 write errors | Inactive | (none)
trace file that cannot be opened:
  1: 0 records, 0 write errors | Inactive | (none)
  2: 0 records, 1 write errors | Inactive | (none)
  3: 0 records, 2 write errors | Inactive | (none)
trace file and per-user ring:
  1: 0 records, 0 write errors | per-user (%u/%g), attached at the first traced request | (none)
  2: 1 records, 0 write errors | RING-UID | 1 records, 0 drops, 0.0% full
  3: 2 records, 0 write errors | RING-UID | 2 records, 0 drops, 0.0% full
