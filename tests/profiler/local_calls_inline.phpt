--TEST--
Calls of a function of the same file outside every component enter it inline once opcache caches the file; every call of a component, also within its own file, still reaches the profiler, also when the file was compiled by a request that was not profiled
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    // Two plugin functions, one calling the other in its file (declared
    // after it: opcache's optimizer resolves that call, and would give it
    // the inline opcode if the request that compiles it is not profiled).
    'wp-content/plugins/p/p.php' => 'function p_one(int $i): int { return p_two($i) + 1; } function p_two(int $i): int { return $i; }',
    // Outside every component: lib_a calls lib_b of its file 200 times,
    // and lib_b calls into the plugin.
    'src/lib.php' => <<<'PHP'
function lib_a(int $n): int
{
    $s = 0;
    for ($i = 0; $i < $n; $i++) {
        $s += lib_b($i);
    }
    return $s;
}
function lib_b(int $i): int
{
    return p_one($i);
}
PHP,
    'index.php' => <<<'PHP'
require __DIR__ . '/wp-content/plugins/p/p.php';
require __DIR__ . '/src/lib.php';
$before = function_exists('ombrix_profile_stats') ? ombrix_profile_stats()['hook_calls'] : 0;
echo lib_a(200), "\n";
$after = function_exists('ombrix_profile_stats') ? ombrix_profile_stats()['hook_calls'] : 0;
$cached = function_exists('opcache_is_script_cached') && opcache_is_script_cached(__DIR__ . '/src/lib.php');
file_put_contents('php://stderr', json_encode(['hooked' => $after - $before, 'cached' => $cached]) . "\n");
PHP,
]);

$args = (string) getenv('OMBRIX_TEST_CHILD_ARGS');
// xdebug replaces the engine's executor at start-up: the engine emits the
// general call opcode anyway, and xdebug sees every call. (tideways_xhprof
// replaces it only once its profiling is enabled, after start-up.)
$other_hook = str_contains($args, 'xdebug');
$file_cache = omx_dir() . '/file-cache';
@mkdir($file_cache);
@mkdir("$file_cache-plain");
$cases = [
    // Compiled and run by profiled requests of one process.
    'opcache on' => [],
    // Compiled by a request that was not profiled, run by a profiled one:
    // another process that loads what the first stored in opcache's file
    // cache, as another php-fpm worker would from shared memory.
    'compiled unprofiled' => ['opcache.file_cache' => $file_cache, 'opcache.file_cache_only' => '1'],
    'opcache off' => ['opcache.enable' => '0'],
];
foreach ($cases as $what => $ini) {
    // With the JIT configured (and opcache on) the observer counts instead.
    $jit = str_contains($args, 'opcache.jit=tracing') && $what !== 'opcache off';
    if ($what === 'compiled unprofiled') {
        omx_profiled("$site/index.php", ['ini' => $ini + ['ombrix.profile_mode' => 'off']]);
    }
    $with = omx_profiled("$site/index.php", ['ini' => $ini]);
    // A file cache of its own without the extension: opcache's file cache
    // holds what the optimizer knew of the process's internal functions
    // (function_exists() of this extension's functions folds to true).
    $plain = isset($ini['opcache.file_cache']) ? ['opcache.file_cache' => "$file_cache-plain"] + $ini : $ini;
    $without = omx_profiled("$site/index.php", ['ini' => $plain, 'ext' => false]);
    $t = omx_single($with);
    $p = omx_components($t)['plugins/p'] ?? null;
    preg_match('/^\{"hooked".*$/m', $with['err'], $m);
    $s = json_decode($m[0] ?? 'null', true);
    // The plugin: its include, and p_one and p_two in each of the 200
    // rounds. Through the hook: lib_a, p_one and p_two, and lib_b's 200
    // calls too unless they were compiled to enter lib_b inline.
    $stored = $what === 'compiled unprofiled' ? glob("$file_cache/*$site/src/lib.php.bin") !== [] : $s !== null && $s['cached'];
    $inline = $stored && !$jit && !$other_hook;
    $want = $jit ? 0 : 1 + 400 + ($inline ? 0 : 200);
    printf("%-19s output %s, plugin calls %s, hook calls %s%s\n", $what,
           $with['out'] === $without['out'] ? 'same' : 'DIFFERENT',
           ($p['calls'] ?? -1) === 1 + 400 ? 'all seen' : 'WRONG ' . json_encode($p),
           $s !== null && $s['hooked'] === $want ? 'as expected' : 'UNEXPECTED ' . json_encode([$s, $want]),
           omx_profile_problems($t) ? ', FAIL: ' . implode('; ', omx_profile_problems($t)) : '');
    if ($what === 'opcache on' && $s !== null && !$s['cached']) {
        echo "note: opcache did not cache the fixture here\n";
    }
}
?>
--EXPECT--
opcache on          output same, plugin calls all seen, hook calls as expected
compiled unprofiled output same, plugin calls all seen, hook calls as expected
opcache off         output same, plugin calls all seen, hook calls as expected
