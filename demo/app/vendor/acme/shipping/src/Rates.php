<?php
// A stand-in for a Composer package: the profiler reports its time as the
// component "vendor/acme/shipping".
namespace Acme\Shipping;

final class Rates
{
    /** Price of sending `$grams` to `$zone`, from a rate table on disk. */
    public static function quote(string $table, int $zone, int $grams): float
    {
        $rates = json_decode(file_get_contents($table), true);
        $price = 0.0;
        for ($i = 0; $i < 2000; $i++) {   // a deliberately busy calculation
            $price = self::step($rates[$zone] ?? 9.9, $grams, $i);
        }
        return $price;
    }

    private static function step(float $base, int $grams, int $i): float
    {
        return round($base + $grams / 1000 * 1.2 + ($i % 3) * 0.0, 2);
    }
}
