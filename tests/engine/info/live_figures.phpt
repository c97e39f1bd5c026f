--TEST--
Information page: the counters of the process as they grow over its requests
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
?>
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

// Profiled on demand: a control entry for the script's directory (the
// document root when the server sets none) and a plugin function called
// before the page. The first request maps the control file and classifies
// the script and the plugin file; later ones find both in the cache.
$site = ombrix_tmp('-site');
mkdir("$site/wp-content/plugins/p", 0700, true);
file_put_contents("$site/wp-content/plugins/p/p.php", '<?php function p_run() { return 1; }');
file_put_contents("$site/index.php", '<?php require_once __DIR__ . "/wp-content/plugins/p/p.php"; p_run(); echo "<page>"; ' . INFO_CODE);
// Short enough for the row's 63 characters.
$control = '/tmp/omx-ctl-' . getmypid();
$entry = strrev(hex2bin(hash('fnv1a64', $site))) . pack('P', time() + 600) . pack('vvV', 100, 1, 0) . str_repeat("\0", 136);
file_put_contents($control, str_pad(pack('VVVVVVP', 0x4F425843, 1, 2, 1, 16, 0, 0) . str_repeat("\0", 32) . $entry, 41024, "\0"));
$r = ombrix_run('', ['sapi' => 'cgi', 'script' => "$site/index.php", 'args' => ['-T', '3'], 'env' => ['REQUEST_URI' => '/'],
                     'ini' => ['ombrix.profile_mode' => 'off', 'ombrix.control_path' => $control]]);
echo "profiled on demand:\n";
foreach (array_slice(explode('<page>', $r['out']), 1) as $n => $page) {
    [$rows] = info_rows_html($page);
    echo '  ', $n + 1, ': ', $rows['Profile Classification Cache'] ?? '(none)', ' | ',
         str_replace($control, 'CONTROL', $rows['Control Table (shm)'] ?? '(none)'), "\n";
}
unlink($control);
unlink("$site/wp-content/plugins/p/p.php");
unlink("$site/index.php");
rmdir("$site/wp-content/plugins/p"); rmdir("$site/wp-content/plugins"); rmdir("$site/wp-content"); rmdir($site);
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
profiled on demand:
  1: 1 names, 0 hits, 2 misses, 0 evictions | CONTROL (mapped, 1 on-demand requests)
  2: 1 names, 2 hits, 2 misses, 0 evictions | CONTROL (mapped, 2 on-demand requests)
  3: 1 names, 4 hits, 2 misses, 0 evictions | CONTROL (mapped, 3 on-demand requests)
