--TEST--
Each error carries the file and line the engine raised it at: an included file, eval'd code, an uncaught exception, a path cut at 511 bytes; none outside any script
--EXTENSIONS--
ombrix
--FILE--
<?php
require __DIR__ . '/ombrix.inc';
$fixture = __DIR__ . '/error_place.inc';

// A file whose path is longer than the 511 bytes kept, with "é" on bytes
// 510 and 511, so that the cut keeps 510.
$base = ombrix_tmp('-place');
$dir = $base;
while (strlen($dir) < 309) {
    $dir .= '/' . str_repeat('d', 200);
}
$dir .= '/' . str_repeat('e', 509 - strlen($dir)) . "\u{e9}x";
mkdir($dir, 0700, true);
$long = "$dir/raise.php";
file_put_contents($long, "<?php\ntrigger_error('from a long path', E_USER_NOTICE);\n");

// PHP's own view of each error's place (error_get_last), printed at the
// end; the uncaught exception is seen from a shutdown function.
$code = '
$places = [];
$note = function () use (&$places) {
    $e = error_get_last();
    $places[] = [$e["file"], $e["line"]];
    error_clear_last();
};
require ' . var_export($fixture, true) . ';
place_warning(); $note();
place_engine(); $note();
eval("\n\ntrigger_error(\"in eval\", E_USER_NOTICE);"); $note();
require ' . var_export($long, true) . '; $note();
register_shutdown_function(function () use (&$places) {
    $e = error_get_last();
    $places[] = [$e["file"], $e["line"]];
    echo json_encode($places);
});
place_throw();
';
// One script for both runs: the name of eval'd code holds the script's path.
$script = ombrix_tmp('.php');
file_put_contents($script, "<?php\n" . $code);
$opts = ['ini' => ['display_errors' => '0'], 'script' => $script];
$with = ombrix_run('', $opts);
$without = ombrix_run('', $opts + ['no_ext' => true]);
unlink($script);
$places = json_decode($with['out'], true);
echo "same places without the extension: ", var_export($with['out'] === $without['out'] && count($places) === 5, true), "\n";

$errors = ombrix_one_line($with)['errors'];
$keys = array_map(fn ($e) => implode(',', array_keys($e)), $errors);
echo "members: ", implode(' | ', array_unique($keys)), "\n";
foreach ($errors as $i => $e) {
    [$file, $line] = $places[$i];
    $kept = strlen($file) > 511 ? substr($file, 0, 510) : $file;
    $name = str_replace([$fixture, $long, $script], ['FIXTURE', 'LONG', 'SCRIPT'], $file);
    printf("%s line %d: %s, as PHP's place%s\n", $name, $e['line'], $e['type'],
           $e['file'] === $kept && $e['line'] === $line ? '' : " NOT ($e[file]:$e[line])");
}
$cut = $errors[3]['file'];
echo "long path: ", strlen($long), " bytes, kept ", strlen($cut), ", a prefix: ",
     var_export(str_starts_with($long, $cut), true), "\n";

// Raised where no script runs: the engine says "Unknown" and line 0 (PHP's
// own text, the same without the extension); the entry has no place.
$opts = ['ini' => ['auto_prepend_file' => "$base/missing.php"]];
$with = ombrix_run('echo "body";', $opts);
$without = ombrix_run('echo "body";', $opts + ['no_ext' => true]);
echo "same report without the extension: ", var_export($with['err'] === $without['err'], true),
     ", PHP names ", preg_match('/in Unknown on line 0/', $with['err']) ? 'Unknown:0' : 'a place', "\n";
foreach (ombrix_one_line($with)['errors'] as $e) {
    echo $e['type'], ' ', json_encode([$e['file'], $e['line']]), "\n";
}

$d = $long;
unlink($d);
while (strlen($d = dirname($d)) >= strlen($base)) {
    rmdir($d);
}
?>
--EXPECTF--
same places without the extension: true
members: type,msg,t,file,line
FIXTURE line 4: E_USER_WARNING, as PHP's place
FIXTURE line 9: E_WARNING, as PHP's place
SCRIPT(12) : eval()'d code line 3: E_USER_NOTICE, as PHP's place
LONG line 2: E_USER_NOTICE, as PHP's place
FIXTURE line 13: E_ERROR, as PHP's place
long path: %d bytes, kept 510, a prefix: true
same report without the extension: true, PHP names Unknown:0
E_WARNING ["-",0]
E_ERROR ["-",0]
