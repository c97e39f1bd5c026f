#!/usr/bin/env bash
# End to end, SQL capture: nginx -> php-fpm (3 workers) with the extension.
# The hooks are installed once in the php-fpm master and serve every worker;
# each request's trace holds exactly its own statements, with affected rows,
# the N+1 flag and, for slow statements, backtraces into the application
# (paths shortened at the web root). With tests/support/mariadb.sh running,
# the requests also go through mysqli_query.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
work=$(mktemp -d /tmp/sql-e2e-XXXXXX)
trap 'webstack_stop "$work/run"; rm -rf "$work"' EXIT
app=$work/www/shop
mkdir -p "$app/lib"
sock=$(bash "$root/tests/support/mariadb.sh" env | sed -n 's/^OMBRIX_TEST_MYSQL_SOCKET=//p')
mysql=0
if bash "$root/tests/support/mariadb.sh" status; then
    mysql=1
fi

cat > "$app/lib/Repo.php" <<'PHP'
<?php
class Repo
{
    public function __construct(private PDO $db) {}
    public function item(int $id): ?string
    {
        return $this->db->query("SELECT name FROM items WHERE id = $id")->fetchColumn() ?: null;
    }
    public function report(): string
    {
        return (string) $this->db->query('SELECT sleep_ms(60)')->fetchColumn(); // @slow
    }
}
PHP
cat > "$app/index.php" <<PHP
<?php
const MYSQL = $mysql;
const SOCK = '$sock';
PHP
cat >> "$app/index.php" <<'PHP'
require __DIR__ . '/lib/Repo.php';
$db = new PDO('sqlite::memory:', null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->sqliteCreateFunction('sleep_ms', function ($ms) { usleep($ms * 1000); return $ms; }, 1);
$db->exec('CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)');
$n = (int) ($_GET['n'] ?? 0);
$db->exec("INSERT INTO items (name) VALUES ('a'), ('b'), ('c')");
$repo = new Repo($db);
$names = [];
for ($i = 1; $i <= $n; $i++) {
    $names[] = $repo->item($i) ?? '-';
}
if (isset($_GET['slow'])) {
    $repo->report(); // @call
}
if (MYSQL) {
    mysqli_report(MYSQLI_REPORT_OFF);
    $c = mysqli_connect('localhost', 'ombrix', 'ombrix', 'ombrix_test', 0, SOCK);
    mysqli_query($c, 'SELECT ' . $n);
}
echo implode(',', $names);
PHP

trace=$work/trace.jsonl
webstack_start "$work/run" "$app" 3 \
    -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" \
    -d ombrix.mode=all -d ombrix.profile_mode=off -d display_errors=0
wait_until 60 has_lines "$trace" 1 || true  # the probe's line, written after its answer
: > "$trace" # drop the start-up probe's line

# 30 requests, 6 at a time: n statements by id; every fifth also slow.
seq 1 30 | xargs -P 6 -I{} sh -c '
    n=$(( {} % 8 )); q="n=$n&r={}"; [ $(( {} % 5 )) -eq 0 ] && q="$q&slow=1"
    curl -s -D "$1/h{}" -o "$1/b{}" "$2/?$q"' _ "$work" "$WEBSTACK_URL"
# Waits (a minute at most) until file $1 has $2 lines or more: a worker
# writes its line after the response is sent, however long a loaded
# machine takes for it. The checks below count them exactly.
wait_lines() { local _; for _ in $(seq 1200); do [ "$(wc -l < "$1")" -ge "$2" ] && return; sleep 0.05; done; }
wait_lines "$trace" 30

php -d display_errors=stderr -- "$work" "$trace" "$mysql" <<'PHP'
<?php
[$_, $work, $trace, $mysql] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
function line_of(string $file, string $marker): int {
    foreach (file($file) as $i => $l) {
        if (strpos($l, $marker) !== false) return $i + 1;
    }
    return -1;
}
$byr = [];
foreach (file($trace) as $raw) {
    $l = json_decode($raw, true);
    check(is_array($l), "line is JSON: $raw");
    parse_str(parse_url($l['uri'], PHP_URL_QUERY) ?? '', $q);
    $byr[(int) ($q['r'] ?? 0)] = $l;
}
check(count($byr) === 30, 'one line per request (30), got ' . count($byr));
$app = "$work/www/shop";
$bt = [['f' => 'shop/lib/Repo.php', 'l' => line_of("$app/lib/Repo.php", '@slow')],
       ['f' => 'shop/index.php', 'l' => line_of("$app/index.php", '@call')]];
$pids = [];
for ($r = 1; $r <= 30; $r++) {
    $n = $r % 8;
    $slow = $r % 5 === 0;
    $l = $byr[$r] ?? [];
    $pids[$l['pid'] ?? 0] = true;
    $want = array_merge(
        [['CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)', 1, 0],
         ["INSERT INTO items (name) VALUES ('a'), ('b'), ('c')", 1, 3]],
        array_map(fn($i) => ["SELECT name FROM items WHERE id = $i", 1, 0], $n ? range(1, $n) : []),
        $slow ? [['SELECT sleep_ms(60)', 1, 0]] : [],
        $mysql === '1' ? [["SELECT $n", 0, 0]] : []
    );
    $got = array_map(fn($s) => [$s['sql'], $s['src'], $s['rows'] ?? 0], $l['queries'] ?? []);
    check($got === $want, "request $r: its own statements " . json_encode($got));
    check(($l['db_count'] ?? 0) === count($want), "request $r: db_count");
    check(isset($l['n1']) === ($n >= 6), "request $r: N+1 flag with $n lookups");
    $slow_q = array_values(array_filter($l['queries'] ?? [], fn($s) => isset($s['bt'])));
    check($slow ? (count($slow_q) === 1 && $slow_q[0]['bt'] === $bt) : $slow_q === [],
        "request $r: backtrace " . json_encode($slow_q));
}
check(count($pids) > 1, 'requests spread over several workers');
exit($fail ? 1 : 0);
PHP
echo "sql_fpm: ok"
