--TEST--
Profiled calls crossed by exceptions, generators, fibers, exit() and fatal errors: same output, sound profile
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/flow/flow.php' => <<<'PHP'
function flow_throw(int $depth)
{
    if ($depth === 0) {
        throw new RuntimeException('deep');
    }
    return theme_pass(fn() => flow_throw($depth - 1));
}
function flow_numbers(int $n)
{
    for ($i = 1; $i <= $n; $i++) {
        yield $i => theme_square($i);
    }
    return 'done';
}
function flow_fiber_body(string $tag)
{
    $got = Fiber::suspend(theme_square(3));
    return theme_pass(fn() => "$tag:$got");
}
function flow_exit()
{
    theme_pass(function () {
        echo "leaving\n";
        exit(3);
    });
}
function flow_fatal()
{
    theme_pass(fn() => undefined_function_called());
}
PHP,
    'wp-content/themes/pass/functions.php' => <<<'PHP'
function theme_pass(callable $f) { return $f(); }
function theme_square(int $i) { return $i * $i; }
PHP,
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/flow/flow.php';
require __DIR__ . '/wp-content/themes/pass/functions.php';
switch ($_GET['case'] ?? '') {
    case 'exception':
        for ($k = 0; $k < 3; $k++) {
            try {
                flow_throw(4);
            } catch (RuntimeException $e) {
                echo "caught ", $e->getMessage(), "\n";
            }
        }
        echo theme_square(5), "\n";
        break;
    case 'generator':
        $g = flow_numbers(5);
        foreach ($g as $k => $v) {
            echo "$k=$v ";
        }
        echo $g->getReturn(), "\n";
        $h = flow_numbers(3);   // left unfinished
        echo $h->current(), "\n";
        break;
    case 'fiber':
        $fibers = [];
        foreach (['a', 'b'] as $tag) {
            $f = new Fiber('flow_fiber_body');
            echo $tag, " suspended with ", $f->start($tag), "\n";
            $fibers[$tag] = $f;
        }
        echo theme_square(4), "\n";
        foreach ($fibers as $tag => $f) {
            $f->resume("r$tag");
            echo $f->getReturn(), "\n";
        }
        $left = new Fiber('flow_fiber_body');   // never resumed
        $left->start('c');
        break;
    case 'exit':
        flow_exit();
        break;
    case 'fatal':
        flow_fatal();
        break;
}
PHP,
]);

// case => components that must have run. Calls are counted per begin (the
// include of each file is one): a generator's every resumption is a call,
// a fiber's resumption is not.
$cases = [
    'exception' => ['plugins/flow', 'themes/pass'],
    'generator' => ['plugins/flow', 'themes/pass'],
    'fiber' => ['plugins/flow', 'themes/pass'],
    'exit' => ['plugins/flow', 'themes/pass'],
    'fatal' => ['plugins/flow', 'themes/pass'],
];
foreach ($cases as $case => $want) {
    $env = ['REQUEST_URI' => "/?case=$case", 'QUERY_STRING' => "case=$case"];
    $with = omx_profiled("$site/index.php", ['env' => $env]);
    $without = omx_profiled("$site/index.php", ['env' => $env, 'ext' => false]);
    $t = omx_single($with);
    $names = array_keys(omx_components($t));
    sort($names);
    $problems = omx_profile_problems($t);
    // The request id header is the only difference the extension makes
    // (xdebug, when loaded, prints time and memory in its call stacks).
    $body = fn($out) => preg_replace(['/^X-Ombrix-ID: .*\r?\n/m', '/^ +[0-9.]+ +[0-9]+ +(?=[0-9]+\. )/m'],
                                     ['', ''], $out);
    $by_name = omx_components($t);
    ksort($by_name);
    $calls = implode('/', array_map(fn($c) => $c['calls'], $by_name));
    printf("%-9s output %s, exit %d/%d, profiled %d, calls %s, components %s%s\n", $case,
           $body($with['out']) === $body($without['out']) ? 'same' : 'DIFFERENT',
           $with['code'], $without['code'], $t['profiled'] ?? -1, $calls,
           $names === $want ? 'as expected' : 'UNEXPECTED ' . implode(',', $names),
           $problems ? ', FAIL: ' . implode('; ', $problems) : '');
}
?>
--EXPECT--
exception output same, exit 0/0, profiled 1, calls 28/14, components as expected
generator output same, exit 0/0, profiled 1, calls 8/7, components as expected
fiber     output same, exit 0/0, profiled 1, calls 6/7, components as expected
exit      output same, exit 3/3, profiled 1, calls 3/2, components as expected
fatal     output same, exit 255/255, profiled 1, calls 3/2, components as expected
