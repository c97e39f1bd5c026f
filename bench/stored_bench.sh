#!/usr/bin/env bash
# What a stored statement costs: instructions (valgrind --tool=callgrind)
# of a page of COUNT different statements of about BYTES bytes on SQLite
# (bench/scripts/page.php), as in a WordPress page of about 50 statements.
#
#   per statement   ((traced - untraced) of the page minus the same for an
#                   empty page) / COUNT: everything tracing adds for one
#                   statement, from the hook to the trace line
#   recorder        inclusive instructions of ombrix_query_log_add per
#                   statement: storing it (array growth included)
#
# Rows for 200-byte and for short statements. With BEFORE=/path/ombrix.so
# (for example a build of an older commit) the same rows for that build
# come first, so one run compares the two.
#
#   bench/stored_bench.sh [count]   (OMBRIX_SO, BEFORE, PHP override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
php=${PHP:-php}
count=${1:-51}
[ -f "$so" ] || { echo "stored_bench: $so not built" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "stored_bench: needs valgrind" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# instructions of one run; $1 output file for callgrind (or /dev/null)
run() {
    local out=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out" "$php" "$@" 2>&1 >/dev/null \
        | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# every traced run starts without a trace file: appending to one that an
# earlier run left would add its own cost to one run and not the other
traced_args() {
    rm -f "$tmp/trace.jsonl"
    echo -d extension="$1" -d ombrix.trace_cli=1 -d ombrix.mode=all \
        -d ombrix.output_path="$tmp/trace.jsonl" -d ombrix.profile_mode=off
}

measure() {
    local label=$1 ext=$2 bytes=$3
    local t_full u_full t_empty u_empty rec
    # shellcheck disable=SC2046
    t_full=$(run "$tmp/cg.out" $(traced_args "$ext") "$root/bench/scripts/page.php" "$count" "$bytes")
    rec=$(callgrind_annotate --inclusive=yes --threshold=100 "$tmp/cg.out" 2>/dev/null \
        | grep "query_log.cc:ombrix_query_log_add" | head -n 1 | sed "s/^ *\\([0-9,]*\\) .*/\\1/" | tr -d ,)
    u_full=$(run /dev/null -d extension="$ext" -d ombrix.trace_cli=0 "$root/bench/scripts/page.php" "$count" "$bytes")
    # shellcheck disable=SC2046
    t_empty=$(run /dev/null $(traced_args "$ext") "$root/bench/scripts/page.php" 0 "$bytes")
    u_empty=$(run /dev/null -d extension="$ext" -d ombrix.trace_cli=0 "$root/bench/scripts/page.php" 0 "$bytes")
    local per=$((((t_full - u_full) - (t_empty - u_empty)) / count))
    local page=$(((t_full - u_full) - (t_empty - u_empty)))
    printf '%-8s %6s %14d %14d %12d %12d\n' "$label" "$bytes" "$((t_full - u_full))" "$page" "$per" \
        "$(( ${rec:-0} / count ))"
}

printf 'page of %d statements; instructions (callgrind)\n' "$count"
printf '%-8s %6s %14s %14s %12s %12s\n' build bytes "traced-untr." "statements" "per stmt" "recorder"
if [ -n "${BEFORE:-}" ]; then
    measure before "$BEFORE" 200
    measure before "$BEFORE" 8
fi
measure after "$so" 200
measure after "$so" 8
