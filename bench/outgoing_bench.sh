#!/usr/bin/env bash
# Cost of one hooked outgoing call, in three configurations in the same
# run: without the extension, loaded on an untraced request, and tracing.
#   file   file_get_contents of a local 100-byte file
#   redis  Redis::get against a private redis-server (unix socket)
#   curl   curl_exec of a reused handle against a local HTTP server
# Wall time: COUNT calls per run (default 20,000; curl 4,000), ROUNDS runs
# per configuration (default 7) interleaved; the median and the best run,
# each with its ratio to the run without the extension and the extra
# nanoseconds per call (on a busy machine the best runs are the steadier
# figure). Then, with
# valgrind (CALLGRIND=0 skips), instructions per call: the difference
# between runs of 2,000 and 4,000 calls, so start-up cancels out.
# A traced request stores its first 50 HTTP calls and counts the rest;
# both do the same curl_getinfo calls.
#
#   bench/outgoing_bench.sh [kinds...]   (OMBRIX_SO, ROUNDS, COUNT, PHP, CALLGRIND override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
php=${PHP:-php}
rounds=${ROUNDS:-7}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(file redis curl)
[ -f "$so" ] || { echo "outgoing_bench: $so not built" >&2; exit 1; }
tmp=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
export OMBRIX_REDIS_DIR=$tmp/redis
cleanup() {
    bash "$root/tests/support/httpd.sh" stop "$tmp/httpd" > /dev/null 2>&1 || true
    bash "$root/tests/support/redis.sh" stop > /dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
HTTP_BASE=$(OMBRIX_HTTPD_WORKERS=1 bash "$root/tests/support/httpd.sh" start "$tmp/httpd")
bash "$root/tests/support/redis.sh" start > /dev/null
REDIS_SOCKET=$(bash "$root/tests/support/redis.sh" socket)
export HTTP_BASE REDIS_SOCKET

config_args() {
    case $1 in
    base) ;;
    untraced) echo -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=0 ;;
    traced) echo -d extension="$so" -d ombrix.health_path="$tmp/health" -d ombrix.trace_cli=1 -d ombrix.mode=all \
        -d ombrix.output_path="$tmp/trace.jsonl" -d ombrix.profile_mode=off ;;
    esac
}

for kind in "${kinds[@]}"; do
    count=${COUNT:-$([ "$kind" = curl ] && echo 4000 || echo 20000)}
    configs=(base untraced traced)
    for ((r = 0; r < rounds; r++)); do
        # each round starts with another configuration, so none always runs
        # right after the same neighbour
        for ((i = 0; i < 3; i++)); do
            c=${configs[$(((r + i) % 3))]}
            # shellcheck disable=SC2046
            # shellcheck disable=SC2046,SC2086 # the settings are a list of words, split on purpose
            "$php" $(config_args $c) "$root/bench/scripts/outgoing.php" "$kind" "$count" "$c" >> "$tmp/$kind.$c"
        done
    done
    echo "== $kind: $count calls per run, median of $rounds"
    "$php" -r '
    [$_, $dir, $kind] = $argv;
    $med = function (string $c) use ($dir, $kind): array {
        $rows = array_map(fn($l) => json_decode($l, true), file("$dir/$kind.$c", FILE_IGNORE_NEW_LINES));
        $ns = array_column($rows, "ns");
        sort($ns);
        return ["ns" => $ns[intdiv(count($ns), 2)], "best" => $ns[0], "count" => $rows[0]["count"],
                "traced" => $rows[0]["traced"]];
    };
    $base = $med("base");
    printf("%-9s %12s %10s %8s %14s %10s %14s %s\n", "config", "median ms", "ns/call", "ratio", "extra ns/call",
        "best ratio", "best extra ns", "traced");
    foreach (["base", "untraced", "traced"] as $c) {
        $m = $med($c);
        printf("%-9s %12.1f %10.1f %8.3f %14.1f %10.3f %14.1f %s\n", $c, $m["ns"] / 1e6, $m["ns"] / $m["count"],
            $m["ns"] / $base["ns"], ($m["ns"] - $base["ns"]) / $m["count"], $m["best"] / $base["best"],
            ($m["best"] - $base["best"]) / $m["count"], var_export($m["traced"], true));
    }' "$tmp" "$kind"
done

[ "${CALLGRIND:-1}" = 1 ] && command -v valgrind > /dev/null 2>&1 || exit 0
instructions() {
    local kind=$1 n=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$php" "$@" \
        "$root/bench/scripts/outgoing.php" "$kind" "$n" callgrind 2>&1 > /dev/null \
        | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
echo
echo "instructions per call (callgrind, 4,000 minus 2,000 calls)"
printf '%-7s %10s %10s %10s %10s %10s\n' kind base untraced extra traced extra
for kind in "${kinds[@]}"; do
    declare -A per=()
    for c in base untraced traced; do
        # shellcheck disable=SC2046
        a=$(instructions "$kind" 2000 $(config_args $c))
        # shellcheck disable=SC2046
        b=$(instructions "$kind" 4000 $(config_args $c))
        per[$c]=$(((b - a) / 2000))
    done
    printf '%-7s %10d %10d %10d %10d %10d\n' "$kind" "${per[base]}" "${per[untraced]}" \
        $((per[untraced] - per[base])) "${per[traced]}" $((per[traced] - per[base]))
done
