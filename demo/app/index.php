<?php
// A tiny shop used to show what the tracer records. Routes:
//   /                 home page
//   /product?id=N     one product and its reviews (one query per review: an N+1 pattern)
//   /search?q=...     a slow search
//   /checkout         a failing page (HTTP 500 with a warning)
//   /shipping         a quote from a vendor package, an outgoing HTTP call and a file read
//   /missing          404
ombrix_mark('boot');
$db = new PDO('sqlite:' . sys_get_temp_dir() . '/ombrix-demo-shop.sqlite');
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$db->exec('CREATE TABLE IF NOT EXISTS product (id INTEGER PRIMARY KEY, name TEXT, price REAL)');
$db->exec('CREATE TABLE IF NOT EXISTS review (id INTEGER PRIMARY KEY, product_id INTEGER, stars INTEGER, body TEXT)');
if ((int)$db->query('SELECT COUNT(*) FROM product')->fetchColumn() === 0) {
    $db->beginTransaction();
    for ($p = 1; $p <= 20; $p++) {
        $db->exec("INSERT INTO product (id, name, price) VALUES ($p, 'Product $p', " . ($p * 3.5) . ")");
        for ($r = 1; $r <= 8; $r++) {
            $db->exec("INSERT INTO review (product_id, stars, body) VALUES ($p, " . (1 + ($r % 5)) . ", 'Review $r of $p')");
        }
    }
    $db->commit();
}
ombrix_mark('db_ready');

$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH);
header('Content-Type: text/plain');
switch ($path) {
    case '/':
        $count = $db->query('SELECT COUNT(*) FROM product')->fetchColumn();
        echo "Welcome: $count products\n";
        break;
    case '/product':
        $id = (int)($_GET['id'] ?? 1);
        $stmt = $db->prepare('SELECT name, price FROM product WHERE id = ?');
        $stmt->execute([$id]);
        $product = $stmt->fetch(PDO::FETCH_ASSOC) ?: ['name' => '?', 'price' => 0];
        echo "{$product['name']}: {$product['price']}\n";
        $ids = $db->query("SELECT id FROM review WHERE product_id = $id")->fetchAll(PDO::FETCH_COLUMN);
        foreach ($ids as $rid) {
            $review = $db->query("SELECT stars, body FROM review WHERE id = $rid")->fetch(PDO::FETCH_ASSOC);
            echo str_repeat('*', $review['stars']), " {$review['body']}\n";
        }
        usleep(6000);  // template rendering
        ombrix_mark('rendered');
        break;
    case '/search':
        usleep(260000);  // pretend the search engine is slow
        $q = $_GET['q'] ?? '';
        $stmt = $db->prepare('SELECT name FROM product WHERE name LIKE ?');
        $stmt->execute(["%$q%"]);
        echo implode("\n", $stmt->fetchAll(PDO::FETCH_COLUMN)), "\n";
        break;
    case '/shipping':
        require __DIR__ . '/vendor/acme/shipping/src/Rates.php';
        $table = sys_get_temp_dir() . '/ombrix-demo-rates.json';
        file_put_contents($table, json_encode([1 => 4.5, 2 => 7.0, 3 => 12.0]));
        printf("Shipping to zone 2: %.2f\n", \Acme\Shipping\Rates::quote($table, 2, 1500));
        // Ask the shop itself for its stock, as a page would ask a remote service.
        $ch = curl_init('http://' . ($_SERVER['SERVER_ADDR'] ?? '127.0.0.1') . ':'
            . ($_SERVER['SERVER_PORT'] ?? '80') . '/');
        curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
        curl_setopt($ch, CURLOPT_TIMEOUT, 5);
        echo 'Stock service: ', trim((string)curl_exec($ch)), "\n";
        usleep(6000);  // template rendering
        ombrix_mark('quoted');
        break;
    case '/checkout':
        trigger_error('payment backend unreachable', E_USER_WARNING);
        http_response_code(500);
        echo "Checkout failed\n";
        break;
    default:
        http_response_code(404);
        echo "Not found\n";
}
