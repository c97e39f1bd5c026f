<?php
// COUNT throw-and-catch rounds of an exception made ten calls deep (its
// trace has ten frames), then one line of output.
function thrower(int $depth): void
{
    if ($depth === 0) {
        throw new RuntimeException("not found: order 42");
    }
    thrower($depth - 1);
}
$count = (int)($argv[1] ?? getenv('COUNT') ?: 1000);
$caught = 0;
for ($i = 0; $i < $count; $i++) {
    try {
        thrower(10);
    } catch (RuntimeException $e) {
        $caught++;
    }
}
echo $caught, "\n";
