--TEST--
Profiling decision through php-cgi: mode, sample rate, URI prefixes and control entries
--SKIPIF--
<?php
require_once __DIR__ . '/../engine/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/profiler.inc';

$site = omx_fixture('site', [
    'wp-content/plugins/shop/shop.php' => 'function shop_total(array $xs) { return array_sum($xs); }',
    'index.php' => <<<'PHP'
if (!isset($_GET['idle'])) {
    require __DIR__ . '/wp-content/plugins/shop/shop.php';
    $sum = shop_total([1, 2, 3]);
}
echo json_encode(['profiled' => ombrix_profile_stats()['profiled'],
                  'hits' => ombrix_control_status()['hits']]);
PHP,
]);
$index = "$site/index.php";
$ctl = omx_dir() . '/control';
$now = time();
$entry = fn(array $e) => $e + ['docroot' => $site, 'until' => $now + 600];

// name => [settings, control entries (null: no control file), environment]
$cases = [
    'all' => [['ombrix.profile_mode' => 'all'], null, []],
    'off, no control file' => [['ombrix.profile_mode' => 'off'], null, []],
    'sample 100' => [['ombrix.profile_mode' => 'sample', 'ombrix.profile_sample_rate' => '100'], null, []],
    'sample 250' => [['ombrix.profile_mode' => 'sample', 'ombrix.profile_sample_rate' => '250'], null, []],
    'sample 0' => [['ombrix.profile_mode' => 'sample', 'ombrix.profile_sample_rate' => '0'], null, []],
    'sample -5' => [['ombrix.profile_mode' => 'sample', 'ombrix.profile_sample_rate' => '-5'], null, []],
    'url /cart/add in /shop, /cart' =>
        [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => '/shop, /cart'], null, ['REQUEST_URI' => '/cart/add']],
    'url /Cart/add in /shop, /cart' =>
        [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => '/shop, /cart'], null, ['REQUEST_URI' => '/Cart/add']],
    'url list of blanks and commas' =>
        [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => '" , "'], null, ['REQUEST_URI' => '/cart']],
    'url with an empty list' => [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => ''], null, []],
    'url matching, no observed call' =>
        [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => '/'], null, ['REQUEST_URI' => '/?idle=1', 'QUERY_STRING' => 'idle=1']],
    'off, control entry' => [['ombrix.profile_mode' => 'off'], [$entry([])], []],
    // Chosen is chosen, whether or not component code runs (as in mode all).
    'off, control entry, no observed call' =>
        [['ombrix.profile_mode' => 'off'], [$entry([])], ['REQUEST_URI' => '/?idle=1', 'QUERY_STRING' => 'idle=1']],
    'all, no observed call' =>
        [['ombrix.profile_mode' => 'all'], null, ['REQUEST_URI' => '/?idle=1', 'QUERY_STRING' => 'idle=1']],
    'off, control entry, no observed call, no URI' =>
        [['ombrix.profile_mode' => 'off'], [$entry([])], ['REQUEST_URI' => null, 'QUERY_STRING' => 'idle=1']],
    // Without REQUEST_URI the engine's request URI (here the script name)
    // is only looked up when the decision is taken, at request end.
    'off, control entry, no observed call, script name only' =>
        [['ombrix.profile_mode' => 'off'], [$entry([])], ['REQUEST_URI' => null, 'SCRIPT_NAME' => '/index.php', 'QUERY_STRING' => 'idle=1']],
    'off, control prefix /api, URI /blog' =>
        [['ombrix.profile_mode' => 'off'], [$entry(['prefix' => '/api'])], ['REQUEST_URI' => '/blog']],
    'off, control prefix /api, URI /api/v1' =>
        [['ombrix.profile_mode' => 'off'], [$entry(['prefix' => '/api'])], ['REQUEST_URI' => '/api/v1']],
    'off, control rate 0' => [['ombrix.profile_mode' => 'off'], [$entry(['rate' => 0])], []],
    'off, control entry expired' => [['ombrix.profile_mode' => 'off'], [$entry(['until' => $now - 1])], []],
    'off, control entry disabled' => [['ombrix.profile_mode' => 'off'], [$entry(['flags' => 0])], []],
    'off, disabled then enabled entry' =>
        [['ombrix.profile_mode' => 'off'], [$entry(['flags' => 0]), $entry([])], []],
    'off, entry for another root' =>
        [['ombrix.profile_mode' => 'off'], [$entry(['docroot' => "$site/"])], []],
    'sample 0, control entry' =>
        [['ombrix.profile_mode' => 'sample', 'ombrix.profile_sample_rate' => '0'], [$entry([])], []],
    'url /shop, control entry, URI /blog' =>
        [['ombrix.profile_mode' => 'url', 'ombrix.profile_url' => '/shop'], [$entry([])], ['REQUEST_URI' => '/blog']],
    'no DOCUMENT_ROOT, entry for the script directory' =>
        [['ombrix.profile_mode' => 'off'], [$entry([])], ['DOCUMENT_ROOT' => null]],
    'other DOCUMENT_ROOT, entry for the script directory' =>
        [['ombrix.profile_mode' => 'off'], [$entry([])], ['DOCUMENT_ROOT' => '/srv/elsewhere']],
    'observer not registered' =>
        [['ombrix.profile_mode' => 'all', 'ombrix.profile_functions' => '0'], null, []],
];

foreach ($cases as $name => [$ini, $entries, $env]) {
    @unlink($ctl);
    if ($entries !== null) {
        omx_ctrl_publish($ctl, $entries);
    }
    $r = omx_profiled($index, ['ini' => $ini, 'env' => $env]);
    $t = omx_single($r);
    $seen = json_decode(substr($r['out'], strpos($r['out'], '{')), true);
    $names = array_keys(omx_components($t));
    printf("%-52s profiled %s/%d  components %s  control hits %d\n", $name,
           var_export($seen['profiled'] ?? null, true), $t['profiled'] ?? -1,
           $names ? implode(',', $names) : '-', $seen['hits'] ?? -1);
}
?>
--EXPECT--
all                                                  profiled true/1  components plugins/shop  control hits 0
off, no control file                                 profiled false/0  components -  control hits 0
sample 100                                           profiled true/1  components plugins/shop  control hits 0
sample 250                                           profiled true/1  components plugins/shop  control hits 0
sample 0                                             profiled false/0  components -  control hits 0
sample -5                                            profiled false/0  components -  control hits 0
url /cart/add in /shop, /cart                        profiled true/1  components plugins/shop  control hits 0
url /Cart/add in /shop, /cart                        profiled false/0  components -  control hits 0
url list of blanks and commas                        profiled false/0  components -  control hits 0
url with an empty list                               profiled false/0  components -  control hits 0
url matching, no observed call                       profiled true/1  components -  control hits 0
off, control entry                                   profiled true/1  components plugins/shop  control hits 1
off, control entry, no observed call                 profiled true/1  components -  control hits 1
all, no observed call                                profiled true/1  components -  control hits 0
off, control entry, no observed call, no URI         profiled false/0  components -  control hits 0
off, control entry, no observed call, script name only profiled false/1  components -  control hits 0
off, control prefix /api, URI /blog                  profiled false/0  components -  control hits 0
off, control prefix /api, URI /api/v1                profiled true/1  components plugins/shop  control hits 1
off, control rate 0                                  profiled false/0  components -  control hits 0
off, control entry expired                           profiled false/0  components -  control hits 0
off, control entry disabled                          profiled false/0  components -  control hits 0
off, disabled then enabled entry                     profiled true/1  components plugins/shop  control hits 1
off, entry for another root                          profiled false/0  components -  control hits 0
sample 0, control entry                              profiled true/1  components plugins/shop  control hits 1
url /shop, control entry, URI /blog                  profiled true/1  components plugins/shop  control hits 1
no DOCUMENT_ROOT, entry for the script directory     profiled true/1  components plugins/shop  control hits 1
other DOCUMENT_ROOT, entry for the script directory  profiled false/0  components -  control hits 0
observer not registered                              profiled false/0  components -  control hits 0
