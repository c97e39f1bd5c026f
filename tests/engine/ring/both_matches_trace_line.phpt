--TEST--
Ring output "both": the collector's line for the ring record equals the trace file line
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
    'full level with marks and errors' => ['ini' => ['ombrix.mode' => 'all'],
        'code' => 'ombrix_mark("a"); ombrix_mark("tab\there"); trigger_error("careful \"quoted\"", E_USER_WARNING); echo $undefined;'],
    'summary level, status 404' => ['ini' => [], 'code' => 'http_response_code(404); ombrix_mark("only");'],
    'a child of the caller (traceparent and tracestate)' => ['ini' => ['ombrix.mode' => 'all'], 'code' => 'echo 1;',
        'env' => ['HTTP_TRACEPARENT' => '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00',
                  'HTTP_TRACESTATE' => 'a=b']],
];
foreach ($cases as $name => $case) {
    $path = ring_path('both');
    $keep = ring_prepare_shared($path);
    $r = ombrix_run($case['code'], [
        'sapi' => 'cgi',
        'ini' => $case['ini'] + ['ombrix.output_mode' => 'both', 'ombrix.shm_path' => $path, 'ombrix.shm_size' => '65728',
                                 'display_errors' => '0'],
        'env' => ($case['env'] ?? []) + ['HTTP_HOST' => 'both.example', 'REQUEST_URI' => '/p?b=2&a=1', 'DOCUMENT_ROOT' => '/srv/both'],
    ]);
    $jsonl = ombrix_one_line($r);
    $c = ring_collect($keep);
    unlink($keep);
    echo "$name: ", count($r['lines']), " trace line, ", count($c['lines']), " ring line\n";
    $ring = $c['lines'][0];
    // The two are written at the same moment; only the second may differ.
    $ts_ok = abs($ring['ts'] - $jsonl['ts']) <= 1;
    unset($ring['ts'], $jsonl['ts']);
    echo "  same keys in the same order: ", var_export(array_keys($ring) === array_keys($jsonl), true), "\n";
    echo "  same values: ", var_export($ring === $jsonl, true), ", ts within a second: ", var_export($ts_ok, true), "\n";
    echo "  level {$jsonl['level']}, status {$jsonl['status']}, marks ", count($jsonl['marks'] ?? []), ", errors ", count($jsonl['errors'] ?? []), "\n";
    printf("  trace %s, span %s, parent %s, flags %d\n", strlen($ring['trace_id']) === 32 ? 'yes' : 'no',
        strlen($ring['span_id']) === 16 ? 'yes' : 'no', $ring['parent_span_id'] ?? '(none)', $ring['trace_flags']);
    if ($ring !== $jsonl) {
        var_dump(array_diff_assoc(array_map('json_encode', $ring), array_map('json_encode', $jsonl)));
    }
}
?>
--EXPECT--
full level with marks and errors: 1 trace line, 1 ring line
  same keys in the same order: true
  same values: true, ts within a second: true
  level full, status 200, marks 2, errors 2
  trace yes, span yes, parent (none), flags 3
summary level, status 404: 1 trace line, 1 ring line
  same keys in the same order: true
  same values: true, ts within a second: true
  level summary, status 404, marks 1, errors 0
  trace yes, span yes, parent (none), flags 3
a child of the caller (traceparent and tracestate): 1 trace line, 1 ring line
  same keys in the same order: true
  same values: true, ts within a second: true
  level full, status 200, marks 0, errors 0
  trace yes, span yes, parent 00f067aa0ba902b7, flags 0
