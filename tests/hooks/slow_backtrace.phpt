--TEST--
SQL capture: statements of 50 ms or more carry a short backtrace pointing at the calling scripts
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']);
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$repo = omx_script('app/Repo.php', <<<'PHP'
<?php
class Repo
{
    public function __construct(private PDO $db) {}

    public function slow(): void
    {
        $this->db->query('SELECT sleep_ms(60)'); // @slow-query
    }

    public function fast(): void
    {
        $this->db->query('SELECT 1');
    }

    public function deep(int $n): void
    {
        if ($n > 0) { $this->deep($n - 1); return; } // @deep-recurse
        $this->db->query('SELECT sleep_ms(55)'); // @deep-query
    }
}
PHP);

/* A script whose path contains the extension's name: its frames are never
 * shown, but they use up the frame limit. */
$agent = omx_script('lib/ombrix/agent.php', <<<'PHP'
<?php
function agent_query(PDO $db, int $depth): void
{
    if ($depth > 0) { agent_query($db, $depth - 1); return; }
    $db->query('SELECT sleep_ms(51)');
}
PHP);

$main = omx_script('app/main.php', "<?php\n" . OMX_SQLITE_PRELUDE . <<<'PHP'

require __DIR__ . '/../lib/ombrix/agent.php';
require __DIR__ . '/Repo.php';
$db = omx_db();
$repo = new Repo($db);
$repo->slow(); // @main-slow
$repo->fast();
$repo->deep(10); // @main-deep
agent_query($db, 0); // @main-agent0
agent_query($db, 6); // @main-agent6
agent_query($db, 7); // @main-agent7
array_map(function ($x) use ($repo) { $repo->slow(); }, [1]); // @main-map
$s = $db->prepare('SELECT sleep_ms(52)');
$s->execute(); // @main-exec
$db->sqliteCreateFunction('sleep_fail', function ($ms) { usleep($ms * 1000); throw new RuntimeException('boom'); }, 1);
try {
    $db->query('SELECT sleep_fail(60)'); // @main-throw
} catch (RuntimeException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
echo "done\n";
PHP);

$r = omx_traced($main);
echo $r['out'];
$t = omx_one_trace($r);

$R = fn($m) => ['f' => 'app/Repo.php', 'l' => omx_line_of($repo, $m)];
$M = fn($m) => ['f' => 'app/main.php', 'l' => omx_line_of($main, $m)];
$cases = [
    ['CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)', 'fast', 'fast statement'],
    ['SELECT sleep_ms(60)', [$R('@slow-query'), $M('@main-slow')], 'method called from the main script'],
    ['SELECT 1', 'fast', 'fast statement'],
    ['SELECT sleep_ms(55)', [$R('@deep-query'), $R('@deep-recurse'), $R('@deep-recurse'),
        $R('@deep-recurse'), $R('@deep-recurse')], 'deep stack keeps the five innermost frames'],
    ['SELECT sleep_ms(51)', [$M('@main-agent0')], "frames in a path containing 'ombrix' are left out"],
    ['SELECT sleep_ms(51)', [$M('@main-agent6')], 'left-out frames use up the fetch limit (8th frame kept)'],
    ['SELECT sleep_ms(51)', null, 'left-out frames use up the fetch limit (9th frame not reached)'],
    ['SELECT sleep_ms(60)', [$R('@slow-query'), $M('@main-map'), $M('@main-map')],
        'a frame without a file (callback of an internal function) is skipped'],
    ['SELECT sleep_ms(52)', [$M('@main-exec')], 'PDOStatement::execute'],
    ['SELECT sleep_fail(60)', [$M('@main-throw')], 'a slow statement that throws, exception still pending'],
];
$qs = omx_queries($t);
omx_check(count($qs) === count($cases), 'statement count', omx_sql_list($t));
foreach ($cases as $i => [$sql, $bt, $what]) {
    $q = $qs[$i] ?? [];
    if ($bt === 'fast') {
        /* no backtrace below 50 ms (a slow machine may take longer) */
        $ok = ($q['sql'] ?? null) === $sql && ($q['ms'] >= 50.0 || !isset($q['bt']));
    } else {
        $ok = ($q['sql'] ?? null) === $sql && ($q['bt'] ?? null) === $bt && $q['ms'] >= 50.0;
    }
    omx_check($ok, $what, $q);
}
?>
--EXPECT--
RuntimeException: boom
done
ok: statement count
ok: fast statement
ok: method called from the main script
ok: fast statement
ok: deep stack keeps the five innermost frames
ok: frames in a path containing 'ombrix' are left out
ok: left-out frames use up the fetch limit (8th frame kept)
ok: left-out frames use up the fetch limit (9th frame not reached)
ok: a frame without a file (callback of an internal function) is skipped
ok: PDOStatement::execute
ok: a slow statement that throws, exception still pending
