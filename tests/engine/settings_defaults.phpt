--TEST--
All settings are registered with their defaults and scopes
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
var_dump(extension_loaded('ombrix'), phpversion('ombrix'));
$all = ombrix_defaults();
echo count($all), "\n";
foreach ($all as $name => $e) {
    $scope = $e['access'] === INI_SYSTEM ? 'system' : ($e['access'] === INI_PERDIR ? 'per-dir' : $e['access']);
    printf("%s=%s %s\n", $name, var_export($e['global_value'], true), $scope);
}
// Per-dir settings cannot be changed at run time either.
var_dump(ini_set('ombrix.mode', 'all'), ini_get('ombrix.mode'));
?>
--EXPECT--
bool(true)
string(6) "0.15.5"
25
ombrix.always_trace_errors='1' per-dir
ombrix.capture_errors='1' per-dir
ombrix.control_path='/dev/shm/ombrix-control' system
ombrix.crash_threshold='3' system
ombrix.crash_window='60' system
ombrix.emit_header='1' per-dir
ombrix.enabled='1' per-dir
ombrix.health_path='/tmp/ombrix_health-%u' system
ombrix.ignore_uris='' per-dir
ombrix.manual_sample_rate='10' per-dir
ombrix.master_switch='1' system
ombrix.mode='smart' per-dir
ombrix.output_mode='file' system
ombrix.output_path='/tmp/ombrix.jsonl' system
ombrix.profile_functions='1' system
ombrix.profile_max_components='64' system
ombrix.profile_mode='sample' per-dir
ombrix.profile_sample_rate='3' per-dir
ombrix.profile_url='' per-dir
ombrix.shm_path='/dev/shm/ombrix' system
ombrix.shm_size='33554432' system
ombrix.smart_threshold_alert='3000' per-dir
ombrix.smart_threshold_full='1000' per-dir
ombrix.smart_threshold_normal='200' per-dir
ombrix.trace_cli='0' system
bool(false)
string(5) "smart"
