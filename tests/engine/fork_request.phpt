--TEST--
pcntl_fork() in a traced request: the child's trace carries its own pid and id (what ombrix_request_id() says in the child), what was recorded before the fork, and the parent's CPU time up to it; in file and ring output
--EXTENSIONS--
pcntl
posix
--SKIPIF--
<?php
require __DIR__ . '/ring/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/ring/ring.inc';

/* Burns some CPU, forks; each side sets a mark and reports its pid and
 * ombrix_request_id(); the parent waits for the child. */
$code = <<<'PHP'
$side = function (string $who, array $more = []) {
    ombrix_mark($who);
    $ru = getrusage();
    file_put_contents(getenv('FORK_OUT') . ".$who", json_encode($more + [
        'pid' => posix_getpid(), 'id' => ombrix_request_id(), 'tracing' => ombrix_is_tracing(),
    ]));
};
$start = getrusage();
$before = ombrix_request_id();
ombrix_mark('before fork');
for ($i = 0, $x = ''; $i < 300000; $i++) {
    $x = md5($x . $i);
}
$at = getrusage();
$cpu_ms = fn($a, $b) => ($b['ru_utime.tv_sec'] - $a['ru_utime.tv_sec'] + $b['ru_stime.tv_sec'] - $a['ru_stime.tv_sec']) * 1000
    + ($b['ru_utime.tv_usec'] - $a['ru_utime.tv_usec'] + $b['ru_stime.tv_usec'] - $a['ru_stime.tv_usec']) / 1000;
$pid = pcntl_fork();
if ($pid === 0) {
    $side('child');
    exit(0);
}
pcntl_waitpid($pid, $status);
$side('parent', ['before' => $before, 'child' => $pid, 'cpu_before_fork_ms' => $cpu_ms($start, $at)]);
PHP;

foreach (['file', 'shm'] as $mode) {
    $out = ombrix_tmp('.fork');
    $ring = ring_path('fork');
    $keep = $mode === 'shm' ? ring_prepare_shared($ring, 1 << 20) : null;
    $run = ombrix_run($code, ['env' => ['FORK_OUT' => $out], 'ini' => [
        'ombrix.mode' => 'all', 'ombrix.output_mode' => $mode, 'ombrix.shm_path' => $ring,
        'ombrix.shm_size' => (string) (1 << 20), 'ombrix.profile_mode' => 'off']]);
    $lines = $run['lines'];
    if ($keep !== null) {
        $lines = ring_collect($keep)['lines'];
        unlink($keep);
    }
    $parent = json_decode((string) @file_get_contents("$out.parent"), true) ?? [];
    $child = json_decode((string) @file_get_contents("$out.child"), true) ?? [];
    @unlink("$out.parent");
    @unlink("$out.child");
    $by_pid = array_column($lines, null, 'pid');
    $pl = $by_pid[$parent['pid'] ?? -1] ?? [];
    $cl = $by_pid[$child['pid'] ?? -1] ?? [];
    $marks = fn($l) => array_column($l['marks'] ?? [], 'n');

    omx_ok(count($lines) === 2 && $pl && $cl && ($parent['child'] ?? null) === $child['pid'],
        "$mode: one line from each process, with its own pid", [$run['err'], $lines, $parent, $child]);
    omx_ok($pl && $cl && $pl['id'] !== $cl['id'] && $cl['id'] === $child['id'] && $child['tracing'] === true
        && str_starts_with($cl['id'], sprintf('om-%x-', $child['pid'])),
        "$mode: the child's id is its own and what ombrix_request_id() returns in it", [$pl['id'] ?? null, $cl['id'] ?? null, $child]);
    omx_ok($pl && $pl['id'] === $parent['id'] && $parent['id'] === $parent['before'],
        "$mode: the parent keeps its id", [$pl['id'] ?? null, $parent]);
    omx_ok($pl && $cl && $marks($pl) === ['before fork', 'parent'] && $marks($cl) === ['before fork', 'child']
        && $cl['rid'] !== $pl['rid'],
        "$mode: each line has what was recorded before the fork and its own marks after it", [$marks($pl), $marks($cl)]);
    $ccpu = ($cl['cpu_user_ms'] ?? 0) + ($cl['cpu_sys_ms'] ?? 0);
    omx_ok($cl && $ccpu >= $parent['cpu_before_fork_ms'] && $ccpu <= $cl['duration_ms'] + 10,
        "$mode: the child's CPU time includes the parent's up to the fork and no more than its wall time",
        [$ccpu, $parent['cpu_before_fork_ms'] ?? null, $cl['duration_ms'] ?? null]);
}

function omx_ok(bool $ok, string $what, $detail = null): void
{
    echo $ok ? "ok" : "FAIL", ": $what\n";
    if (!$ok) {
        echo "  ", json_encode($detail, JSON_UNESCAPED_SLASHES), "\n";
    }
}
?>
--EXPECT--
ok: file: one line from each process, with its own pid
ok: file: the child's id is its own and what ombrix_request_id() returns in it
ok: file: the parent keeps its id
ok: file: each line has what was recorded before the fork and its own marks after it
ok: file: the child's CPU time includes the parent's up to the fork and no more than its wall time
ok: shm: one line from each process, with its own pid
ok: shm: the child's id is its own and what ombrix_request_id() returns in it
ok: shm: the parent keeps its id
ok: shm: each line has what was recorded before the fork and its own marks after it
ok: shm: the child's CPU time includes the parent's up to the fork and no more than its wall time
