<?php
/*
 * Statement throughput on SQLite in memory: N times PDO::query('SELECT 1')
 * (the result set is read, then released). Prints one JSON line with the
 * loop's wall time. Run by bench/sql_bench.sh under each configuration.
 *
 *   php bench/sql_bench.php [count] [label]
 */
$n = (int) ($argv[1] ?? 100000);
$label = $argv[2] ?? 'run';
$db = new PDO('sqlite::memory:');
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);

/* warm-up, outside the measurement */
for ($i = 0; $i < 1000; $i++) {
    $db->query('SELECT 1')->fetchColumn();
}

$sum = 0;
$t0 = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    $sum += $db->query('SELECT 1')->fetchColumn();
}
$ns = hrtime(true) - $t0;
if ($sum !== $n) {
    fwrite(STDERR, "wrong result $sum\n");
    exit(1);
}
echo json_encode([
    'label' => $label,
    'count' => $n,
    'ns' => $ns,
    'ns_per_statement' => $ns / $n,
    'traced' => function_exists('ombrix_is_tracing') ? ombrix_is_tracing() : null,
]), "\n";
