--TEST--
ombrix_profile_stats() and ombrix_control_status(): keys, the class cache across requests, control entries as listed
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_one() { return 1; } function p_two() { return 2; }',
    'src/plain.php' => 'function plain() { return 3; }',
    'index.php' => <<<'PHP'
$before = ombrix_profile_stats();
require_once __DIR__ . '/wp-content/plugins/p/p.php';
require_once __DIR__ . '/src/plain.php';
p_one(); p_two(); plain();
$after = ombrix_profile_stats();
$cached = function_exists('opcache_is_script_cached') && opcache_is_script_cached(__DIR__ . '/src/plain.php');
echo json_encode([$before, $after, ombrix_control_status(), $cached]), "\n";
PHP,
]);

echo "-- keys\n";
$r = omx_profiled("$site/index.php");
[$before, $after, $ctl] = json_decode(trim(preg_replace('/^.*?(\[)/s', '[', $r['out'])), true);
echo implode(',', array_keys($after)), "\n";
echo implode(',', array_keys($ctl)), "\n";
// The observer is registered only when the JIT is configured at start-up;
// otherwise the execute hook serves profiled requests alone.
$jit = str_contains((string) getenv('OMBRIX_TEST_CHILD_ARGS'), 'opcache.jit=tracing');
printf("observer %s, engine %s, mode %s, profiled %s, slots %d\n",
       $after['observer'] === $jit ? 'as configured' : 'UNEXPECTED',
       $after['engine'] === ($jit ? 'observer' : 'execute hook') ? 'as configured' : "UNEXPECTED $after[engine]",
       $after['mode'], var_export($after['profiled'], true), $after['cache_slots']);
// Three calls and two includes ran through the hook between the two reads.
$hooked = $after['hook_calls'] - $before['hook_calls'];
printf("hook calls %s\n", $hooked === ($jit ? 0 : 5) ? 'as configured' : "UNEXPECTED $hooked");

echo "-- the class cache over three requests of one process\n";
// Each request classifies nothing it has seen before: the first misses on
// the two required files, later requests only hit, and the script itself
// is not classified again either. The observer asks the class cache for
// each of the three functions and each include (5 a request); the execute
// hook asks once per request for a file, for its functions and its
// includes alike, when opcache holds the file's name (2), else once for
// the functions of a file and at every include (4).
$r = omx_profiled("$site/index.php", ['args' => ['-T', '3']]);
preg_match_all('/^\[.*\]$/m', $r['out'], $m);
$prev = null;
foreach ($m[0] as $i => $line) {
    [$b, $a, , $cached] = json_decode($line, true);
    $want = $jit ? 5 : ($cached ? 2 : 4);
    $lookups = $a['cache_hits'] - $b['cache_hits'] + $a['cache_misses'] - $b['cache_misses'];
    printf("request %d: misses +%d, lookups %s, names %d%s\n", $i + 1,
           $a['cache_misses'] - $b['cache_misses'], $lookups === $want ? 'as expected' : "UNEXPECTED $lookups (want $want)",
           $a['names'],
           $prev === null ? '' : ($b['cache_misses'] === $prev['cache_misses'] ? ', script not classified again' : ', script MISSED'));
    $prev = $a;
}

echo "-- unprofiled request: no classification at all\n";
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
[$b, $a] = json_decode(trim(preg_replace('/^.*?(\[)/s', '[', $r['out'])), true);
printf("profiled %s, misses %d, hits %d, mode %s, hook calls %d\n", var_export($a['profiled'], true),
       $a['cache_misses'], $a['cache_hits'], $a['mode'], $a['hook_calls']);

echo "-- observer off\n";
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_functions' => '0']]);
[$b, $a] = json_decode(trim(preg_replace('/^.*?(\[)/s', '[', $r['out'])), true);
printf("observer %s, engine %s, profiled %s, misses %d\n", var_export($a['observer'], true), $a['engine'],
       var_export($a['profiled'], true), $a['cache_misses']);

echo "-- control entries\n";
$ctl_path = omx_dir() . '/control';
$now = time();
omx_ctrl_publish($ctl_path, [
    ['docroot' => '/srv/a', 'until' => $now + 900, 'rate' => 25, 'prefix' => '/shop'],
    ['docroot' => '/srv/b', 'until' => 0],                       // empty slot: not listed
    ['docroot' => '/srv/c', 'until' => $now + 60, 'flags' => 0], // listed, inactive
    ['docroot' => '/srv/d', 'until' => $now - 60],               // expired: listed as it is
], ['seq' => 42, 'updated_at' => 1234567]);
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
$ctl = json_decode(trim(preg_replace('/^.*?(\[)/s', '[', $r['out'])), true)[2];
printf("path ok %s, mapped %s, seq %d, updated_at %d, %d entries\n",
       var_export($ctl['path'] === $ctl_path, true), var_export($ctl['mapped'], true),
       $ctl['seq'], $ctl['updated_at'], count($ctl['entries']));
foreach ($ctl['entries'] as $e) {
    $root = ['/srv/a', '/srv/b', '/srv/c', '/srv/d'][array_search($e['docroot_hash'],
        array_map('omx_ctrl_hash_hex', ['/srv/a', '/srv/b', '/srv/c', '/srv/d']), true)];
    printf("  %s prefix '%s' rate %d until %+d active %s\n", $root, $e['url_prefix'],
           $e['sample_rate'], $e['until'] - $now, var_export($e['active'], true));
}
unlink($ctl_path);
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
$ctl = json_decode(trim(preg_replace('/^.*?(\[)/s', '[', $r['out'])), true)[2];
printf("without a file: mapped %s, %d entries, seq %d, hits %d\n", var_export($ctl['mapped'], true),
       count($ctl['entries']), $ctl['seq'], $ctl['hits']);
?>
--EXPECT--
-- keys
observer,engine,hook_calls,mode,profiled,cache_slots,cache_hits,cache_misses,cache_evictions,names,name_overflow,jsonl_records,jsonl_errors
path,mapped,hits,entries,seq,updated_at
observer as configured, engine as configured, mode all, profiled true, slots 4096
hook calls as configured
-- the class cache over three requests of one process
request 1: misses +2, lookups as expected, names 1
request 2: misses +0, lookups as expected, names 1, script not classified again
request 3: misses +0, lookups as expected, names 1, script not classified again
-- unprofiled request: no classification at all
profiled false, misses 0, hits 0, mode off, hook calls 0
-- observer off
observer false, engine off, profiled false, misses 0
-- control entries
path ok true, mapped true, seq 42, updated_at 1234567, 3 entries
  /srv/a prefix '/shop' rate 25 until +900 active true
  /srv/c prefix '' rate 100 until +60 active false
  /srv/d prefix '' rate 100 until -60 active true
without a file: mapped false, 0 entries, seq 0, hits 0
