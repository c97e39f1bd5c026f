--TEST--
Information page: every row in order, in the text and the HTML form, for each state
--EXTENSIONS--
ombrix
posix
--SKIPIF--
<?php
require_once __DIR__ . '/../ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/info.inc';
require __DIR__ . '/../health/health.inc';
$health = ombrix_tmp('.health');
$ring = '/dev/shm/' . basename(ombrix_tmp('-ring'));
$trace = ombrix_tmp('.jsonl');
$other = ombrix_tmp('-other.jsonl');
$base_ini = ['ombrix.health_path' => $health, 'ombrix.output_path' => $trace];
$base = info_rows($base_ini);
echo "defaults:\n";
foreach ($base as $k => $v) {
    echo "  $k => ", str_replace([$health, $trace], ['HEALTH', 'TRACE'], $v), "\n";
}

$uid = (string)posix_geteuid();
$cases = [
    'master switch off' => [['ombrix.master_switch' => '0'], ''],
    'shared ring' => [['ombrix.output_mode' => 'shm', 'ombrix.shm_path' => $ring, 'ombrix.shm_size' => '1000'], ''],
    'per-user ring, not attached' => [['ombrix.output_mode' => 'both', 'ombrix.shm_path' => "$ring-%u"], ''],
    'per-user ring, attached' => [['ombrix.output_mode' => 'both', 'ombrix.shm_path' => "$ring-%u"], 'ombrix_ring_stats();'],
    'long values are cut to 63 characters' => [[
        'ombrix.control_path' => '/dev/shm/' . str_repeat('c', 80),
        'ombrix.smart_threshold_normal' => PHP_INT_MAX, 'ombrix.smart_threshold_full' => PHP_INT_MAX,
        'ombrix.smart_threshold_alert' => PHP_INT_MIN, 'ombrix.manual_sample_rate' => '-5',
        'ombrix.crash_threshold' => PHP_INT_MAX, 'ombrix.crash_window' => PHP_INT_MAX,
    ], ''],
    'switches and profiler settings' => [[
        'ombrix.mode' => 'all', 'ombrix.always_trace_errors' => '0', 'ombrix.trace_cli' => '0',
        'ombrix.emit_header' => '0', 'ombrix.capture_errors' => '0', 'ombrix.profile_mode' => 'URL',
        'ombrix.profile_url' => '/api,/admin', 'ombrix.profile_sample_rate' => '25',
        'ombrix.profile_max_components' => '8', 'ombrix.control_path' => '', 'ombrix.output_path' => $other,
    ], ''],
];
foreach ($cases as $label => [$ini, $code]) {
    $rows = info_rows($ini + $base_ini, $code, fn() => @unlink("$ring-$uid"));
    info_diff($label, $rows, $base,
              [$health => 'HEALTH', $ring => 'RING', "-$uid" => '-UID', $other => 'OTHER']);
    if (str_starts_with($label, 'long')) {
        echo '  lengths: ', implode(' ', array_map(fn($k) => strlen($rows[$k]),
            ['Smart Thresholds (normal/full/alert)', 'Control Table (shm)', 'Crash Threshold'])), "\n";
    }
    @unlink("$ring-$uid");
}

// A crashing health file: the crash row reports the switch-off.
health_write($health, [1, 2, 3]);
info_diff('auto-disabled', info_rows($base_ini), $base, [$health => 'HEALTH']);
// The inert extension never reads it.
info_diff('master switch off, same file', info_rows(['ombrix.master_switch' => '0'] + $base_ini), $base);
unlink($health);
@unlink($trace);
@unlink($other);
?>
--EXPECT--
defaults:
  Ombrix Support => enabled
  Version => 0.15.5
  Master switch => 1 (hooks installed)
  Mode => smart
  Output Path => TRACE
  Trace File State => not created yet (made by the first trace line)
  Smart Thresholds (normal/full/alert) => 200ms / 1000ms / 3000ms
  Manual Sample Rate => 10%
  Always Trace Errors => Yes
  Trace CLI => Yes
  X-Ombrix-ID Header => Yes
  Capture PHP Errors => Yes
  Output Mode => file
  SHM Path => /dev/shm/ombrix
  SHM Size => 33554432 bytes (32.0 MB)
  Ring Buffer => Inactive
  Ring File State => not used (output mode file)
  Health File => HEALTH
  Health File State => in use
  Function Profiler => execute hook, in place only while a request is profiled
  Profile Mode => sample
  Profile Sample Rate => 3%
  Profile URL Prefixes => (none)
  Profile Max Components => 64
  JSONL Writer (O_APPEND, one write per record) => 0 records, 0 write errors
  Control Table (shm) => /dev/shm/ombrix-control (not mapped, 0 on-demand requests)
  Control File State => not written yet (optional)
  Crash Recovery => 0 crashes, OK
  Crash Threshold => 3 crashes / 60 sec
  Userland Functions => ombrix_mark(), ombrix_is_tracing(), ombrix_request_id(), ombrix_trace_id(), ombrix_span_id(), ombrix_traceparent(), ombrix_ring_stats(), ombrix_health_status(), ombrix_health_reset(), ombrix_profile_stats(), ombrix_control_status()
master switch off:
  Ombrix Support => inert (ombrix.master_switch=0)
  Master switch => 0 (no hooks installed)
  Trace File State => not used (inert)
  Ring File State => not used (inert)
  Health File => /tmp/ombrix_health-%u
  Health File State => not used (inert)
  Function Profiler => off (profile_functions=0)
  Control File State => not used (inert)
  Crash Recovery => not used (inert)
shared ring:
  Trace File State => not used (output mode shm)
  Output Mode => shm
  SHM Path => RING
  SHM Size => 33554432 bytes (32.0 MB) (set: 1000)
  Ring Buffer => Active
  Ring File State => in use
  Ring Buffer Stats => 0 records, 0 drops, 0.0% full
per-user ring, not attached:
  Output Mode => both
  SHM Path => RING-%u
  Ring Buffer => per-user (%u/%g), attached at the first traced request
  Ring File State => not created yet (made by the first traced request)
per-user ring, attached:
  Output Mode => both
  SHM Path => RING-%u
  Ring Buffer => RING-UID
  Ring File State => in use
  Ring Buffer Stats => 0 records, 0 drops, 0.0% full
long values are cut to 63 characters:
  Smart Thresholds (normal/full/alert) => 9223372036854775807ms / 9223372036854775807ms / 0ms (set: -9223
  Manual Sample Rate => 0% (set: -5)
  Control Table (shm) => /dev/shm/cccccccccccccccccccccccccccccccccccccccccccccccccccccc
  Crash Threshold => 4294967295 crashes (set: 9223372036854775807) / 922337203685477
  lengths: 63 63 63
switches and profiler settings:
  Mode => all
  Output Path => OTHER
  Always Trace Errors => No
  Trace CLI => No
  X-Ombrix-ID Header => No
  Capture PHP Errors => No
  Profile Mode => url
  Profile Sample Rate => 25%
  Profile URL Prefixes => /api,/admin
  Profile Max Components => 8
  Control Table (shm) => - (not mapped, 0 on-demand requests)
  Control File State => not used (no path)
auto-disabled:
  Function Profiler => off (profile_functions=0)
  Crash Recovery => 3 crashes, AUTO-DISABLED
master switch off, same file:
  Ombrix Support => inert (ombrix.master_switch=0)
  Master switch => 0 (no hooks installed)
  Trace File State => not used (inert)
  Ring File State => not used (inert)
  Health File => /tmp/ombrix_health-%u
  Health File State => not used (inert)
  Function Profiler => off (profile_functions=0)
  Control File State => not used (inert)
  Crash Recovery => not used (inert)
