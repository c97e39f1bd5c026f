--TEST--
Per-user ring templates: file named after the user or group, mode 0600 or 0660, kept after the process, back-off after a failed attach
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require __DIR__ . '/ring.inc';
if (ring_collector() === null) die('skip ombrix-collect not built (set OMBRIX_COLLECT)');
?>
--FILE--
<?php
require __DIR__ . '/ring.inc';
// The effective ids, as a new file gets them.
$probe = ombrix_tmp('.probe');
touch($probe);
$uid = fileowner($probe);
$gid = filegroup($probe);
unlink($probe);
$base = ring_path('user');
$cases = [
    'user template' => ["$base-%u", "$base-$uid"],
    'group template' => ["$base-g%g", "$base-g$gid"],
    'percent sign kept' => ["$base-%%-%u", "$base-%-$uid"],
];
$code = 'var_export(ombrix_ring_stats()); echo "\n";';
foreach ($cases as $name => [$tmpl, $expected]) {
    echo "$name:\n";
    for ($run = 1; $run <= 2; $run++) {
        $r = ombrix_run($code, ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $tmpl,
                                          'ombrix.shm_size' => '65728']]);
        $stats = eval('return ' . $r['out'] . ';');
        printf("  run %d: per_user=%s path=%s capacity=%d\n", $run, var_export($stats['per_user'], true),
            $stats['path'] === $expected ? 'expanded' : $stats['path'], $stats['capacity']);
    }
    clearstatcache();
    printf("  file kept: %s, mode %o\n", var_export(is_file($expected), true), fileperms($expected) & 0777);
    $c = ring_collect($expected);
    echo "  records from both runs: ", count($c['lines']), "\n";
    unlink($expected);
}

// A failed attach is not retried for 5 seconds, even once it could succeed.
$dir = ombrix_tmp('-missing');
$r = ombrix_run(
    'var_dump(ombrix_ring_stats()); mkdir(' . var_export($dir, true) . ');'
    . ' var_dump(ombrix_ring_stats()); var_dump(count(glob(' . var_export("$dir/*", true) . ')));',
    ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => "$dir/r-%u"]]);
echo "back-off:\n", $r['out'];
rmdir($dir);

// Output mode "file" never uses a ring.
$r = ombrix_run('var_dump(ombrix_ring_stats());', ['ini' => ['ombrix.shm_path' => "$base-%u"]]);
echo "file mode: ", trim($r['out']), ", ring file: ", var_export(file_exists("$base-$uid"), true), "\n";
?>
--EXPECT--
user template:
  run 1: per_user=true path=expanded capacity=65536
  run 2: per_user=true path=expanded capacity=65536
  file kept: true, mode 600
  records from both runs: 2
group template:
  run 1: per_user=true path=expanded capacity=65536
  run 2: per_user=true path=expanded capacity=65536
  file kept: true, mode 660
  records from both runs: 2
percent sign kept:
  run 1: per_user=true path=expanded capacity=65536
  run 2: per_user=true path=expanded capacity=65536
  file kept: true, mode 600
  records from both runs: 2
back-off:
bool(false)
bool(false)
int(0)
file mode: bool(false), ring file: false
