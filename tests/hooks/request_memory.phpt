--TEST--
Stored calls, statements, marks and errors take nothing from the request's memory: memory_get_usage(), its peak and memory_peak_mb are those of the run without the extension, in every output mode
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
require __DIR__ . '/../engine/ring/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
if (getenv('USE_ZEND_ALLOC') === '0') die('skip needs the engine allocator');
echo omx_skip_unless(['curl', 'pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';
require __DIR__ . '/../engine/ring/ring.inc';

/*
 * The workloads, after PHP's own "reusing a curl handle leaks memory"
 * check: 1,024 curl_exec on one handle; 120 statements of 2 KB, 60 marks
 * and 25 notices. The script reports memory_get_usage() at its start and
 * what the workload added, then takes 64 KiB pieces: with fill -1 until the
 * engine has to get another chunk from the system (how many fit), else
 * exactly fill of them; last its real peak. Marks are set through the
 * function named by the last argument (without the extension is_callable,
 * a name as long), so that both runs compile the same script.
 */
$app = omx_script('app/memory.php', <<<'PHP'
<?php
[, $kind, $fill, $base, $mark] = $argv;
$start = memory_get_usage();
if ($kind === 'curl') {
    $ch = curl_init();
    $fp = fopen('/dev/null', 'w');
    for ($i = 0; $i < 1024; $i++) {
        curl_setopt($ch, CURLOPT_URL, "$base/ok?i=$i");
        curl_setopt($ch, CURLOPT_FILE, $fp);
        curl_exec($ch);
    }
} else {
    $db = new PDO('sqlite::memory:');
    for ($i = 0; $i < 120; $i++) {
        $db->query("SELECT $i, '" . str_repeat('s', 2000) . "'");
    }
    for ($i = 0; $i < 60; $i++) {
        $mark("mark $i " . str_repeat('m', 80));
    }
    for ($i = 0; $i < 25; $i++) {
        trigger_error("notice $i " . str_repeat('e', 300), E_USER_NOTICE);
    }
}
$added = memory_get_usage() - $start;
$pieces = [];
$real = memory_get_usage(true);
for ($n = 0; $fill < 0 ? memory_get_usage(true) === $real : $n < $fill; $n++) {
    $pieces[] = str_repeat('z', 65536);
}
echo json_encode(['start' => $start, 'added' => $added, 'pieces' => $n, 'peak' => memory_get_peak_usage(true)]), "\n";
PHP);

$base = omx_http_base();
/* Without the profiler's observer: with any observer registered the engine
 * gives every request a run-time cache for all internal functions, which
 * is not what is measured here. */
$common = ['display_errors' => '0', 'log_errors' => '0', 'ombrix.profile_functions' => '0'];
$peer = in_array(getenv('OMBRIX_TEST_EXPECT'), ['xdebug', 'tideways'], true);
foreach (['curl', 'sql'] as $kind) {
    $run = function (int $fill, array $ini, bool $ext) use ($app, $kind, $base, $common) {
        $r = omx_php($app, $ini + $common, $ext, [], [$kind, $fill, $base, $ext ? 'ombrix_mark' : 'is_callable']);
        $m = json_decode($r['out'], true);
        if (!is_array($m)) {
            echo "no figures from the $kind workload: ", $r['out'], $r['err'], "\n";
            exit(1);
        }
        return $m;
    };
    /* as many pieces as leave the last chunk nearly full without the
     * extension: a stored list in request memory would need another */
    $room = $run(-1, [], false)['pieces'];
    $plain = $run($room - 1, [], false);
    foreach (['file', 'shm', 'both'] as $mode) {
        $trace = omx_dir() . "/$kind-$mode.jsonl";
        $ring = ring_path("mem-$kind");
        $keep = $mode === 'file' ? null : ring_prepare_shared($ring, 1 << 20);
        $ini = ['ombrix.output_mode' => $mode, 'ombrix.shm_path' => $ring, 'ombrix.shm_size' => (string) (1 << 20)]
            + omx_trace_ini($trace);
        $m = $run($room - 1, $ini, true);
        $lines = [];
        if ($mode !== 'shm') {
            $lines[] = json_decode(file($trace)[0] ?? '', true);
        }
        if ($keep !== null) {
            $lines[] = ring_collect($keep)['lines'][0] ?? null;
            unlink($keep);
        }
        $stored = $kind === 'curl'
            ? array_map(fn($l) => [$l['http_count'] ?? 0, count($l['http_calls'] ?? [])], $lines)
            : array_map(fn($l) => [$l['db_count'] ?? 0, count($l['queries'] ?? []), count($l['marks'] ?? []),
                                   count($l['errors'] ?? [])], $lines);
        $want = $kind === 'curl' ? [1024, 50] : [120, 100, 50, 20];
        if ($kind === 'sql' && getenv('OMBRIX_TEST_EXPECT') === 'xdebug') {
            /* xdebug's develop mode takes the engine's error callback over:
             * no errors reach the trace */
            $want[3] = 0;
        }
        $peak_mb = array_map(fn($l) => $l['memory_peak_mb'] ?? null, $lines);
        omx_check(array_unique($stored, SORT_REGULAR) === [$want], "$kind, $mode: the trace holds the stored entries", $stored);
        /* A peer profiler (robustness runs) keeps an entry per function
         * pair in request memory, so the extension's curl_getinfo calls cost
         * it one entry: within the kilobyte PHP's own check allows. */
        $same = $m['added'] === $plain['added']
            || ($kind === 'curl' && $peer && $m['added'] > $plain['added'] && $m['added'] - $plain['added'] < 1024);
        omx_check($same, "$kind, $mode: memory_get_usage() grows by what it grows without the extension",
            [$plain['added'], $m['added']]);
        omx_check($m['start'] === $plain['start'], "$kind, $mode: memory_get_usage() at the start is the same", [$plain['start'], $m['start']]);
        omx_check($m['pieces'] === $plain['pieces'] && $m['peak'] === $plain['peak'],
            "$kind, $mode: the real peak is the same", [$plain, $m]);
        omx_check(array_unique($peak_mb) === [round($plain['peak'] / 1048576, 2)],
            "$kind, $mode: memory_peak_mb is the peak without the extension", [$plain['peak'] / 1048576, $peak_mb]);
    }
}
?>
--EXPECTF--
ok: curl, file: the trace holds the stored entries
ok: curl, file: memory_get_usage() grows by what it grows without the extension
ok: curl, file: memory_get_usage() at the start is the same
ok: curl, file: the real peak is the same
ok: curl, file: memory_peak_mb is the peak without the extension
ok: curl, shm: the trace holds the stored entries
ok: curl, shm: memory_get_usage() grows by what it grows without the extension
ok: curl, shm: memory_get_usage() at the start is the same
ok: curl, shm: the real peak is the same
ok: curl, shm: memory_peak_mb is the peak without the extension
ok: curl, both: the trace holds the stored entries
ok: curl, both: memory_get_usage() grows by what it grows without the extension
ok: curl, both: memory_get_usage() at the start is the same
ok: curl, both: the real peak is the same
ok: curl, both: memory_peak_mb is the peak without the extension
ok: sql, file: the trace holds the stored entries
ok: sql, file: memory_get_usage() grows by what it grows without the extension
ok: sql, file: memory_get_usage() at the start is the same
ok: sql, file: the real peak is the same
ok: sql, file: memory_peak_mb is the peak without the extension
ok: sql, shm: the trace holds the stored entries
ok: sql, shm: memory_get_usage() grows by what it grows without the extension
ok: sql, shm: memory_get_usage() at the start is the same
ok: sql, shm: the real peak is the same
ok: sql, shm: memory_peak_mb is the peak without the extension
ok: sql, both: the trace holds the stored entries
ok: sql, both: memory_get_usage() grows by what it grows without the extension
ok: sql, both: memory_get_usage() at the start is the same
ok: sql, both: the real peak is the same
ok: sql, both: memory_peak_mb is the peak without the extension
