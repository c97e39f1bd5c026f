--TEST--
Ring output "both" with an exception: the collector's line equals the trace file line for an uncaught exception with its chain and frames, and for the last thrown one behind a 500 page
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
$cases = [
    'uncaught' => '
        function deeper($n) { if ($n === 0) { throw new RuntimeException("outer \"quoted\"\n\t", 1, new LogicException("inner")); } deeper($n - 1); }
        deeper(25);',
    'thrown, then a 500 page' => '
        try { throw new DomainException("no such order"); } catch (Exception $e) { http_response_code(500); echo "error page"; }',
];
foreach ($cases as $name => $code) {
    $path = ring_path('exc');
    $keep = ring_prepare_shared($path, 1048576 + 192);
    $r = ombrix_run($code, [
        'sapi' => 'cgi',
        'ini' => ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => (string)(1048576 + 192),
                  'display_errors' => '0'],
        'env' => ['HTTP_HOST' => 'exc.example', 'REQUEST_URI' => '/x', 'DOCUMENT_ROOT' => '/srv/exc'],
    ]);
    $jsonl = ombrix_one_line($r);
    $c = ring_collect($keep);
    unlink($keep);
    $ring = $c['lines'][0] ?? [];
    unset($ring['ts'], $jsonl['ts']);
    $x = $jsonl['exception'] ?? [];
    printf("%s: %s %s, %d previous, %d frames, status %d\n", $name, $x['kind'] ?? '-', $x['class'] ?? '-',
           count($x['previous'] ?? []), count($x['frames'] ?? []), $jsonl['status']);
    echo "  same as the trace line: ", var_export($ring === $jsonl, true), "\n";
    if ($ring !== $jsonl) {
        var_dump(array_diff_assoc(array_map('json_encode', $ring), array_map('json_encode', $jsonl)));
    }
}
?>
--EXPECT--
uncaught: uncaught RuntimeException, 1 previous, 20 frames, status 500
  same as the trace line: true
thrown, then a 500 page: thrown DomainException, 0 previous, 0 frames, status 500
  same as the trace line: true
