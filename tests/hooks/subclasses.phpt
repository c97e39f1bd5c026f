--TEST--
Hooks: user classes that extend Redis, PDO and PDOStatement are captured like the base classes, whether they override the methods or not
--SKIPIF--
<?php
require __DIR__ . '/hooks.inc';
echo omx_skip_unless(['pdo_sqlite']) ?: omx_skip_unless_redis();
?>
--FILE--
<?php
require __DIR__ . '/hooks.inc';

$app = omx_script('app/subclasses.php', "<?php\n" . <<<'PHP'
class Db extends PDO {}
class LoggingDb extends PDO {
    public function query(string $query, ?int $fetchMode = null, mixed ...$fetchModeArgs): PDOStatement|false {
        return parent::query($query);
    }
    public function exec(string $statement): int|false {
        return parent::exec($statement);
    }
}
class Stmt extends PDOStatement {
    protected function __construct() {}
}
class CountingStmt extends PDOStatement {
    public $runs = 0;
    protected function __construct() {}
    public function execute(?array $params = null): bool {
        $this->runs++;
        return parent::execute($params);
    }
}
foreach (['Db' => 'Stmt', 'LoggingDb' => 'CountingStmt'] as $db_class => $stmt_class) {
    $db = new $db_class('sqlite::memory:');
    $db->setAttribute(PDO::ATTR_STATEMENT_CLASS, [$stmt_class]);
    $db->exec("CREATE TABLE t_$db_class (id INTEGER)");
    $db->query("SELECT 1 FROM t_$db_class");
    $s = $db->prepare("INSERT INTO t_$db_class VALUES (?)");
    $s->execute([1]);
    echo get_class($db), ' ', get_class($s), "\n";
}
if (class_exists('Redis')) {
    class Cache extends Redis {}
    class TracingCache extends Redis {
        public function get($key): mixed {
            return parent::get($key);
        }
    }
    foreach (['Cache', 'TracingCache'] as $class) {
        $r = new $class();
        $r->connect(getenv('OMX_REDIS'));
        $r->set('omx:sub:' . getmypid(), 1);
        $r->get('omx:sub:' . getmypid());
        $r->del('omx:sub:' . getmypid());
        $r->info();
    }
    echo "redis\n";
}
PHP);
putenv('OMX_REDIS=' . omx_redis_socket());
$r = omx_traced($app);
$t = omx_one_trace($r);
$want = [];
foreach (['Db', 'LoggingDb'] as $c) {
    $want[] = "CREATE TABLE t_$c (id INTEGER)";
    $want[] = "SELECT 1 FROM t_$c";
    $want[] = "INSERT INTO t_$c VALUES (?)";
}
omx_check(omx_sql_list($t) === $want, 'PDO and PDOStatement subclasses: every statement, once', omx_sql_list($t));
omx_check(strpos($r['out'], "Db Stmt\nLoggingDb CountingStmt\n") === 0, 'the subclasses were used', $r['out']);
omx_check(($t['redis_count'] ?? 0) === 6 && strpos($r['out'], 'redis') !== false, 'Redis subclasses: set, get and del of each, once', $t);
?>
--EXPECT--
ok: PDO and PDOStatement subclasses: every statement, once
ok: the subclasses were used
ok: Redis subclasses: set, get and del of each, once
