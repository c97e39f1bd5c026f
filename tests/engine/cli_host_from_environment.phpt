--TEST--
A command-line run's host is what its $_SERVER holds, whether or not the script made $_SERVER
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
/* Each case runs twice: once with a script that makes $_SERVER at its end
 * (compiling code that names it makes it then, as the tracer itself did
 * at the end of every such run; the host comes from the array), once with
 * one that never names it (the host must be the same without it). The
 * host is read after the engine has put back what putenv() changed and
 * dropped the script's $_SERVER, so neither a putenv() nor a change to
 * $_SERVER is reported, as before. */
$cases = [
    'HTTP_HOST' => [['HTTP_HOST' => 'shop.test'], []],
    'SERVER_NAME only' => [['SERVER_NAME' => 'name.test'], []],
    'both' => [['HTTP_HOST' => 'host.test:8080', 'SERVER_NAME' => 'name.test'], []],
    'empty HTTP_HOST' => [['HTTP_HOST' => '', 'SERVER_NAME' => 'name.test'], []],
    'neither' => [[], []],
    'no S in variables_order' => [['HTTP_HOST' => 'shop.test'], ['variables_order' => 'EGPC']],
    'lowercase s' => [['HTTP_HOST' => 'shop.test'], ['variables_order' => 'egpcs']],
    'put by the script' => [[], [], 'putenv("HTTP_HOST=late.test");'],
];
foreach ($cases as $name => $case) {
    [$env, $ini] = $case;
    $pre = $case[2] ?? '';
    $with = ombrix_one_line(ombrix_run($pre . 'eval(\'count($_SERVER);\');', ['env' => $env, 'ini' => $ini]));
    $without = ombrix_one_line(ombrix_run($pre . 'echo "";', ['env' => $env, 'ini' => $ini]));
    printf("%-24s %-16s %s\n", $name, $with['host'], $with['host'] === $without['host'] ? 'same' : 'DIFFERS: ' . $without['host']);
}
$changed = ombrix_one_line(ombrix_run('$_SERVER["HTTP_HOST"] = "changed.test";', ['env' => ['HTTP_HOST' => 'shop.test']]));
var_dump($changed['host']);
?>
--EXPECT--
HTTP_HOST                shop.test        same
SERVER_NAME only         name.test        same
both                     host.test:8080   same
empty HTTP_HOST          name.test        same
neither                  -                same
no S in variables_order  -                same
lowercase s              shop.test        same
put by the script        -                same
string(9) "shop.test"
