--TEST--
Trace level from thresholds, status and errors; status defaults to 200
--EXTENSIONS--
ombrix
--SKIPIF--
<?php
require_once __DIR__ . '/ombrix.inc';
ombrix_skip_without_cgi();
?>
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$cases = [
    'fast, no error' => ['', []],
    'fast with a deprecation' => ['trigger_error("old", E_USER_DEPRECATED);', []],
    'fast with an error, capture off' => ['trigger_error("old", E_USER_DEPRECATED);', ['ombrix.capture_errors' => '0']],
    'slower than normal' => ['usleep(30000);', ['ombrix.smart_threshold_normal' => '20']],
    'slower than full' => ['usleep(30000);', ['ombrix.smart_threshold_normal' => '10', 'ombrix.smart_threshold_full' => '20']],
    'slower than alert' => ['usleep(30000);', ['ombrix.smart_threshold_full' => '10', 'ombrix.smart_threshold_alert' => '20']],
    'status 404' => ['http_response_code(404);', []],
    'status 503 forces full' => ['http_response_code(503); usleep(30000);', ['ombrix.smart_threshold_alert' => '20']],
    'status 503, always_trace_errors off' => ['http_response_code(503);', ['ombrix.always_trace_errors' => '0']],
    'mode all' => ['http_response_code(503);', ['ombrix.mode' => 'all']],
    'mode manual' => ['trigger_error("x", E_USER_WARNING);', ['ombrix.mode' => 'manual', 'ombrix.manual_sample_rate' => '100']],
];
foreach ($cases as $name => [$code, $ini]) {
    $r = ombrix_run($code, ['sapi' => 'cgi', 'ini' => $ini + ['display_errors' => '0']]);
    $l = ombrix_one_line($r);
    printf("%-36s status %d level %s errors %d\n", $name, $l['status'], $l['level'], count($l['errors'] ?? []));
}
?>
--EXPECT--
fast, no error                       status 200 level summary errors 0
fast with a deprecation              status 200 level normal errors 1
fast with an error, capture off      status 200 level summary errors 0
slower than normal                   status 200 level normal errors 0
slower than full                     status 200 level full errors 0
slower than alert                    status 200 level alert errors 0
status 404                           status 404 level summary errors 0
status 503 forces full               status 503 level full errors 0
status 503, always_trace_errors off  status 503 level summary errors 0
mode all                             status 503 level full errors 0
mode manual                          status 200 level normal errors 1
