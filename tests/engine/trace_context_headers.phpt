--TEST--
Trace context: a CGI request's traceparent and tracestate (as the web server passes them) make it the caller's child or start a new trace; the line's trace_id, span_id, parent_span_id and trace_flags, and ombrix_trace_id(), ombrix_span_id(), ombrix_traceparent()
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
$code = 'echo json_encode([ombrix_trace_id(), ombrix_span_id(), ombrix_traceparent()]);';
$trace = '4bf92f3577b34da6a3ce929d0e0e4736';
$parent = '00f067aa0ba902b7';
$cases = [
    'valid, sampled' => ["00-$trace-$parent-01", true],
    'valid, not sampled' => ["00-$trace-$parent-00", true],
    'valid, every flag bit' => ["00-$trace-$parent-ff", true],
    'a future version with more after it' => ["cc-$trace-$parent-01-later", true],
    'no header' => [null, false],
    'empty' => ['', false],
    'uppercase' => [strtoupper("00-$trace-$parent-01"), false],
    'version ff' => ["ff-$trace-$parent-01", false],
    'version 00 with more after it' => ["00-$trace-$parent-01-x", false],
    'cut short' => ["00-$trace-$parent-1", false],
    'zero trace id' => ['00-' . str_repeat('0', 32) . "-$parent-01", false],
    'zero parent id' => ["00-$trace-" . str_repeat('0', 16) . '-01', false],
    'two header lines combined' => ["00-$trace-$parent-01, 00-$trace-$parent-01", false],
];
$spans = [];
foreach ($cases as $name => [$header, $child]) {
    $r = ombrix_run($code, ['sapi' => 'cgi', 'ini' => ['ombrix.mode' => 'all'],
        'env' => ['HTTP_TRACEPARENT' => $header, 'HTTP_TRACESTATE' => 'vendor=x,other=y']]);
    $l = ombrix_one_line($r);
    [$fn_trace, $fn_span, $fn_tp] = json_decode($r['out'], true);
    $spans[] = $l['span_id'];
    $keys = array_keys($l);
    $at = array_search('id', $keys, true);
    printf("%s: %s\n", $name, $child ? 'child' : 'new trace');
    printf("  trace_id %s, parent %s, flags %d, members after id: %s\n",
        $l['trace_id'] === $trace ? 'the caller\'s' : (preg_match('/^[0-9a-f]{32}$/', $l['trace_id']) ? 'new' : 'BAD ' . $l['trace_id']),
        $l['parent_span_id'] ?? '(none)', $l['trace_flags'], implode(',', array_slice($keys, $at + 1, 4)));
    printf("  span_id %s, functions equal the line: %s, traceparent %s\n",
        preg_match('/^[0-9a-f]{16}$/', $l['span_id']) && $l['span_id'] !== $parent ? 'own' : 'BAD',
        var_export($fn_trace === $l['trace_id'] && $fn_span === $l['span_id'], true),
        $fn_tp === sprintf('00-%s-%s-%02x', $l['trace_id'], $l['span_id'], $l['trace_flags']) ? 'continues it' : "BAD $fn_tp");
}
echo "span ids distinct across runs: ", var_export(count(array_unique($spans)) === count($spans), true), "\n";

// Several requests of one php-cgi -T run: one trace (the caller's), a span each.
$r = ombrix_run($code, ['sapi' => 'cgi', 'args' => ['-T', '5'], 'ini' => ['ombrix.mode' => 'all'],
    'env' => ['HTTP_TRACEPARENT' => "00-$trace-$parent-01"]]);
echo "-T 5: ", count($r['lines']), " lines, one trace: ",
    var_export(count(array_unique(array_column($r['lines'], 'trace_id'))) === 1, true),
    ", distinct spans: ", count(array_unique(array_column($r['lines'], 'span_id'))), "\n";
$r = ombrix_run($code, ['sapi' => 'cgi', 'args' => ['-T', '5'], 'ini' => ['ombrix.mode' => 'all']]);
echo "-T 5 without a header: distinct traces: ", count(array_unique(array_column($r['lines'], 'trace_id'))),
    ", distinct spans: ", count(array_unique(array_column($r['lines'], 'span_id'))), "\n";

// Untraced (manual mode at a rate of 0): the functions give "".
$r = ombrix_run($code, ['sapi' => 'cgi', 'ini' => ['ombrix.mode' => 'manual', 'ombrix.manual_sample_rate' => '0'],
    'env' => ['HTTP_TRACEPARENT' => "00-$trace-$parent-01"]]);
echo "untraced: ", count($r['lines']), " lines, functions: ", $r['out'], "\n";
?>
--EXPECT--
valid, sampled: child
  trace_id the caller's, parent 00f067aa0ba902b7, flags 1, members after id: trace_id,span_id,parent_span_id,trace_flags
  span_id own, functions equal the line: true, traceparent continues it
valid, not sampled: child
  trace_id the caller's, parent 00f067aa0ba902b7, flags 0, members after id: trace_id,span_id,parent_span_id,trace_flags
  span_id own, functions equal the line: true, traceparent continues it
valid, every flag bit: child
  trace_id the caller's, parent 00f067aa0ba902b7, flags 3, members after id: trace_id,span_id,parent_span_id,trace_flags
  span_id own, functions equal the line: true, traceparent continues it
a future version with more after it: child
  trace_id the caller's, parent 00f067aa0ba902b7, flags 1, members after id: trace_id,span_id,parent_span_id,trace_flags
  span_id own, functions equal the line: true, traceparent continues it
no header: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
empty: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
uppercase: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
version ff: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
version 00 with more after it: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
cut short: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
zero trace id: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
zero parent id: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
two header lines combined: new trace
  trace_id new, parent (none), flags 3, members after id: trace_id,span_id,trace_flags,host
  span_id own, functions equal the line: true, traceparent continues it
span ids distinct across runs: true
-T 5: 5 lines, one trace: true, distinct spans: 5
-T 5 without a header: distinct traces: 5, distinct spans: 5
untraced: 0 lines, functions: ["","",""]
