--TEST--
ombrix.profile_mode accepts the profiling modes in any case; another text is warned about and the default used
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
// The ini parser turns off/none into the empty text, which means "off".
// ini_get keeps the text as written; ombrix_profile_stats() gives the mode used.
foreach (['SAMPLE', 'off', 'All', '1', 'none', '', 'url', 'sometimes', 'samples'] as $v) {
    $r = ombrix_run('echo ini_get("ombrix.profile_mode"), " -> ", ombrix_profile_stats()["mode"];',
                    ['ini' => ['ombrix.profile_mode' => $v]]);
    printf("%-11s %s | %s\n", var_export($v, true), $r['out'], trim(preg_replace('/ in Unknown on line 0/', '', $r['err'])));
}
?>
--EXPECT--
'SAMPLE'    SAMPLE -> sample | 
'off'        -> off | 
'All'       All -> all | 
'1'         1 -> all | 
'none'       -> off | 
''           -> off | 
'url'       url -> url | 
'sometimes' sometimes -> sample | PHP Warning:  PHP Startup: ombrix.profile_mode=sometimes is not a profiling mode (off, sample, url, all): using sample
'samples'   samples -> sample | PHP Warning:  PHP Startup: ombrix.profile_mode=samples is not a profiling mode (off, sample, url, all): using sample
