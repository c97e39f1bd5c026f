--TEST--
URIs on the ignore list are not traced and get no header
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
$cases = [
    ['/health, /status', '/status/deep'],
    ['/health, /status', '/health?probe=1'],
    ['/health ,/status', '/health'],
    ['/health', '/Health'],
    ['/api/', '/api'],
    ['   ', '/anything'],
    [',,/x,,', '/x1'],
];
foreach ($cases as [$list, $uri]) {
    // Behind a front controller: the script is /index.php, the URI the
    // server passed (and the trace line reports) is REQUEST_URI.
    $r = ombrix_run('echo "body";', ['sapi' => 'cgi', 'ini' => ['ombrix.ignore_uris' => $list],
                                     'env' => ['SCRIPT_NAME' => '/index.php', 'REQUEST_URI' => $uri]]);
    printf("%-20s %-16s %s header=%d body=%s\n", "'$list'", $uri, count($r['lines']) ? 'traced ' : 'ignored',
           count($r['headers']['x-ombrix-id'] ?? []), $r['out']);
}

// The list is matched against the URI the trace line reports; without a
// REQUEST_URI (or with an empty one) that is the engine's request URI, the
// script name under CGI.
$uris = [
    ['/status', '/index.php', '/status'],
    ['/index', '/index.php', '/status'],
    ['/index', '/index.php', null],
    ['/index', '/index.php', ''],
    ['/status', '/index.php', null],
];
foreach ($uris as [$list, $script, $request_uri]) {
    $r = ombrix_run('', ['sapi' => 'cgi', 'ini' => ['ombrix.ignore_uris' => $list],
                         'env' => ['SCRIPT_NAME' => $script, 'REQUEST_URI' => $request_uri]]);
    printf("%-8s REQUEST_URI=%-8s %s\n", $list, var_export($request_uri, true),
           $r['lines'] ? 'traced uri=' . $r['lines'][0]['uri'] : 'ignored');
}

// The command line SAPI passes no REQUEST_URI at request start (an
// environment variable of that name only reaches $_SERVER later).
$r = ombrix_run('', ['ini' => ['ombrix.ignore_uris' => '/status'], 'env' => ['REQUEST_URI' => '/status']]);
echo 'cli: ', count($r['lines']), "\n";

// The request number of an ignored request is not given back: with the
// same process serving three requests, the third one is number 3.
$script = ombrix_tmp('.php');
file_put_contents($script, '<?php static $n; echo ombrix_request_id() ?: "-", "\n";');
$trace = ombrix_tmp('.jsonl');
$r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'trace' => $trace, 'args' => ['-T', '3'],
                     'env' => ['REQUEST_URI' => '/x']]);
$ids = array_map(fn($l) => $l['rid'], $r['lines']);
echo implode(',', $ids), "\n";
@unlink($trace);
unlink($script);
?>
--EXPECT--
'/health, /status'   /status/deep     ignored header=0 body=body
'/health, /status'   /health?probe=1  ignored header=0 body=body
'/health ,/status'   /health          traced  header=1 body=body
'/health'            /Health          traced  header=1 body=body
'/api/'              /api             traced  header=1 body=body
'   '                /anything        traced  header=1 body=body
',,/x,,'             /x1              ignored header=0 body=body
/status  REQUEST_URI='/status' ignored
/index   REQUEST_URI='/status' traced uri=/status
/index   REQUEST_URI=NULL     ignored
/index   REQUEST_URI=''       ignored
/status  REQUEST_URI=NULL     traced uri=/index.php
cli: 1
1,2,3
