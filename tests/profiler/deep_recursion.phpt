--TEST--
Deep recursion in a profiled request (100 000 user frames, in a component and outside, across files, in a fiber): no crash, same output, the line says the profile overflowed
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
if (str_contains((string) getenv('OMBRIX_TEST_CHILD_ARGS'), 'xdebug')) {
    die('skip xdebug stops the recursion at its own nesting limit');
}
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

// The execute hook nests a C frame per user call; PHP 8.2 has no stack
// limit of its own and 8.4 would throw on reaching its limit. Past a bounded
// depth the hook must step aside so deeper calls cost no C stack. A file
// outside every component that opcache caches calls its own functions
// inline (they need no accounting), so plain_deep then never reaches the
// hook past its first call.
$site = omx_fixture('site', [
    'wp-content/plugins/deep/deep.php' => <<<'PHP'
function plugin_deep(int $n): int
{
    return $n === 0 ? 0 : 1 + plugin_deep($n - 1);
}
PHP,
    'src/plain.php' => <<<'PHP'
function plain_deep(int $n): int
{
    return $n === 0 ? 0 : 1 + plain_deep($n - 1);
}
// Two files outside every component calling each other: every call
// passes the hook, which passes it on without a frame of its own.
function plain_ping(int $n): int
{
    return $n === 0 ? 0 : 1 + plain_pong($n - 1);
}
PHP,
    'src/other.php' => <<<'PHP'
function plain_pong(int $n): int
{
    return $n === 0 ? 0 : 1 + plain_ping($n - 1);
}
// On a fiber's own stack.
function fiber_deep(int $n): int
{
    $f = new Fiber(fn (int $n) => plugin_deep($n));
    return $f->start($n) ?? $f->getReturn();
}
PHP,
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/deep/deep.php';
require __DIR__ . '/src/plain.php';
require __DIR__ . '/src/other.php';
$f = $_GET['f'] ?? 'plugin_deep';
$cached = function_exists('opcache_is_script_cached') && opcache_is_script_cached(__DIR__ . '/src/plain.php');
echo 'cached ', $cached ? 1 : 0, "\n";
echo $f(100000), "\n";
// Calls made after the deep one are seen again.
echo plugin_deep(3), "\n";
PHP,
]);

// With the JIT configured the observer sees the calls instead: no C frames,
// nothing to step aside from; only the 256 recorded levels overflow.
$jit = str_contains((string) getenv('OMBRIX_TEST_CHILD_ARGS'), 'opcache.jit=tracing');
foreach (['plugin_deep', 'plain_deep', 'plain_ping', 'fiber_deep'] as $f) {
    $env = ['REQUEST_URI' => "/?f=$f", 'QUERY_STRING' => "f=$f"];
    $ini = ['memory_limit' => '512M'];
    $with = omx_profiled("$site/index.php", ['env' => $env, 'ini' => $ini]);
    $without = omx_profiled("$site/index.php", ['env' => $env, 'ini' => $ini, 'ext' => false]);
    $t = omx_single($with);
    $c = omx_components($t)['plugins/deep'] ?? null;
    $body = fn($out) => preg_replace('/^X-Ombrix-ID: .*\r?\n/m', '', $out);
    $cached = str_contains($with['out'], "cached 1\n");
    // The plugin's recursion overflows the 256 recorded levels in either
    // engine; one outside every component only where the hook stepped aside.
    $in_plugin = $f === 'plugin_deep' || $f === 'fiber_deep';
    $want_overflow = $in_plugin || (!$jit && ($f === 'plain_ping' || !$cached)) ? 1 : 0;
    printf("%-11s output %s, exit %d/%d, profiled %d, overflow %s%s\n", $f,
           $body($with['out']) === $body($without['out']) ? 'same' : 'DIFFERENT',
           $with['code'], $without['code'], $t['profiled'] ?? -1,
           ($t['prof_overflow'] ?? 0) === $want_overflow ? 'as expected' : 'UNEXPECTED',
           omx_profile_problems($t) ? ', FAIL: ' . implode('; ', omx_profile_problems($t)) : '');
    // The include and the four calls after the deep one are always seen
    // (the hook is back once the recursion unwinds); of the deep plugin
    // recursion, the levels down to where the hook stepped aside.
    omx_check($c !== null && ($in_plugin ? $c['calls'] > 1000 && $c['calls'] <= 100006 : $c['calls'] === 5),
              "$f: plugin calls counted", $c);
}
?>
--EXPECT--
plugin_deep output same, exit 0/0, profiled 1, overflow as expected
ok: plugin_deep: plugin calls counted
plain_deep  output same, exit 0/0, profiled 1, overflow as expected
ok: plain_deep: plugin calls counted
plain_ping  output same, exit 0/0, profiled 1, overflow as expected
ok: plain_ping: plugin calls counted
fiber_deep  output same, exit 0/0, profiled 1, overflow as expected
ok: fiber_deep: plugin calls counted
