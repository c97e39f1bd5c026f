--TEST--
With the master switch off nothing is traced and the functions report an idle extension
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
$code = 'trigger_error("still reported", E_USER_NOTICE); ombrix_mark("m");
var_dump(ombrix_is_tracing(), ombrix_request_id(), ombrix_mark("x"));';
$r = ombrix_run($code, ['ini' => ['ombrix.master_switch' => '0']]);
echo $r['out'], trim($r['err']), "\n";
var_dump($r['raw']);
$r = ombrix_run($code, ['ini' => ['ombrix.master_switch' => '0'], 'sapi' => 'cgi']);
var_dump(isset($r['headers']['x-ombrix-id']), $r['raw']);
// ombrix.enabled=0 likewise traces nothing.
$r = ombrix_run($code, ['ini' => ['ombrix.enabled' => '0'], 'sapi' => 'cgi']);
var_dump(isset($r['headers']['x-ombrix-id']), $r['raw']);
?>
--EXPECTF--
bool(false)
bool(false)
NULL
Notice: still reported in %s on line 2
string(0) ""
bool(false)
string(0) ""
bool(false)
string(0) ""
