--TEST--
Trace context after pcntl_fork() in a traced request: the child's request keeps the trace and the parent span id, and gets a span id of its own (line and ombrix_span_id())
--EXTENSIONS--
pcntl
--SKIPIF--
<?php
require_once __DIR__ . '/ombrix.inc';
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$code = <<<'PHP'
$before = ombrix_span_id();
$pid = pcntl_fork();
if ($pid === 0) {
    file_put_contents(getenv('FORK_OUT'), json_encode([$before, ombrix_span_id(), ombrix_trace_id()]));
    exit(0);
}
pcntl_waitpid($pid, $status);
echo json_encode([$before, ombrix_span_id()]);
PHP;
$out = ombrix_tmp('.fork');
$r = ombrix_run($code, ['ini' => ['ombrix.mode' => 'all'], 'env' => ['FORK_OUT' => $out,
    'HTTP_TRACEPARENT' => '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01']]);
[$child_before, $child_span, $child_trace] = json_decode(file_get_contents($out), true);
[$parent_before, $parent_span] = json_decode($r['out'], true);
unlink($out);
$by_span = array_column($r['lines'], null, 'span_id');
echo count($r['lines']), " lines\n";
echo "parent's span unchanged by the fork: ", var_export($parent_before === $parent_span && $child_before === $parent_span, true), "\n";
echo "child's span its own: ", var_export($child_span !== $parent_span && preg_match('/^[0-9a-f]{16}$/', $child_span) === 1, true), "\n";
foreach (['parent' => $parent_span, 'child' => $child_span] as $who => $span) {
    $l = $by_span[$span] ?? null;
    echo "$who line: ", $l === null ? 'missing' : "trace {$l['trace_id']}, parent {$l['parent_span_id']}", "\n";
}
echo "child's ombrix_trace_id(): $child_trace\n";
?>
--EXPECT--
2 lines
parent's span unchanged by the fork: true
child's span its own: true
parent line: trace 4bf92f3577b34da6a3ce929d0e0e4736, parent 00f067aa0ba902b7
child line: trace 4bf92f3577b34da6a3ce929d0e0e4736, parent 00f067aa0ba902b7
child's ombrix_trace_id(): 4bf92f3577b34da6a3ce929d0e0e4736
