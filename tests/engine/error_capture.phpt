--TEST--
Errors are recorded in order, at most 20, messages cut at 255 bytes, and still reported
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$code = <<<'PHP'
set_error_handler(null);
for ($i = 1; $i <= 25; $i++) {
    trigger_error("notice $i", E_USER_NOTICE);
}
PHP;
$r = ombrix_run($code, ['ini' => ['display_errors' => 'stderr']]);
$l = ombrix_one_line($r);
echo count($l['errors']), " stored, ", substr_count($r['err'], 'Notice: notice'), " reported\n";
echo $l['errors'][0]['msg'], ' .. ', $l['errors'][19]['msg'], ' ', $l['errors'][19]['type'], "\n";
$t = array_column($l['errors'], 't');
$sorted = $t;
sort($sorted);
echo "offsets ordered: ", $t === $sorted && $t[0] > 0 ? 'yes' : 'no', "\n";

// A 300-byte message keeps its first 255 bytes; a UTF-8 character at the cut is split.
$r = ombrix_run('trigger_error(str_repeat("a", 254) . "\u{e9}" . str_repeat("b", 44), E_USER_WARNING);',
                ['ini' => ['display_errors' => '0']]);
var_dump(strpos($r['raw'], '"msg":"' . str_repeat('a', 254) . "\xc3\",") !== false);
// Engine errors (not only user ones) are captured. An uncaught exception
// arrives as E_ERROR with the engine's "don't bail" flag added, and is
// recorded as the fatal error it is.
$r = ombrix_run('$a = []; echo $a["missing"]; throw new Exception("boom");', ['ini' => ['display_errors' => '0']]);
$l = ombrix_one_line($r);
foreach ($l['errors'] as $e) {
    echo $e['type'], ': ', strtok($e['msg'], "\n"), "\n";
}
echo $l['level'], "\n";
// With capture off nothing is stored, but the error is still reported.
$r = ombrix_run('trigger_error("quiet", E_USER_WARNING);', ['ini' => ['ombrix.capture_errors' => '0']]);
var_dump(isset(ombrix_one_line($r)['errors']), str_contains($r['err'], 'Warning: quiet'));
?>
--EXPECTF--
20 stored, 25 reported
notice 1 .. notice 20 E_USER_NOTICE
offsets ordered: yes
bool(true)
E_WARNING: Undefined array key "missing"
E_ERROR: Uncaught Exception: boom in %s
normal
bool(false)
bool(true)
