--TEST--
Settings: a text that is not taken as written gives one warning naming it and the value used, which the page, the functions and the behaviour show; valid edge values give none
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/info/info.inc';
$ring = '/dev/shm/' . basename(ombrix_tmp('-ring'));

// What a case looks at: a row of the information page, or what the
// extension does (printed by the snippet).
const SHOW = <<<'PHP'
ob_start(); (new ReflectionExtension("ombrix"))->info(); $page = ob_get_clean();
preg_match('/^' . preg_quote(getenv('ROW'), '/') . ' => (.*)$/m', $page, $m);
echo $m[1] ?? '(no row)', ' | ';
PHP;

// [setting, value, row of the page, what the snippet adds]
$cases = [
    ['mode', 'smrt', 'Mode', 'echo ombrix_is_tracing() ? "traced" : "-";'],
    ['mode', 'manual', 'Mode', ''],
    ['mode', '', 'Mode', ''],
    ['output_mode', 'sharedmem', 'Output Mode', ''],
    ['output_mode', 'both', 'Output Mode', ''],
    ['profile_sample_rate', '300', 'Profile Sample Rate', 'echo ombrix_profile_stats()["profiled"] ? "profiled" : "-";'],
    ['profile_sample_rate', '100', 'Profile Sample Rate', ''],
    ['profile_sample_rate', '0', 'Profile Sample Rate', 'echo ombrix_profile_stats()["profiled"] ? "profiled" : "-";'],
    ['profile_sample_rate', '-1', 'Profile Sample Rate', 'echo ombrix_profile_stats()["profiled"] ? "profiled" : "-";'],
    ['shm_size', '1000', 'SHM Size', 'echo ombrix_ring_stats()["capacity"] ?? "-";'],
    ['shm_size', '-1', 'SHM Size', 'echo ombrix_ring_stats()["capacity"] ?? "-";'],
    ['shm_size', '65728', 'SHM Size', 'echo ombrix_ring_stats()["capacity"] ?? "-";'],
    ['shm_size', '1M', 'SHM Size', ''],
    ['manual_sample_rate', '-5', 'Manual Sample Rate', 'echo ombrix_is_tracing() ? "traced" : "-";'],
    ['manual_sample_rate', '100', 'Manual Sample Rate', 'echo ombrix_is_tracing() ? "traced" : "-";'],
    ['manual_sample_rate', '250', 'Manual Sample Rate', 'echo ombrix_is_tracing() ? "traced" : "-";'],
    ['smart_threshold_normal', 'fast', 'Smart Thresholds (normal/full/alert)', ''],
    ['smart_threshold_full', '-10', 'Smart Thresholds (normal/full/alert)', ''],
    ['smart_threshold_alert', '0', 'Smart Thresholds (normal/full/alert)', ''],
    ['profile_max_components', '1', 'Profile Max Components', ''],
    ['profile_max_components', '2', 'Profile Max Components', ''],
    ['profile_max_components', '4096', 'Profile Max Components', ''],
    ['crash_threshold', '0', 'Crash Threshold', 'echo ombrix_health_status()["threshold"];'],
    ['crash_threshold', '8', 'Crash Threshold', 'echo ombrix_health_status()["threshold"];'],
    ['crash_threshold', '50', 'Crash Threshold', 'echo ombrix_health_status()["threshold"];'],
    ['crash_threshold', '4294967296', 'Crash Threshold', 'echo ombrix_health_status()["threshold"];'],
    ['crash_window', '-1', 'Crash Threshold', 'echo ombrix_health_status()["window_sec"];'],
    ['crash_window', '1', 'Crash Threshold', 'echo ombrix_health_status()["window_sec"];'],
    ['capture_errors', 'maybe', 'Capture PHP Errors', ''],
    ['capture_errors', 'off', 'Capture PHP Errors', ''],
    ['emit_header', 'TRUE', 'X-Ombrix-ID Header', ''],
    ['profile_mode', 'sometimes', 'Profile Mode', 'echo ombrix_profile_stats()["mode"];'],
    ['output_path', 'relative.jsonl', 'Output Path', ''],
    ['master_switch', 'maybe', 'Master switch', ''],
];
foreach ($cases as [$name, $value, $row, $code]) {
    $ini = ["ombrix.$name" => $value, 'ombrix.shm_path' => $ring];
    if ($name === 'output_path') {
        // Nothing written: the path used is the default one.
        $ini['ombrix.enabled'] = '0';
    }
    if ($name === 'manual_sample_rate') {
        $ini['ombrix.mode'] = 'manual';
    }
    if (str_starts_with($name, 'shm_size')) {
        $ini['ombrix.output_mode'] = 'shm';
    }
    if (str_starts_with($name, 'profile_sample_rate')) {
        $ini['ombrix.profile_mode'] = 'sample';
    }
    $r = ombrix_run(SHOW . $code, ['ini' => $ini, 'env' => ['ROW' => $row]]);
    @unlink($ring);
    // PHP's own frame of a start-up warning is left out; the text is ours.
    preg_match_all('/PHP Startup: (.*) in Unknown on line 0/', $r['err'], $w);
    $row_value = explode(' | ', $r['out'])[0];
    $did = substr($r['out'], strpos($r['out'], ' | ') + 3);
    printf("%s=%s\n  page: %s%s\n  warnings: %s\n", $name, $value, $row_value, $did !== '' ? "\n  does: $did" : '',
           $w[1] ? implode("\n            ", $w[1]) : '(none)');
}

// The same warning reaches the error log once, when display is off.
$log = ombrix_tmp('.log');
ombrix_run('', ['ini' => ['ombrix.mode' => 'smrt', 'display_errors' => '0', 'log_errors' => '1', 'error_log' => $log]]);
preg_match_all('/PHP Startup: (.*) in Unknown on line 0/', file_get_contents($log), $w);
echo "log: ", implode("\n     ", $w[1]), "\n";
unlink($log);

// The settings table shows the value used beside the text.
$r = ombrix_run('(new ReflectionExtension("ombrix"))->info();', ['ini' => ['ombrix.mode' => 'smrt', 'ombrix.shm_size' => '1000']]);
preg_match_all('/^ombrix\.(mode|shm_size|output_mode) => .*$/m', $r['out'], $m);
echo implode("\n", $m[0]), "\n";
?>
--EXPECT--
mode=smrt
  page: smart (set: smrt)
  does: traced
  warnings: ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart
mode=manual
  page: manual
  warnings: (none)
mode=
  page: smart
  warnings: (none)
output_mode=sharedmem
  page: file (set: sharedmem)
  warnings: ombrix.output_mode=sharedmem is not an output mode (file, shm, both): using file
output_mode=both
  page: both
  warnings: (none)
profile_sample_rate=300
  page: 100% (set: 300)
  does: profiled
  warnings: ombrix.profile_sample_rate=300 is not a percentage from 0 to 100: using 100
profile_sample_rate=100
  page: 100%
  warnings: (none)
profile_sample_rate=0
  page: 0%
  does: -
  warnings: (none)
profile_sample_rate=-1
  page: 0% (set: -1)
  does: -
  warnings: ombrix.profile_sample_rate=-1 is not a percentage from 0 to 100: using 0
shm_size=1000
  page: 33554432 bytes (32.0 MB) (set: 1000)
  does: 33554240
  warnings: ombrix.shm_size=1000 is not a ring size of 65728 bytes or more: using 33554432
shm_size=-1
  page: 33554432 bytes (32.0 MB) (set: -1)
  does: 33554240
  warnings: ombrix.shm_size=-1 is not a ring size of 65728 bytes or more: using 33554432
shm_size=65728
  page: 65728 bytes (0.1 MB)
  does: 65536
  warnings: (none)
shm_size=1M
  page: 1048576 bytes (1.0 MB)
  warnings: (none)
manual_sample_rate=-5
  page: 0% (set: -5)
  does: -
  warnings: ombrix.manual_sample_rate=-5 is not a percentage from 0 to 100: using 0
manual_sample_rate=100
  page: 100%
  does: traced
  warnings: (none)
manual_sample_rate=250
  page: 100% (set: 250)
  does: traced
  warnings: ombrix.manual_sample_rate=250 is not a percentage from 0 to 100: using 100
smart_threshold_normal=fast
  page: 200ms (set: fast) / 1000ms / 3000ms
  warnings: ombrix.smart_threshold_normal=fast is not a time in ms of 0 or more: using 200
smart_threshold_full=-10
  page: 200ms / 0ms (set: -10) / 3000ms
  warnings: ombrix.smart_threshold_full=-10 is not a time in ms of 0 or more: using 0
smart_threshold_alert=0
  page: 200ms / 1000ms / 0ms
  warnings: (none)
profile_max_components=1
  page: 2 (set: 1)
  warnings: ombrix.profile_max_components=1 is not a component count from 2 to 1024: using 2
profile_max_components=2
  page: 2
  warnings: (none)
profile_max_components=4096
  page: 1024 (set: 4096)
  warnings: ombrix.profile_max_components=4096 is not a component count from 2 to 1024: using 1024
crash_threshold=0
  page: 3 crashes (set: 0) / 60 sec
  does: 3
  warnings: ombrix.crash_threshold=0 is not a crash count from 1 to 4294967295: using 3
crash_threshold=8
  page: 8 crashes / 60 sec
  does: 8
  warnings: (none)
crash_threshold=50
  page: 50 crashes / 60 sec
  does: 50
  warnings: (none)
crash_threshold=4294967296
  page: 4294967295 crashes (set: 4294967296) / 60 sec
  does: 4294967295
  warnings: ombrix.crash_threshold=4294967296 is not a crash count from 1 to 4294967295: using 4294967295
crash_window=-1
  page: 3 crashes / 60 sec (set: -1)
  does: 60
  warnings: ombrix.crash_window=-1 is not a time in seconds of 1 or more: using 60
crash_window=1
  page: 3 crashes / 1 sec
  does: 1
  warnings: (none)
capture_errors=maybe
  page: Yes (set: maybe)
  warnings: ombrix.capture_errors=maybe is not on or off: using on
capture_errors=off
  page: No
  warnings: (none)
emit_header=TRUE
  page: Yes
  warnings: (none)
profile_mode=sometimes
  page: sample (set: sometimes)
  does: sample
  warnings: ombrix.profile_mode=sometimes is not a profiling mode (off, sample, url, all): using sample
output_path=relative.jsonl
  page: /tmp/ombrix.jsonl (set: relative.jsonl)
  warnings: ombrix.output_path=relative.jsonl is not an absolute path: using /tmp/ombrix.jsonl
master_switch=maybe
  page: 1 (hooks installed) (set: maybe)
  warnings: ombrix.master_switch=maybe is not on or off: using on
log: ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart
ombrix.mode => smart (set: smrt) => smart (set: smrt)
ombrix.shm_size => 33554432 (set: 1000) => 33554432 (set: 1000)
ombrix.output_mode => file => file
