--TEST--
File capture: file_get_contents and file_put_contents count as file operations; file_get_contents of an http(s) URL in any letter case is an HTTP call
--SKIPIF--
<?php
require __DIR__ . '/../hooks.inc';
?>
--FILE--
<?php
require __DIR__ . '/../hooks.inc';

$base = omx_http_base();
$closed = 'https://127.0.0.1:' . omx_free_port() . '/x';
$dir = omx_dir();
file_put_contents("$dir/data.txt", str_repeat('d', 100));
/* name => [expression, file operations it adds, HTTP call [url, status] or null] */
$cases = [
    'local read' => ['file_get_contents(' . var_export("$dir/data.txt", true) . ')', 1, null],
    'missing local file' => ['@file_get_contents(' . var_export("$dir/none", true) . ')', 1, null],
    'http:// URL' => ['file_get_contents(' . var_export("$base/ok?q=1", true) . ')', 0, ["$base/ok?q=1", 200]],
    'HtTp:// URL, 404: false, status 0' => ['@file_get_contents(' . var_export(str_replace('http://', 'HtTp://', $base) . '/missing', true) . ')', 0,
        [str_replace('http://', 'HtTp://', $base) . '/missing', 0]],
    'HTTPS:// URL, no answer' => ['@file_get_contents(' . var_export(strtoupper(substr($closed, 0, 8)) . substr($closed, 8), true) . ')', 0,
        [strtoupper(substr($closed, 0, 8)) . substr($closed, 8), 0]],
    'ftp:// name' => ['@file_get_contents("ftp://127.0.0.1:' . omx_free_port() . '/x")', 1, null],
    'php:// stream' => ['file_get_contents("php://memory")', 1, null],
    'non-string name that is a URL' => ['file_get_contents(new class { function __toString(): string { return BASE . "/ok"; } })', 1, null],
    'put to a local file' => ['file_put_contents(' . var_export("$dir/out.txt", true) . ', "abc")', 1, null],
    'put to php://memory' => ['file_put_contents("php://memory", "abc")', 1, null],
    'put to a URL' => ['@file_put_contents(BASE . "/ok", "abc")', 1, null],
];
$code = "<?php\nconst BASE = " . var_export($base, true) . ";\n\$results = [];\n";
foreach ($cases as [$expr]) {
    $code .= "\$results[] = $expr;\n";
}
$code .= "echo json_encode(\$results), \"\\n\";\n";
$app = omx_script('app/files.php', $code);

/* the same script without the extension gives the same results */
$plain = omx_php($app, ['display_errors' => '0'], false);
$r = omx_traced($app, ['display_errors' => '0']);
omx_check($r['out'] === $plain['out'] && $r['code'] === $plain['code'], 'results as without the extension', [$r['out'], $plain['out']]);
$t = omx_one_trace($r);

/* each case alone, in its own request, adds exactly what it should */
$n = 0;
foreach ($cases as $name => [$expr, $files, $http]) {
    $one = omx_script('app/file_' . (++$n) . '.php', "<?php\nconst BASE = " . var_export($base, true) . ";\n$expr;\n");
    $u = omx_one_trace(omx_traced($one, ['display_errors' => '0']));
    $calls = array_map(fn($c) => [$c['url'], $c['status']], omx_http_calls($u));
    $ok = ($u['file_count'] ?? 0) === $files && $calls === ($http === null ? [] : [$http])
        && ($u['http_count'] ?? 0) === ($http === null ? 0 : 1);
    if ($files) {
        $ok = $ok && isset($u['file_ms']) && $u['file_ms'] <= $u['duration_ms'];
    }
    omx_check($ok, $name, $u);
}
$want_files = array_sum(array_column($cases, 1));
omx_check(($t['file_count'] ?? 0) === $want_files, "all together: $want_files file operations", $t);
?>
--EXPECT--
ok: results as without the extension
ok: local read
ok: missing local file
ok: http:// URL
ok: HtTp:// URL, 404: false, status 0
ok: HTTPS:// URL, no answer
ok: ftp:// name
ok: php:// stream
ok: non-string name that is a URL
ok: put to a local file
ok: put to php://memory
ok: put to a URL
ok: all together: 8 file operations
