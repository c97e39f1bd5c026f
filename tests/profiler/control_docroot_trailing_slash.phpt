--TEST--
On-demand profiling: a document root is the same with or without trailing slashes, in the tool's entry and in the server's DOCUMENT_ROOT; other roots stay unprofiled
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
$tool = getenv('OMBRIX_CONTROL') ?: dirname(__DIR__, 2) . '/out/core/ombrix-control';
if (!is_executable($tool)) {
    die('skip ombrix-control not built (set OMBRIX_CONTROL)');
}
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';
$tool = getenv('OMBRIX_CONTROL') ?: dirname(__DIR__, 2) . '/out/core/ombrix-control';

$site = omx_fixture('site', [
    'index.php' => 'echo "page";',
]);
$ctl = omx_dir() . '/control';

function ctl(string ...$args): int
{
    global $tool, $ctl;
    $p = proc_open(array_merge([$tool, '--file', $ctl], $args), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    stream_get_contents($pipes[1]);
    stream_get_contents($pipes[2]);
    fclose($pipes[1]);
    fclose($pipes[2]);
    return proc_close($p);
}

// Whether a request of the site, with DOCUMENT_ROOT as a server passes it,
// is profiled by a worker reading the control file.
function profiled(string $docroot): string
{
    global $site;
    $t = omx_single(omx_profiled("$site/index.php", ['ini' => ['ombrix.profile_mode' => 'off'],
                                                     'env' => ['DOCUMENT_ROOT' => $docroot]]));
    return ($t['profiled'] ?? -1) === 1 ? 'profiled' : 'not';
}

$spellings = ['S' => $site, 'S/' => "$site/", 'S//' => "$site//", 'S/sub' => "$site/sub",
              'Sx' => "{$site}x", 'Sx/' => "{$site}x/"];
foreach (['S', 'S/'] as $enabled) {
    $code = ctl('enable', $spellings[$enabled], '10m');
    $seen = [];
    foreach ($spellings as $label => $docroot) {
        $seen[] = "$label " . profiled($docroot);
    }
    printf("enable %-3s exit %d | %s\n", $enabled, $code, implode(', ', $seen));
    ctl('disable', $site);
}
echo 'after disable: ', profiled("$site/"), "\n";
?>
--EXPECT--
enable S   exit 0 | S profiled, S/ profiled, S// profiled, S/sub not, Sx not, Sx/ not
enable S/  exit 0 | S profiled, S/ profiled, S// profiled, S/sub not, Sx not, Sx/ not
after disable: not
