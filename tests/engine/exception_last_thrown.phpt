--TEST--
A request that ends with a status of 500 or more without an uncaught exception carries the last exception thrown during it (class, message, place): a front controller that catches and renders its error page, under php-cgi
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';

// A front controller of its own: runs the action, and on an exception
// logs nothing and renders an error page with the status it chose.
$front = '
register_shutdown_function(function () { echo "\nmemory=", memory_get_usage(), "\n"; });
function render_error(Throwable $e, int $status) {
    http_response_code($status);
    echo "<h1>Error ", $status, "</h1>";
}
function dispatch(callable $action, int $status) {
    try {
        $action();
        echo "ok";
    } catch (Throwable $e) {
        render_error($e, $status);
    }
}
';
$cases = [
    'caught, 500 rendered' => 'dispatch(function () { throw new PDOException("db down"); }, 500);',
    'a later caught one overwrites' => '
        try { throw new InvalidArgumentException("first, handled"); } catch (Exception $e) {}
        dispatch(function () { throw new RuntimeException("second"); }, 500);',
    'caught, 503' => 'dispatch(function () { throw new LengthException("busy"); }, 503);',
    'caught, 404 page' => 'dispatch(function () { throw new OutOfBoundsException("no route"); }, 404);',
    'a 500 with nothing thrown' => 'http_response_code(500); echo "plain";',
    'a TypeError caught, 500' => 'dispatch(function () { strlen([]); }, 500);',
    'exit() in a finally drops the exception in flight, 500 set' => '
        http_response_code(500);
        try { throw new UnexpectedValueException("dropped by exit"); } finally { echo "bye"; exit(0); }',
];
foreach ($cases as $name => $body) {
    $script = ombrix_tmp('.php');
    file_put_contents($script, "<?php\n" . $front . $body);
    // Without the response header, whose line the SAPI keeps in the
    // request's memory: the comparison is about what a throw costs.
    $opts = ['script' => $script, 'sapi' => 'cgi', 'ini' => ['ombrix.emit_header' => '0']];
    $with = ombrix_run('', $opts);
    $without = ombrix_run('', $opts + ['no_ext' => true]);
    unlink($script);
    echo "== $name: output and memory ", $with['out'] === $without['out'] ? 'same' : "DIFFERENT:\n{$with['out']}\n---\n{$without['out']}", "\n";
    $line = ombrix_one_line($with);
    echo "status {$line['status']}: ";
    if (!array_key_exists('exception', $line)) {
        echo "no exception\n";
        continue;
    }
    $x = $line['exception'];
    printf("%s %s \"%s\" at %s:%d, members %s\n", $x['kind'], $x['class'], $x['msg'],
           $x['file'] === $script ? 'SCRIPT' : $x['file'], $x['line'], implode(',', array_keys($x)));
}
?>
--EXPECTF--
== caught, 500 rendered: output and memory same
status 500: thrown PDOException "db down" at SCRIPT:16, members kind,class,msg,file,line
== a later caught one overwrites: output and memory same
status 500: thrown RuntimeException "second" at SCRIPT:18, members kind,class,msg,file,line
== caught, 503: output and memory same
status 503: thrown LengthException "busy" at SCRIPT:16, members kind,class,msg,file,line
== caught, 404 page: output and memory same
status 404: no exception
== a 500 with nothing thrown: output and memory same
status 500: no exception
== a TypeError caught, 500: output and memory same
status 500: thrown TypeError "strlen(): Argument #1 ($string) must be of type string, array given" at SCRIPT:16, members kind,class,msg,file,line
== exit() in a finally drops the exception in flight, 500 set: output and memory same
status 500: thrown UnexpectedValueException "dropped by exit" at SCRIPT:18, members kind,class,msg,file,line
