--TEST--
Profiler engines agree: the execute hook and the observer (JIT configured at start-up) report the same components and calls on recursion, re-entry, generators, exceptions, closures and includes
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'src/spin.php' => OMX_SPIN,
    // Recursion inside one component, a call into the theme at every
    // level, and the theme calling back into the plugin while the plugin
    // is already running (re-entry).
    'wp-content/plugins/tree/tree.php' => <<<'PHP'
require __DIR__ . '/parts.php';
function tree_walk(int $n): int
{
    if ($n === 0) {
        omx_spin(300);
        return 0;
    }
    return 1 + theme_cell($n) + tree_walk($n - 1);
}
function tree_leaf(int $i): int
{
    return $i & 1;
}
function tree_deep(int $n): int
{
    return $n === 0 ? 0 : 1 + tree_deep($n - 1);
}
// Generators: created here, resumed from this component, from the theme
// and from code outside every component; one delegates to another.
function tree_numbers(int $n): Generator
{
    for ($i = 0; $i < $n; $i++) {
        yield $i => tree_leaf($i);
    }
    return $n;
}
function tree_outer(int $n): Generator
{
    $r = yield from tree_numbers($n);
    yield -1 => $r;
}
function tree_sum_here(): int
{
    $s = 0;
    foreach (tree_outer(5) as $v) {
        $s += $v;
    }
    return $s;
}
// Exceptions through calls of the same component, caught in the theme
// and outside every component.
function tree_fail(int $n): int
{
    if ($n === 0) {
        throw new RuntimeException('deep');
    }
    return tree_fail($n - 1) + 1;
}
function tree_try(): int
{
    try {
        return tree_fail(4);
    } catch (RuntimeException $e) {
        return theme_rethrow();
    } finally {
        tree_leaf(0);
    }
}
class TreeNode
{
    public function __construct(private int $v) {}
    public function value(): int { return $this->helper() + $this->v; }
    private function helper(): int { return tree_leaf($this->v); }
    public static function make(int $v): self { return new self($v); }
    public function __get(string $n) { return strlen($n); }
}
PHP,
    'wp-content/plugins/tree/parts.php' => 'function tree_part(int $i): int { return $i * 2; }',
    'wp-content/themes/cells/functions.php' => <<<'PHP'
function theme_cell(int $n): int
{
    // Back into the plugin, whose tree_walk is on the stack.
    return $n % 3 === 0 ? tree_leaf($n) + tree_part($n) : 0;
}
function theme_rethrow(): int
{
    try {
        return tree_fail(2);
    } catch (RuntimeException $e) {
        return -1;
    }
}
function theme_resume(Generator $g): int
{
    $s = 0;
    foreach ($g as $v) {
        $s += $v;
    }
    return $s;
}
PHP,
    'vendor/acme/kit/src/Kit.php' => <<<'PHP'
function kit_map(array $a): array
{
    // Internal code calling back into the plugin's closure.
    return array_map(fn($x) => tree_part($x), $a);
}
function kit_include(string $f): int
{
    return (int) (include $f);
}
PHP,
    'vendor/acme/kit/src/value.php' => 'return tree_leaf(3) + 40;',
    'src/plain.php' => <<<'PHP'
function plain_call(callable $f, ...$a)
{
    return $f(...$a);
}
PHP,
    'index.php' => <<<'PHP'
foreach (['src/spin.php', 'src/plain.php', 'wp-content/plugins/tree/tree.php',
          'wp-content/themes/cells/functions.php', 'vendor/acme/kit/src/Kit.php'] as $f) {
    require __DIR__ . '/' . $f;
}
$out = [];
$out[] = tree_walk(30);
$out[] = tree_deep(300);
$out[] = tree_sum_here();
$out[] = theme_resume(tree_outer(4));
$s = 0;
foreach (tree_numbers(6) as $v) {
    $s += $v;
}
$out[] = $s;
$out[] = tree_try();
try {
    tree_fail(3);
} catch (RuntimeException $e) {
    $out[] = 'caught';
}
$out[] = array_sum(kit_map([1, 2, 3]));
$out[] = kit_include(__DIR__ . '/vendor/acme/kit/src/value.php');
$n = TreeNode::make(5);
$out[] = $n->value() + $n->width;
$out[] = plain_call('tree_part', 7) + plain_call([$n, 'value']) + plain_call(fn() => theme_cell(9));
$out[] = implode(',', array_map('tree_leaf', [1, 2, 3]));
$out[] = function_exists('ombrix_profile_stats') ? ombrix_profile_stats()['engine'] : 'none';
echo json_encode($out), "\n";
PHP,
]);

$runs = [
    // Opcache as configured, without a JIT buffer: the execute hook.
    'hook' => ['opcache.jit_buffer_size' => '0'],
    // The JIT configured at start-up: the observer.
    'observer' => ['opcache.enable' => '1', 'opcache.jit' => 'tracing', 'opcache.jit_buffer_size' => '32M'],
];
// Beside xdebug the tests switch the JIT off: both runs use the hook.
$xdebug = str_contains((string) getenv('OMBRIX_TEST_CHILD_ARGS'), 'xdebug');
$plain = omx_profiled("$site/index.php", ['ext' => false]);
$want_body = json_decode(substr($plain['out'], (int) strpos($plain['out'], '[')), true);
if (is_array($want_body)) {
    array_pop($want_body);
}
$seen = [];
foreach ($runs as $name => $ini) {
    $r = omx_profiled("$site/index.php", ['ini' => $ini]);
    $t = omx_single($r);
    $body = json_decode(substr($r['out'], (int) strpos($r['out'], '[')), true);
    $engine = is_array($body) ? array_pop($body) : null;
    $want = $name === 'observer' && !$xdebug ? 'observer' : 'execute hook';
    omx_check($engine === $want, "$name: the engine configured", [$engine, $want, $r['err']]);
    omx_check(is_array($want_body) && $body === $want_body, "$name: same output as without the extension",
              $r['out'] . $r['err']);
    omx_check(($t['profiled'] ?? 0) === 1 && ($t['prof_overflow'] ?? 0) === 1, "$name: profiled, overflow",
              $t);
    omx_check(omx_profile_problems($t) === [], "$name: profile invariants", omx_profile_problems($t));
    $c = omx_components($t);
    // The theme and the package only run inside the plugin or below code
    // outside every component; the self times are disjoint pieces of the
    // request.
    $self = array_sum(array_column($c, 'self_ns'));
    omx_check($self <= ($t['duration_ms'] ?? 0) * 1e6 + 1e6, "$name: self times within the request",
              [$self, $t['duration_ms'] ?? null]);
    omx_check(($c['plugins/tree']['self_ns'] ?? 0) >= 300000, "$name: the spin is the plugin's own time",
              $c['plugins/tree'] ?? null);
    $seen[$name] = array_map(fn($x) => $x['calls'], $c);
    ksort($seen[$name]);
}
// The plugin: 2 includes; tree_walk 31, and 20 calls back from the theme;
// tree_deep 301; tree_sum_here 1; tree_try, tree_fail 5 + 3, the finally's
// tree_leaf: 10; tree_fail from the script 4; the package's closure calls
// tree_part 3 times; value.php calls tree_leaf once; TreeNode make,
// __construct, value, helper, tree_leaf, __get: 6; plain_call's tree_part,
// value, helper, tree_leaf, and theme_cell(9)'s two: 6; array_map 3; the
// generators' tree_leaf 5 + 4 + 6 and their resumptions 9 + 8 + 7 (five or
// four values delegated plus the end of tree_numbers, the delegating
// generator's start, its own value and its end; six values and the end).
// The theme: an include, theme_cell 30 + 1, theme_rethrow, theme_resume.
// The package: an include, kit_map, its closure 3 times, kit_include and
// the value.php it includes.
echo json_encode($seen['hook']), "\n";
omx_check($seen['hook'] === $seen['observer'], 'same components and calls', $seen);
?>
--EXPECT--
ok: hook: the engine configured
ok: hook: same output as without the extension
ok: hook: profiled, overflow
ok: hook: profile invariants
ok: hook: self times within the request
ok: hook: the spin is the plugin's own time
ok: observer: the engine configured
ok: observer: same output as without the extension
ok: observer: profiled, overflow
ok: observer: profile invariants
ok: observer: self times within the request
ok: observer: the spin is the plugin's own time
{"plugins\/tree":427,"themes\/cells":34,"vendor\/acme\/kit":7}
ok: same components and calls
