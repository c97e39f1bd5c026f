--TEST--
Health file and rings are created owner-only (the per-group ring shared with the group) even under umask 000; files others may write are refused
--EXTENSIONS--
ombrix
posix
--FILE--
<?php
require __DIR__ . '/health.inc';
require __DIR__ . '/../ring/ring.inc';
$dir = ombrix_tmp('-modes');
mkdir($dir);
$uid = posix_geteuid();
$gid = posix_getegid();
$code = '$s = ombrix_ring_stats(); echo json_encode([$s === false ? null : $s["records"], ombrix_health_status()["crashes"]]);';

// Created under umask 000: nothing wider than the owner, or the group for %g.
$old = umask(0);
foreach (["$dir/shared" => "$dir/shared", "$dir/r-%u" => "$dir/r-$uid", "$dir/r-%g" => "$dir/r-$gid"] as $tmpl => $file) {
    // A second name keeps the shared ring, which its creator removes at exit.
    $r = ombrix_run("$code; link(" . var_export($file, true) . ", " . var_export("$dir/keep", true) . ");", [
        'ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $tmpl, 'ombrix.shm_size' => '65728',
                  'ombrix.health_path' => "$dir/health"]]);
    clearstatcache();
    printf("%s: ring %o, health %o\n", basename($tmpl), fileperms("$dir/keep") & 0777, fileperms("$dir/health") & 0777);
    @unlink($file);
    unlink("$dir/keep");
    unlink("$dir/health");
}
umask($old);

// Pre-created files that others may write: the health file is not used and
// stays as it was; a ring nobody uses is replaced by a private one (its
// records gone), the old file untouched.
foreach ([0600, 0644, 0620, 0606, 0666] as $mode) {
    health_write("$dir/health", [1, 2, 3]);
    chmod("$dir/health", $mode);
    $health = file_get_contents("$dir/health");
    $ring = ring_path('modes');
    $keep = ring_prepare_shared($ring);
    $f = fopen($ring, 'r+');
    fseek($f, 72);
    fwrite($f, pack('P', 5)); // record_count
    fclose($f);
    chmod($ring, $mode);
    $old_ring = file_get_contents($keep);
    $r = ombrix_run($code, ['ini' => ['ombrix.health_path' => "$dir/health"]]);
    [, $crashes] = json_decode($r['out'], true);
    $err = $r['err'];
    $r = ombrix_run($code, ['ini' => ['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $ring,
                                      'ombrix.shm_size' => '65728']]);
    clearstatcache();
    [$records] = json_decode($r['out'], true);
    printf("%o: health crashes seen %d, auto-disabled %s, health unchanged %s; ring records seen %s, old ring unchanged %s\n",
        $mode, $crashes, var_export(str_contains($err, 'auto-disabled'), true),
        var_export(file_get_contents("$dir/health") === $health, true), var_export($records, true),
        var_export(file_get_contents($keep) === $old_ring, true));
    unlink("$dir/health");
    unlink($keep);
    @unlink($ring);
}
rmdir($dir);
?>
--EXPECT--
shared: ring 600, health 600
r-%u: ring 600, health 600
r-%g: ring 660, health 600
600: health crashes seen 3, auto-disabled true, health unchanged false; ring records seen 5, old ring unchanged false
644: health crashes seen 3, auto-disabled true, health unchanged false; ring records seen 5, old ring unchanged false
620: health crashes seen 0, auto-disabled false, health unchanged true; ring records seen 0, old ring unchanged true
606: health crashes seen 0, auto-disabled false, health unchanged true; ring records seen 0, old ring unchanged true
666: health crashes seen 0, auto-disabled false, health unchanged true; ring records seen 0, old ring unchanged true
