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
# each build has its own health file, set up by a first run that is not
# counted; every traced run starts without a trace file (appending to one an
# earlier run left adds its own cost to one run and not the other)
untraced_args() {
    echo -d extension="$1" -d ombrix.health_path="$tmp/health-$2" -d ombrix.trace_cli=0
}
traced_args() {
    rm -f "$tmp/trace.jsonl"
    echo -d extension="$1" -d ombrix.health_path="$tmp/health-$2" -d ombrix.trace_cli=1 \
        -d ombrix.mode=all -d ombrix.output_path="$tmp/trace.jsonl" -d ombrix.profile_mode=off
}

measure() {
    local label=$1 ext=$2 bytes=$3
    local t_full u_full t_empty u_empty rec
    # shellcheck disable=SC2046
    run /dev/null $(traced_args "$ext" "$label") "$root/bench/scripts/page.php" 0 "$bytes" > /dev/null
    # shellcheck disable=SC2046
    t_full=$(run "$tmp/cg.out" $(traced_args "$ext" "$label") "$root/bench/scripts/page.php" "$count" "$bytes")
    rec=$(callgrind_annotate --inclusive=yes --threshold=100 "$tmp/cg.out" 2>/dev/null \
        | grep "query_log.cc:ombrix_query_log_add" | head -n 1 | sed "s/^ *\\([0-9,]*\\) .*/\\1/" | tr -d ,)
    # shellcheck disable=SC2046
    u_full=$(run /dev/null $(untraced_args "$ext" "$label") "$root/bench/scripts/page.php" "$count" "$bytes")
    # shellcheck disable=SC2046
    t_empty=$(run /dev/null $(traced_args "$ext" "$label") "$root/bench/scripts/page.php" 0 "$bytes")
    # shellcheck disable=SC2046
    u_empty=$(run /dev/null $(untraced_args "$ext" "$label") "$root/bench/scripts/page.php" 0 "$bytes")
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

# The same entries in the core alone (bench/stored_bench.cc): the trace
# line and the ring record of one request, inclusive instructions per entry
# ((COUNT entries - none) / COUNT). BEFORE_SRC=<source tree> (for example
# `git archive <commit>` unpacked) adds rows for that tree's core, built with
# this benchmark program. CORE=0 leaves this part out.
[ "${CORE:-1}" = 1 ] || exit 0
command -v cmake > /dev/null || { echo "stored_bench: core part needs cmake" >&2; exit 0; }
build_core() {  # $1 source tree, $2 build dir
    if ! grep -q stored_bench "$1/cmake/ring.cmake"; then
        cp "$root/bench/stored_bench.cc" "$1/bench/stored_bench.cc"
        printf '%s\n' 'add_executable(stored_bench EXCLUDE_FROM_ALL ${OMBRIX_RING_DIR}/bench/stored_bench.cc)' \
            'target_link_libraries(stored_bench PRIVATE ombrix_ring ombrix_core)' >> "$1/cmake/ring.cmake"
    fi
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release > /dev/null
    cmake --build "$2" --target stored_bench > /dev/null
}
incl() {  # inclusive instructions of function $2 in callgrind file $1
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
        | awk -v f="$2" '!done && index($0, f "(") { gsub(",", "", $1); print $1; done = 1 }'
}
core_measure() {  # $1 label, $2 binary, $3 kind (sql|http), $4 count, $5 bytes
    local l0 r0 l1 r1
    valgrind --tool=callgrind --callgrind-out-file="$tmp/c0" "$2" 0 "$5" "$3" > /dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$tmp/c1" "$2" "$4" "$5" "$3" > /dev/null 2>&1
    l0=$(incl "$tmp/c0" bench_line) r0=$(incl "$tmp/c0" bench_record)
    l1=$(incl "$tmp/c1" bench_line) r1=$(incl "$tmp/c1" bench_record)
    printf '%-8s %-5s %6s %6s %14d %14d\n' "$1" "$3" "$4" "$5" \
        "$(((l1 - l0) / $4))" "$(((r1 - r0) / $4))"
}
build_core "$root" "$root/out/bench"
[ -z "${BEFORE_SRC:-}" ] || build_core "$BEFORE_SRC" "$tmp/before-build"
printf '\ncore: instructions per stored entry (callgrind)\n'
printf '%-8s %-5s %6s %6s %14s %14s\n' build kind count bytes "trace line" "ring record"
for shape in "sql 51 200" "sql 51 8" "http 20 100"; do
    # shellcheck disable=SC2086
    [ -z "${BEFORE_SRC:-}" ] || core_measure before "$tmp/before-build/stored_bench" $shape
    # shellcheck disable=SC2086
    core_measure after "$root/out/bench/stored_bench" $shape
done
