#!/usr/bin/env bash
# SQL capture overhead: 100,000 PDO::query('SELECT 1') on SQLite in memory
#   base      without the extension
#   untraced  with the extension loaded, request not traced
#   traced    with the extension tracing the request (all statements
#             counted and timed, the first 100 stored, trace written)
# Each configuration runs ROUNDS times (default 7), interleaved; the median
# is reported with its ratio to the base and the cost per statement.
# With valgrind installed (and CALLGRIND=1, the default) it also counts the
# instructions per statement: the difference between runs of 2,000 and
# 12,000 statements under callgrind, so process start-up cancels out.
#
#   bench/sql_bench.sh [count]   (OMBRIX_SO, ROUNDS, PHP, CALLGRIND override)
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
    run untraced -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=0 >>"$tmp/untraced"
    run traced -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=1 -d ombrix.mode=all \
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

[ "${CALLGRIND:-1}" = 1 ] && command -v valgrind >/dev/null 2>&1 || exit 0

instructions() {
    local n=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$php" "$@" \
        "$root/bench/sql_bench.php" "$n" callgrind 2>&1 >/dev/null \
        | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_statement() {
    local a b
    a=$(instructions 2000 "$@")
    b=$(instructions 12000 "$@")
    echo $(((b - a) / 10000))
}
echo
echo "instructions per statement (callgrind, 12,000 minus 2,000 statements)"
base_i=$(per_statement)
untraced_i=$(per_statement -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=0)
traced_i=$(per_statement -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=1 -d ombrix.mode=all \
    -d ombrix.output_path="$tmp/trace-cg.jsonl" -d ombrix.profile_mode=off)
printf '%-9s %10s %8s\n' config instr extra
printf '%-9s %10d %8d\n' base "$base_i" 0
printf '%-9s %10d %8d\n' untraced "$untraced_i" $((untraced_i - base_i))
printf '%-9s %10d %8d\n' traced "$traced_i" $((traced_i - base_i))
