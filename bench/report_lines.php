<?php
// Writes N realistic trace lines (levels mixed; some with statements, HTTP
// calls, errors and components) to standard output. Seeded: the same N gives
// the same file.
//   php bench/report_lines.php 1000000 > lines.jsonl
$n = (int)($argv[1] ?? 1000000);
mt_srand(20261223);
$hosts = ['shop.example', 'blog.example', 'api.example'];
$paths = [];
for ($i = 0; $i < 150; $i++) {
    $paths[] = ['/page/' . $i, null];
}
for ($i = 0; $i < 50; $i++) {
    $paths[] = ['/product/view?id=' . $i . '&ref=home', '/product/view?id=*&ref=*'];
}
$tables = ['wp_posts', 'wp_options', 'wp_postmeta', 'orders', 'customers', 'products', 'sessions'];
$remote = ['https://api.stripe.example/v1/charges', 'https://maps.example.com/geo?q=x',
           'http://10.0.0.5:8080/internal', 'https://cdn.example.net/a.json', '(curl_multi:incomplete)'];
$comps = ['core', 'plugin:woocommerce', 'plugin:yoast', 'theme:storefront', 'vendor:guzzlehttp/guzzle',
          'plugin:akismet', 'vendor:monolog/monolog'];
$ts = 1766480000;
$out = fopen('php://stdout', 'w');
$buf = '';
for ($r = 1; $r <= $n; $r++) {
    $ts += mt_rand(0, 1) ? 1 : 0;
    [$uri, $fp] = $paths[mt_rand(0, count($paths) - 1)];
    $host = $hosts[mt_rand(0, 2)];
    $x = mt_rand(1, 1000);
    $level = $x <= 700 ? 'summary' : ($x <= 900 ? 'normal' : ($x <= 980 ? 'full' : 'alert'));
    $dur = $level === 'summary' ? mt_rand(2000, 199999) / 1000 : ($level === 'normal' ? mt_rand(200000, 999999) / 1000
         : ($level === 'full' ? mt_rand(1000000, 2999999) / 1000 : mt_rand(3000000, 9000000) / 1000));
    $status = mt_rand(1, 100) <= 3 ? 500 : (mt_rand(1, 100) <= 5 ? 404 : 200);
    $profiled = mt_rand(1, 10) === 1 ? 1 : 0;
    $line = sprintf('{"ts":%d,"uid":33,"pid":%d,"rid":%d,"id":"om-%x-%u-%d","host":"%s","method":"%s","uri":"%s"',
        $ts, 1000 + $r % 64, $r, 1000 + $r % 64, 1766480000, $r, $host, mt_rand(1, 10) === 1 ? 'POST' : 'GET', $uri);
    if ($fp !== null) {
        $line .= ',"uri_fp":"' . $fp . '"';
    }
    $line .= sprintf(',"status":%d,"duration_ms":%.3f,"cpu_user_ms":%.3f,"cpu_sys_ms":%.3f,"memory_peak_mb":%.2f,'
        . '"wp":1,"app":"wordpress","profiled":%d,"docroot":"/var/www/%s"',
        $status, $dur, $dur * 0.6, $dur * 0.05, mt_rand(200, 6400) / 100, $profiled, $host);
    $nq = mt_rand(0, 4) === 0 ? 0 : mt_rand(1, 40);
    $n1 = $nq >= 6 && mt_rand(1, 4) === 1;
    if ($n1) {
        $line .= ',"n1":1';
    }
    $line .= ',"level":"' . $level . '","php_ver":"8.2.29"';
    if (mt_rand(1, 5) === 1) {
        $line .= sprintf(',"marks":[{"n":"boot","t":%.3f},{"n":"render","t":%.3f}]', $dur * 0.1, $dur * 0.8);
    }
    if ($status === 500 || mt_rand(1, 30) === 1) {
        $line .= sprintf(',"errors":[{"type":"E_WARNING","msg":"Undefined array key \"k%d\"","t":%.3f}]',
            mt_rand(1, 20), $dur / 2);
    }
    if ($nq > 0) {
        $dbms = 0;
        $qs = [];
        $shown = $level === 'summary' ? 0 : ($level === 'normal' ? min(5, $nq) : $nq);
        for ($q = 0; $q < $nq; $q++) {
            $ms = mt_rand(50, 20000) / 1000;
            $dbms += $ms;
            if ($q < $shown) {
                $t = $tables[mt_rand(0, count($tables) - 1)];
                $sql = mt_rand(0, 1) ? "SELECT * FROM $t WHERE id = " . mt_rand(1, 99999)
                     : "SELECT option_value FROM $t WHERE option_name = 'opt_" . mt_rand(1, 500) . "' LIMIT 1";
                $qs[] = sprintf('{"sql":"%s","ms":%.3f,"t":%.3f,"src":1}', $sql, $ms, $dur * $q / $nq);
            }
        }
        $line .= sprintf(',"db_count":%d,"db_ms":%.3f', $nq, $dbms);
        if ($level !== 'summary') {
            $line .= ',"queries":[' . implode(',', $qs) . ']';
        }
    }
    if (mt_rand(1, 6) === 1) {
        $nh = mt_rand(1, 3);
        $hs = [];
        $hms = 0;
        for ($h = 0; $h < $nh; $h++) {
            $ms = mt_rand(5000, 400000) / 1000;
            $hms += $ms;
            $hs[] = sprintf('{"url":"%s","ms":%.3f,"status":%d,"t":%.3f}', $remote[mt_rand(0, count($remote) - 1)],
                $ms, mt_rand(1, 20) === 1 ? 503 : 200, $dur / 2);
        }
        $line .= sprintf(',"http_count":%d,"http_ms":%.3f', $nh, $hms);
        if ($level !== 'summary') {
            $line .= ',"http_calls":[' . implode(',', $hs) . ']';
        }
    }
    if (mt_rand(1, 3) === 1) {
        $line .= sprintf(',"file_count":%d,"file_ms":%.3f', mt_rand(1, 30), mt_rand(10, 5000) / 1000);
    }
    if (mt_rand(1, 4) === 1) {
        $line .= sprintf(',"redis_count":%d,"redis_ms":%.3f', mt_rand(1, 50), mt_rand(10, 9000) / 1000);
    }
    if ($profiled) {
        $cs = [];
        foreach (array_slice($comps, 0, mt_rand(2, count($comps))) as $c) {
            $incl = mt_rand(100000, (int)($dur * 1e6 / 2) + 100001);
            $cs[] = sprintf('{"name":"%s","ms":%.3f,"incl_ns":%d,"self_ns":%d,"calls":%d,"pct":%.1f}',
                $c, $incl / 1e6, $incl, intdiv($incl, 3), mt_rand(1, 5000), $incl / ($dur * 1e6) * 100);
        }
        $line .= ',"components":[' . implode(',', $cs) . ']';
    }
    $buf .= $line . "}\n";
    if (strlen($buf) > 1 << 20) {
        fwrite($out, $buf);
        $buf = '';
    }
}
fwrite($out, $buf);
