<?php
/*
 * A page's worth of statements on SQLite in memory: COUNT different
 * PDO::query statements of about BYTES bytes each, nothing else (no
 * warm-up: on a traced request every statement is stored).
 *
 *   php bench/scripts/page.php COUNT BYTES
 */
$n = (int) ($argv[1] ?? 51);
$bytes = (int) ($argv[2] ?? 200);
$db = new PDO('sqlite::memory:');
$sum = 0;
for ($i = 0; $i < $n; $i++) {
    $head = "SELECT $i AS n";
    $pad = max(0, $bytes - strlen($head) - 10);
    $sql = $pad > 0 ? $head . ", '" . str_repeat('w', $pad) . "' AS p" : $head;
    $sum += $db->query($sql)->fetchColumn();
}
echo $sum, "\n";
