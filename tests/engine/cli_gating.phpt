--TEST--
Command-line runs are traced only with ombrix.trace_cli; the built-in web server always
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$code = 'var_dump(ombrix_is_tracing(), ombrix_request_id());';
$r = ombrix_run($code, ['ini' => ['ombrix.trace_cli' => '0']]);
echo $r['out'];
var_dump(count($r['lines']));
$r = ombrix_run($code, ['ini' => ['ombrix.trace_cli' => '1']]);
echo preg_replace('/string\(\d+\) "om-[0-9a-f]+-\d+-1"/', 'ID', $r['out']);
$line = ombrix_one_line($r);
var_dump($line['method'], $line['uri'], $line['host'], $line['rid']);

// The built-in web server is not the command-line interface: traced with trace_cli=0.
$trace = ombrix_tmp('.jsonl');
$docroot = ombrix_tmp('-root');
mkdir($docroot);
file_put_contents("$docroot/index.php", '<?php echo ombrix_is_tracing() ? "traced:" . ombrix_request_id() : "untraced";');
$sock = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($sock, false), ':'), 1);
fclose($sock);
$cmd = [PHP_BINARY, '-d', 'extension=' . ombrix_so(), '-d', "ombrix.output_path=$trace",
        '-d', "ombrix.health_path=$trace.health", '-d', 'ombrix.trace_cli=0', '-S', "127.0.0.1:$port", '-t', $docroot];
$server = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
$body = false;
for ($i = 0; $i < 100 && $body === false; $i++) {
    usleep(50000);
    $body = @file_get_contents("http://127.0.0.1:$port/index.php?q=1");
}
$hdr = array_values(array_filter($http_response_header ?? [], fn($h) => stripos($h, 'X-Ombrix-ID:') === 0));
proc_terminate($server);
proc_close($server);
echo preg_replace('/om-[0-9a-f]+-\d+-\d+/', 'om-ID', $body), "\n";
var_dump(count($hdr), $hdr && substr($body, 7) === trim(substr($hdr[0], 12)));
$lines = array_map(fn($l) => json_decode($l, true), array_filter(explode("\n", (string)@file_get_contents($trace))));
$l = end($lines);
var_dump($l['uri'], $l['uri_fp'], $l['method'], $l['host'] === "127.0.0.1:$port", $l['docroot'] === $docroot);
unlink("$docroot/index.php");
rmdir($docroot);
@unlink($trace);
@unlink("$trace.health");
?>
--EXPECT--
bool(false)
bool(false)
int(0)
bool(true)
ID
string(1) "-"
string(1) "-"
string(1) "-"
int(1)
traced:om-ID
int(1)
bool(true)
string(14) "/index.php?q=1"
string(14) "/index.php?q=*"
string(3) "GET"
bool(true)
bool(true)
