--TEST--
ombrix_mark stores at most 50 marks of at most 63 bytes; ombrix_request_id matches the trace
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$code = <<<'PHP'
$r = [];
for ($i = 0; $i < 60; $i++) {
    $r[] = ombrix_mark($i === 0 ? str_repeat("n", 100) : "m$i");
}
ombrix_mark(42);
echo json_encode(array_unique($r)), ombrix_request_id();
PHP;
$run = ombrix_run($code);
$l = ombrix_one_line($run);
echo count($l['marks']), ' ', strlen($l['marks'][0]['n']), ' ', $l['marks'][49]['n'], "\n";
echo substr($run['out'], 0, 6), ' ', substr($run['out'], 6) === $l['id'] ? 'same id' : 'different id', "\n";
$r = ombrix_run('try { ombrix_mark(); } catch (ArgumentCountError $e) { echo get_class($e), "\n"; }
try { ombrix_mark([]); } catch (TypeError $e) { echo $e->getMessage(), "\n"; }
ombrix_mark(42); ombrix_mark("with\0nul");');
echo $r['out'], json_encode(array_column(ombrix_one_line($r)['marks'], 'n')), "\n";
?>
--EXPECT--
50 63 m49
[null] same id
ArgumentCountError
ombrix_mark(): Argument #1 ($name) must be of type string, array given
["42","with"]
