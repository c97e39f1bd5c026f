--TEST--
Trace context: reading traceparent and tracestate at request start takes no request memory and changes no output (the same CGI request with and without the extension)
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
// What the script sees and how much request memory it has when it starts.
$code = 'echo memory_get_usage(), " ", memory_get_usage(true), " ", $_SERVER["HTTP_TRACEPARENT"] ?? "-", " ",'
    . ' $_SERVER["HTTP_TRACESTATE"] ?? "-", " ", getenv("HTTP_TRACESTATE") ?: "-";';
$script = ombrix_tmp('.php');
file_put_contents($script, "<?php\n" . $code);
$env = ['HTTP_TRACEPARENT' => '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01',
        'HTTP_TRACESTATE' => 'congo=t61rcWkgMzE,' . 'rojo=00f067aa0ba902b7' . ',k' . str_repeat('x', 200) . '=v'];
foreach (['with both headers' => $env, 'with neither' => ['HTTP_TRACEPARENT' => null]] as $name => $e) {
    $without = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'no_ext' => true, 'env' => $e]);
    // Without the X-Ombrix-ID header, whose line the SAPI keeps in request
    // memory: the one thing tracing a request adds there.
    $with = ombrix_run('', ['sapi' => 'cgi', 'script' => $script,
        'ini' => ['ombrix.mode' => 'all', 'ombrix.emit_header' => '0'], 'env' => $e]);
    $l = ombrix_one_line($with);
    echo "$name: traced ", count($with['lines']), ", parent ", $l['parent_span_id'] ?? '(none)',
        ", same output and memory: ", var_export($with['out'] === $without['out'] && $without['out'] !== '', true), "\n";
    if ($with['out'] !== $without['out']) {
        echo "  without: {$without['out']}\n  with:    {$with['out']}\n";
    }
}
unlink($script);
?>
--EXPECT--
with both headers: traced 1, parent 00f067aa0ba902b7, same output and memory: true
with neither: traced 1, parent (none), same output and memory: true
