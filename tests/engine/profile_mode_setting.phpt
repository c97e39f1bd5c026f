--TEST--
ombrix.profile_mode accepts the profiling modes in any case and refuses other texts
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
// The ini parser turns off/none into the empty text, which means "off".
foreach (['SAMPLE', 'off', 'All', '1', 'none', '', 'sometimes', 'samples'] as $v) {
    $r = ombrix_run('echo ini_get("ombrix.profile_mode");', ['ini' => ['ombrix.profile_mode' => $v]]);
    printf("%-10s -> %s\n", var_export($v, true), $r['out']);
}
?>
--EXPECT--
'SAMPLE'   -> SAMPLE
'off'      -> 
'All'      -> All
'1'        -> 1
'none'     -> 
''         -> 
'sometimes' -> sample
'samples'  -> sample
