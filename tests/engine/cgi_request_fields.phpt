--TEST--
CGI request: id header, host, URI and document root with their fallbacks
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
$dir = ombrix_tmp('-site');
mkdir("$dir/shop", 0777, true);
$script = "$dir/shop/index.php";
file_put_contents($script, '<?php echo ombrix_request_id();');

$cases = [
    'environment values' => ['HTTP_HOST' => 'shop.example', 'REQUEST_URI' => '/shop?id=7&b=', 'DOCUMENT_ROOT' => '/srv/www'],
    'empty host falls back to SERVER_NAME' => ['HTTP_HOST' => '', 'SERVER_NAME' => 'named.example', 'REQUEST_URI' => '/x'],
    'empty REQUEST_URI keeps the start value' => ['REQUEST_URI' => ''],
    'no document root: the script directory' => ['DOCUMENT_ROOT' => null],
    'empty document root: the script directory' => ['DOCUMENT_ROOT' => ''],
    'long URI and method are cut' => ['REQUEST_URI' => '/' . str_repeat('u', 1499), 'REQUEST_METHOD' => str_repeat('M', 20)],
];
foreach ($cases as $name => $env) {
    $r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'env' => $env]);
    $l = ombrix_one_line($r);
    echo "$name:\n";
    $ids = $r['headers']['x-ombrix-id'] ?? [];
    printf("  header=%d matches=%s id=%s\n", count($ids), var_export($ids && $ids[0] === $r['out'] && $l['id'] === $ids[0], true),
        preg_match('/^om-[0-9a-f]+-\d{1,5}-1$/', $l['id']) ? 'ok' : $l['id']);
    printf("  host=%s method=%s uri=%s fp=%s docroot=%s\n", $l['host'], strlen($l['method']) > 15 ? 'long' : $l['method'],
        strlen($l['uri']) > 40 ? strlen($l['uri']) . ' bytes' : $l['uri'], $l['uri_fp'] ?? '(none)',
        str_replace($dir, 'DIR', $l['docroot'] ?? '(none)'));
}
// With ombrix.emit_header=0 the request is traced without the header.
$r = ombrix_run('', ['sapi' => 'cgi', 'script' => $script, 'ini' => ['ombrix.emit_header' => '0']]);
var_dump(isset($r['headers']['x-ombrix-id']), count($r['lines']), $r['lines'][0]['id'] === $r['out']);
unlink($script);
rmdir("$dir/shop");
rmdir($dir);
?>
--EXPECT--
environment values:
  header=1 matches=true id=ok
  host=shop.example method=GET uri=/shop?id=7&b= fp=/shop?b=*&id=* docroot=/srv/www
empty host falls back to SERVER_NAME:
  header=1 matches=true id=ok
  host=named.example method=GET uri=/x fp=(none) docroot=DIR/shop
empty REQUEST_URI keeps the start value:
  header=1 matches=true id=ok
  host=- method=GET uri=- fp=(none) docroot=DIR/shop
no document root: the script directory:
  header=1 matches=true id=ok
  host=- method=GET uri=- fp=(none) docroot=DIR/shop
empty document root: the script directory:
  header=1 matches=true id=ok
  host=- method=GET uri=- fp=(none) docroot=DIR/shop
long URI and method are cut:
  header=1 matches=true id=ok
  host=- method=MMMMMMMMMMMMMMM uri=1023 bytes fp=(none) docroot=DIR/shop
bool(false)
int(1)
bool(true)
