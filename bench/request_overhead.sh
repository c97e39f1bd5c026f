#!/usr/bin/env bash
# Cost of tracing a request, against the same PHP without the extension, in
# one run:
#  1. instructions per request (valgrind --tool=callgrind) of php-cgi -T on a
#     hello-world script and on a script doing real work; the per-request
#     figure is the difference between 1 and N+1 requests, so start-up cancels;
#  2. CPU time per request of php-cgi -T (best of several runs);
#  3. requests per second through nginx + php-fpm with wrk.
# Usage: bench/request_overhead.sh [requests for callgrind, default 200]
# Extra settings for the traced runs in OMBRIX_BENCH_INI, e.g.
#   OMBRIX_BENCH_INI="-d ombrix.output_mode=shm -d ombrix.shm_path=/dev/shm/bench-ring"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
n=${1:-200}
work=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cgi=$(command -v php-cgi)
# The environment a web server gives a CGI request. Without HTTP_HOST the
# tracer has to ask the engine for $_SERVER to find the host, which costs
# more than everything else together (see the README).
export HTTP_HOST=bench.local REQUEST_URI="/index.php?x=1" \
  DOCUMENT_ROOT=$root/bench/scripts
on=(-d "extension=$so" -d "ombrix.output_path=$work/trace.jsonl" -d "ombrix.health_path=$work/health")
# shellcheck disable=SC2206
on+=(${OMBRIX_BENCH_INI:-})
off=()

instructions() {  # script requests settings... -> total instructions
  local script=$1 count=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    "$cgi" -n -q "$@" -T "$count" "$script" > /dev/null 2> "$work/cg.err"
  sed -n 's/^summary: //p; s/^totals: //p' "$work/cg.out" | head -n 1
}

per_request() {  # script settings... -> instructions per request
  local script=$1
  shift
  local one many
  one=$(instructions "$script" 1 "$@")
  many=$(instructions "$script" $((n + 1)) "$@")
  echo $(( (many - one) / n ))
}

echo "== instructions per request (callgrind, php-cgi -T, $n requests)"
for s in hello work; do
  base=$(per_request "$root/bench/scripts/$s.php" "${off[@]}")
  traced=$(per_request "$root/bench/scripts/$s.php" "${on[@]}")
  lines=0
  [ ! -f "$work/trace.jsonl" ] || lines=$(wc -l < "$work/trace.jsonl")
  rm -f "$work/trace.jsonl"
  printf '%-6s without %10d  with %10d  added %8d (%+.2f%%)  [%d lines written]\n' \
    "$s" "$base" "$traced" $((traced - base)) "$(echo "scale=4; ($traced - $base) * 100 / $base" | bc)" "$lines"
done

echo
echo "== where the added instructions go (hello, traced; inclusive, per request)"
valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$cgi" -n -q "${on[@]}" -T $((n + 1)) \
  "$root/bench/scripts/hello.php" > /dev/null 2>&1
callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null |
  grep -E ':(zm_(activate|deactivate)_ombrix|ombrix_[a-z_0-9]+|sapi_header_op|sapi_getenv|getrusage|__libc_write|write)\b' |
  sed -E 's/^ *([0-9,]+) \([^)]*\) +[^:]*:([^ (]+).*/\1 \2/' | tr -d , |
  awk -v n=$((n + 1)) '$1 > max[$2] {max[$2] = $1} END {for (f in max) if (max[f] / n >= 50) printf "  %8.0f  %s\n", max[f] / n, f}' |
  sort -rn | head -n 16

echo
echo "== CPU time per request (php-cgi -T 20000, best of 5)"
cpu() {
  local best=""
  for _ in 1 2 3 4 5; do
    local t
    t=$( { /usr/bin/time -f '%U %S' "$cgi" -n -q "$@" -T 20000 "$root/bench/scripts/hello.php" > /dev/null; } 2>&1 | tail -n 1 |
      awk '{print $1 + $2}')
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
c_off=$(cpu "${off[@]}")
c_on=$(cpu "${on[@]}")
rm -f "$work/trace.jsonl"
printf 'without %.3f s  with %.3f s  added %.2f us per request (ratio %.3f)\n' "$c_off" "$c_on" \
  "$(echo "($c_on - $c_off) * 1000000 / 20000" | bc -l)" "$(echo "$c_on / $c_off" | bc -l)"

echo
echo "== requests per second through nginx + php-fpm (wrk -t2 -c16 -d8s, hello-world)"
# shellcheck source=../tests/support/webstack.sh
source "$root/tests/support/webstack.sh"
mkdir -p "$work/docroot"
cp "$root/bench/scripts/hello.php" "$work/docroot/index.php"
rps() {
  webstack_start "$work/run" "$work/docroot" 2 "$@" > /dev/null
  wrk -t2 -c16 -d8s "$WEBSTACK_URL/index.php?x=1" | awk '/Requests\/sec/ {print $2}'
  webstack_stop "$work/run"
}
r_off=$(rps -d "opcache.enable=1")
r_on=$(rps -d "opcache.enable=1" "${on[@]}")
printf 'without %s req/s  with %s req/s  ratio %.3f\n' "$r_off" "$r_on" "$(echo "$r_on / $r_off" | bc -l)"
