--TEST--
Under CGI the host is what $_SERVER holds, whether or not the script made $_SERVER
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
/* As for the command line: a script that makes $_SERVER at its end (the
 * host read from the array) against one that never names it (the host
 * read from the variables the server passed, as the engine would). */
$cases = [
    'HTTP_HOST' => [['HTTP_HOST' => 'shop.test'], []],
    'SERVER_NAME only' => [['SERVER_NAME' => 'name.test'], []],
    'both' => [['HTTP_HOST' => 'host.test:8080', 'SERVER_NAME' => 'name.test'], []],
    'empty HTTP_HOST' => [['HTTP_HOST' => '', 'SERVER_NAME' => 'name.test'], []],
    'empty both' => [['HTTP_HOST' => '', 'SERVER_NAME' => ''], []],
    'neither' => [[], []],
    'no S in variables_order' => [['SERVER_NAME' => 'name.test'], ['variables_order' => 'EGPC']],
];
foreach ($cases as $name => [$env, $ini]) {
    $opts = ['sapi' => 'cgi', 'env' => $env, 'ini' => $ini];
    $with = ombrix_one_line(ombrix_run('eval(\'count($_SERVER);\');', $opts));
    $without = ombrix_one_line(ombrix_run('echo "";', $opts));
    printf("%-24s %-16s %s\n", $name, $with['host'], $with['host'] === $without['host'] ? 'same' : 'DIFFERS: ' . $without['host']);
}
?>
--EXPECT--
HTTP_HOST                shop.test        same
SERVER_NAME only         name.test        same
both                     host.test:8080   same
empty HTTP_HOST          name.test        same
empty both               -                same
neither                  -                same
no S in variables_order  -                same
