<?php
/*
 * One kind of hooked call, COUNT times in a loop, after a warm-up:
 *   file   file_get_contents of a local 100-byte file
 *   redis  Redis::get of a 100-byte value (unix socket REDIS_SOCKET)
 *   curl   curl_exec of one reused handle, 100-byte answer (HTTP_BASE)
 * Prints one JSON line with the loop's wall time.
 *
 *   php bench/scripts/outgoing.php KIND COUNT [label]
 */
$kind = $argv[1] ?? 'file';
$n = (int) ($argv[2] ?? 10000);
$label = $argv[3] ?? 'run';
switch ($kind) {
    case 'file':
        $path = sys_get_temp_dir() . '/ombrix-bench-' . getmypid() . '.txt';
        file_put_contents($path, str_repeat('f', 100));
        $call = fn() => file_get_contents($path);
        break;
    case 'redis':
        $r = new Redis();
        $r->connect(getenv('REDIS_SOCKET'));
        $r->set('ombrix:bench', str_repeat('r', 100));
        $call = fn() => $r->get('ombrix:bench');
        break;
    case 'curl':
        $ch = curl_init(getenv('HTTP_BASE') . '/ok?n=100');
        curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
        $call = fn() => curl_exec($ch);
        break;
    default:
        fwrite(STDERR, "unknown kind $kind\n");
        exit(2);
}
for ($i = 0; $i < 100; $i++) {
    $call();
}
$bytes = 0;
$t0 = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    $bytes += strlen($call());
}
$ns = hrtime(true) - $t0;
if (isset($path)) {
    unlink($path);
}
if ($bytes !== 100 * $n) {
    fwrite(STDERR, "wrong result: $bytes bytes\n");
    exit(1);
}
echo json_encode(['label' => $label, 'count' => $n, 'ns' => $ns,
    'traced' => function_exists('ombrix_is_tracing') ? ombrix_is_tracing() : null]), "\n";
