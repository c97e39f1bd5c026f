--TEST--
Control file owned by another user: never mapped, and a mapped file given away is dropped at the next look
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
if (!function_exists('posix_geteuid') || posix_geteuid() !== 0) {
    die('skip needs root to give a file to another user');
}
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$path = omx_dir() . '/control';
$nobody = posix_getpwnam('nobody') ? posix_getpwnam('nobody')['uid'] : 65534;
$site = omx_fixture('site', [
    'wp-content/plugins/p/p.php' => 'function p_run() { return 1; }',
    // Request 1 reports and then gives the file away; request 2 comes more
    // than 5 seconds later, when the process looks at the file again.
    'index.php' => <<<PHP
require_once __DIR__ . '/wp-content/plugins/p/p.php';
p_run();
\$s = ombrix_control_status();
echo json_encode(['mapped' => \$s['mapped'], 'profiled' => ombrix_profile_stats()['profiled']]), "\\n";
if (!empty(\$_SERVER['OMX_GIVE_AWAY']) && fileowner('$path') === 0) {
    chown('$path', $nobody);
    sleep(6);
}
PHP,
]);
$entries = [['docroot' => $site, 'until' => time() + 600]];

omx_ctrl_publish($path, $entries);
chown($path, $nobody);
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off']]);
echo "owned by nobody from the start: ", trim(preg_replace('/^[^{]*/', '', $r['out'])), "\n";

omx_ctrl_publish($path, $entries);
chown($path, 0);
$r = omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off'], 'args' => ['-T', '2'],
                                     'env' => ['OMX_GIVE_AWAY' => '1']]);
preg_match_all('/^\{.*\}$/m', $r['out'], $m);
echo "owned by root, then given away:\n  ", implode("\n  ", $m[0]), "\n";
?>
--EXPECT--
owned by nobody from the start: {"mapped":false,"profiled":false}
owned by root, then given away:
  {"mapped":true,"profiled":true}
  {"mapped":false,"profiled":false}
