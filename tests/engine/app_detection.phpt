--TEST--
Application detection by constants, classes and the WordPress script path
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
    'nothing' => '',
    'WPINC' => 'define("WPINC", "wp-includes");',
    'ABSPATH' => 'define("ABSPATH", "/srv/");',
    'PrestaShop' => 'define("_PS_VERSION_", "8.1");',
    'Laravel' => 'define("LARAVEL_START", microtime(true));',
    'Magento' => 'namespace Magento\Framework\App; class Bootstrap {}',
    'Symfony' => 'namespace Symfony\Component\HttpKernel; abstract class Kernel {}',
    'WordPress wins over Laravel' => 'define("LARAVEL_START", 1); define("WPINC", "x");',
    'constant names are case-sensitive' => 'define("wpinc", 1);',
];
foreach ($cases as $name => $code) {
    $l = ombrix_one_line(ombrix_run($code));
    printf("%-34s app=%s wp=%d\n", $name, $l['app'], $l['wp']);
}
// WordPress by the script path, without any constant.
foreach (['/wp-admin', '/blog/wordpress', '/wpx'] as $sub) {
    $root = ombrix_tmp('-root');
    $dir = $root . $sub;
    mkdir($dir, 0777, true);
    file_put_contents("$dir/index.php", '<?php echo "ok";');
    $l = ombrix_one_line(ombrix_run('', ['sapi' => 'cgi', 'script' => "$dir/index.php"]));
    printf("%-34s app=%s wp=%d\n", "script under $sub", $l['app'], $l['wp']);
    unlink("$dir/index.php");
    for (; $dir !== $root; $dir = dirname($dir)) rmdir($dir);
    rmdir($root);
}
?>
--EXPECT--
nothing                            app=- wp=0
WPINC                              app=wordpress wp=1
ABSPATH                            app=wordpress wp=1
PrestaShop                         app=prestashop wp=0
Laravel                            app=laravel wp=0
Magento                            app=magento wp=0
Symfony                            app=symfony wp=0
WordPress wins over Laravel        app=wordpress wp=1
constant names are case-sensitive  app=- wp=0
script under /wp-admin             app=- wp=1
script under /blog/wordpress       app=- wp=1
script under /wpx                  app=- wp=0
