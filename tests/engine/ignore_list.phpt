--TEST--
URIs on the ignore list are not traced and get no header
--EXTENSIONS--
ombrix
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

    // Under CGI the request URI known at request start is the script name.
    $r = ombrix_run('echo "body";', ['sapi' => 'cgi', 'ini' => ['ombrix.ignore_uris' => $list],
                                     'env' => ['SCRIPT_NAME' => $uri]]);
    printf("%-20s %-16s %s header=%d body=%s\n", "'$list'", $uri, count($r['lines']) ? 'traced ' : 'ignored',
           count($r['headers']['x-ombrix-id'] ?? []), $r['out']);
}

// The test uses the start-up URI, not the REQUEST_URI that request finish reports.
$r = ombrix_run('', ['sapi' => 'cgi', 'ini' => ['ombrix.ignore_uris' => '/status'],
                     'env' => ['SCRIPT_NAME' => '/index.php', 'REQUEST_URI' => '/status']]);
echo count($r['lines']), ' ', $r['lines'][0]['uri'], "\n";
$r = ombrix_run('', ['sapi' => 'cgi', 'ini' => ['ombrix.ignore_uris' => '/index'],
                     'env' => ['SCRIPT_NAME' => '/index.php', 'REQUEST_URI' => '/status']]);
echo count($r['lines']), "\n";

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
1 /status
0
1,2,3
