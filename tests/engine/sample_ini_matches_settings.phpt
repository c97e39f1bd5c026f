--TEST--
The sample ombrix.ini names every setting with its default value
--EXTENSIONS--
ombrix
--FILE--
<?php
$sample = parse_ini_file(__DIR__ . '/../../ombrix.ini', false, INI_SCANNER_RAW);
unset($sample['extension']);
require __DIR__ . '/ombrix.inc';
$defaults = array_map(fn($e) => $e['global_value'], ombrix_defaults());
ksort($sample);
$sample = array_map(fn($v) => $v === '""' ? '' : $v, $sample);
var_dump(array_keys($sample) === array_keys($defaults));
foreach ($sample as $k => $v) {
    if ((string)$defaults[$k] !== (string)$v) {
        echo "$k: sample says '$v', default is '{$defaults[$k]}'\n";
    }
}
echo "done\n";
?>
--EXPECT--
bool(true)
done
