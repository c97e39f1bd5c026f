#!/usr/bin/env bash
# SQL capture overhead: 100,000 PDO::query('SELECT 1') on SQLite in memory
#   base      without the extension
#   untraced  with the extension loaded, request not traced
#   traced    with the extension tracing the request (all statements
#             counted and timed, the first 100 stored, trace written)
# Each configuration runs ROUNDS times (default 7), interleaved; the median
# is reported with its ratio to the base and the cost per statement.
#
#   bench/sql_bench.sh [count]       (OMBRIX_SO, ROUNDS, PHP override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
php=${PHP:-php}
count=${1:-100000}
rounds=${ROUNDS:-7}
[ -f "$so" ] || { echo "sql_bench: $so not built" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {
    local label=$1
    shift
    "$php" "$@" "$root/bench/sql_bench.php" "$count" "$label"
}

for ((r = 0; r < rounds; r++)); do
    run base >>"$tmp/base"
    run untraced -d extension="$so" -d ombrix.trace_cli=0 >>"$tmp/untraced"
    run traced -d extension="$so" -d ombrix.trace_cli=1 -d ombrix.mode=all \
        -d ombrix.output_path="$tmp/trace.jsonl" -d ombrix.profile_mode=off >>"$tmp/traced"
done

"$php" -r '
$dir = $argv[1];
$med = function (string $label) use ($dir): array {
    $rows = array_map(fn($l) => json_decode($l, true), file("$dir/$label", FILE_IGNORE_NEW_LINES));
    $ns = array_column($rows, "ns");
    sort($ns);
    return ["ns" => $ns[intdiv(count($ns), 2)], "count" => $rows[0]["count"], "traced" => $rows[0]["traced"]];
};
$base = $med("base");
printf("%-9s %12s %12s %8s %14s %s\n", "config", "median ms", "ns/stmt", "ratio", "extra ns/stmt", "traced");
foreach (["base", "untraced", "traced"] as $label) {
    $m = $med($label);
    printf("%-9s %12.1f %12.1f %8.3f %14.1f %s\n", $label, $m["ns"] / 1e6, $m["ns"] / $m["count"],
        $m["ns"] / $base["ns"], ($m["ns"] - $base["ns"]) / $m["count"], var_export($m["traced"], true));
}
$lines = is_file("$dir/trace.jsonl") ? file("$dir/trace.jsonl") : [];
$t = $lines ? json_decode(end($lines), true) : [];
printf("traced runs wrote %d traces; last: db_count %s, %d statements stored\n",
    count($lines), $t["db_count"] ?? "-", count($t["queries"] ?? []));
' "$tmp"
