<?php
// Some ordinary request work: build and sort data, format it, encode it.
$rows = [];
for ($i = 0; $i < 2000; $i++) {
    $rows[] = ['id' => $i, 'name' => 'item-' . str_pad((string)$i, 5, '0', STR_PAD_LEFT),
               'price' => round(($i * 7919) % 1000 / 7, 2), 'tags' => explode(',', "a,b,c,$i")];
}
usort($rows, fn($a, $b) => $a['price'] <=> $b['price'] ?: $a['id'] <=> $b['id']);
$html = '';
foreach (array_slice($rows, 0, 200) as $r) {
    $html .= sprintf("<li>%s %s %.2f</li>\n", htmlspecialchars($r['name']), implode('|', $r['tags']), $r['price']);
}
echo strlen($html), ' ', md5(json_encode($rows)), "\n";
