#!/usr/bin/env bash
# Cost of the component profiler, side by side in one run:
#  1. a WordPress home page (Debian's packages, tests/support/wordpress.sh),
#     instructions per request with valgrind --tool=callgrind on php-cgi -T,
#     opcache on, in five configurations: no extension; the extension with
#     ombrix.profile_functions=0; the observer registered but the request
#     not profiled; every request profiled; tideways_xhprof profiling every
#     request (enabled by an auto-prepended script) instead of the
#     extension. The per-request figure is the difference between 1 and N+1
#     requests, so start-up and the first (compiling) request cancel out.
#  2. CPU time per request of the same five (php-cgi -T 40, best of 3).
#  3. the begin plus end cost of one observed call: a loop of calls into a
#     function of a plugin file, profiled minus not profiled, per call.
# Usage: bench/profiler_bench.sh [N requests for callgrind, default 5]
#        (ROUNDS=3: rounds of the five configurations, the median is shown)
# Starts the MariaDB of tests/support/mariadb.sh if it is not running (and
# stops it again afterwards).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
n=${1:-5}
rounds=${ROUNDS:-3}
# shellcheck source=../tests/support/wordpress.sh
source "$root/tests/support/wordpress.sh"
work=$(mktemp -d /tmp/ombrix-bench-prof-XXXXXX)
started_db=0
cleanup() {
  wordpress_site_drop "$work/wp"
  [ "$started_db" = 0 ] || bash "$root/tests/support/mariadb.sh" stop > /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if ! bash "$root/tests/support/mariadb.sh" status; then
  bash "$root/tests/support/mariadb.sh" start > /dev/null
  started_db=1
fi
wordpress_site_create "$work/wp"
cgi=$(command -v php-cgi)

cat > "$work/tideways-prepend.php" <<'PHP'
<?php
tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_MEMORY | TIDEWAYS_XHPROF_FLAGS_CPU);
register_shutdown_function(function () {
    $GLOBALS['omx_bench_profile'] = tideways_xhprof_disable();
});
PHP
ext=(-d "extension=$so" -d "ombrix.output_path=$work/trace.jsonl" -d "ombrix.control_path=$work/no-control")
declare -A conf=(
  [none]=""
  [functions0]="${ext[*]} -d ombrix.profile_functions=0 -d ombrix.profile_mode=all"
  [unprofiled]="${ext[*]} -d ombrix.profile_mode=off"
  [profiled]="${ext[*]} -d ombrix.profile_mode=all"
  [tideways]="-d extension=tideways_xhprof.so -d auto_prepend_file=$work/tideways-prepend.php"
)
order=(none functions0 unprofiled profiled tideways)
label() {
  case $1 in
    none) echo "no extension" ;;
    functions0) echo "ombrix, profile_functions=0" ;;
    unprofiled) echo "ombrix, observer on, request not profiled" ;;
    profiled) echo "ombrix, every request profiled" ;;
    tideways) echo "tideways_xhprof, every request" ;;
  esac
}

# The environment a web server gives a CGI request for the home page.
cgi_env() {
  env HTTP_HOST=localhost SERVER_NAME=localhost REQUEST_URI=/ QUERY_STRING="${QS:-}" \
    SCRIPT_FILENAME="${SCRIPT:-$WORDPRESS_DOCROOT/index.php}" DOCUMENT_ROOT="${DOCROOT:-$WORDPRESS_DOCROOT}" \
    REDIRECT_STATUS=200 REQUEST_METHOD=GET GATEWAY_INTERFACE=CGI/1.1 "$@"
}

instructions() {  # requests settings... -> total instructions (profile in $work/cg.out)
  local count=$1
  shift
  # shellcheck disable=SC2086,SC2048
  cgi_env valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    "$cgi" $* -T "$count" > /dev/null 2> "$work/cg.err"
  sed -n 's/^summary: //p; s/^totals: //p' "$work/cg.out" | head -n 1
}

# Inclusive instructions of the profiler's parts in $work/cg.out: the
# engine's dispatch to observers (run for every call, user or internal,
# once any observer is registered), the observer's callbacks, and the
# decision and record handling at request start and end. The entry of a
# function in its own object (".. [ombrix.so]") is its whole inclusive cost;
# run from / so that source paths are not resolved into extra entries.
parts() {
  (cd / && callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$work/cg.out" 2>/dev/null) |
    grep -v '=>' | awk '
    {n = $1; gsub(",", "", n)}
    /\?\?\?:zend_observer_fcall_(begin|end) \[/ {engine += n}
    /:ombrix_observer_(init|begin|end)\(.*ombrix\.so\]$/ {callbacks += n}
    /:ombrix_profiler_request_(init|finish|free)\(.*ombrix\.so\]$/ {request += n}
    END {printf "%d %d %d\n", engine - callbacks, callbacks, request}'
}

median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== WordPress home page: instructions per request (callgrind, php-cgi -T, opcache on,"
echo "   $n requests, median of $rounds rounds)"
declare -A ipr part1 partn runs
for _ in $(seq 1 "$rounds"); do
  for c in "${order[@]}"; do
    one=$(instructions 1 ${conf[$c]})
    part1[$c]=$(parts)
    many=$(instructions $((n + 1)) ${conf[$c]})
    partn[$c]=$(parts)
    runs[$c]="${runs[$c]:-} $(( (many - one) / n ))"
  done
done
for c in "${order[@]}"; do
  ipr[$c]=$(echo "${runs[$c]}" | xargs | median)
done
base=${ipr[none]}
for c in "${order[@]}"; do
  printf '  %-44s %12d  (%+.2f%% vs none)  rounds:%s\n' "$(label "$c")" "${ipr[$c]}" \
    "$(echo "scale=4; (${ipr[$c]} - $base) * 100 / $base" | bc)" "${runs[$c]}"
done
printf '  observer registered, not profiled vs profile_functions=0: %+.2f%%\n' \
  "$(echo "scale=4; (${ipr[unprofiled]} - ${ipr[functions0]}) * 100 / ${ipr[functions0]}" | bc)"
printf '  profiled vs the same request unprofiled:                 %+.2f%%\n' \
  "$(echo "scale=4; (${ipr[profiled]} - ${ipr[unprofiled]}) * 100 / ${ipr[unprofiled]}" | bc)"
printf '  tideways_xhprof vs no extension:                         %+.2f%%\n' \
  "$(echo "scale=4; (${ipr[tideways]} - $base) * 100 / $base" | bc)"
echo "  Totals vary by a few per cent from run to run (WordPress's own work is not"
echo "  the same in every process); where the profiler's share goes, per request"
echo "  (inclusive instructions, difference of the two runs / $n, last round):"
for c in functions0 unprofiled profiled; do
  read -r e1 b1 r1 <<<"${part1[$c]}"
  read -r en bn rn <<<"${partn[$c]}"
  printf '  %-44s engine dispatch %9d  callbacks %8d  request start/end %6d\n' "$(label "$c")" \
    $(( (en - e1) / n )) $(( (bn - b1) / n )) $(( (rn - r1) / n ))
done
grep -q '"components"' "$work/trace.jsonl" && printf '  a profiled line: %s\n' \
  "$(grep '"components"' "$work/trace.jsonl" | tail -n 1 | php -r '
     $t = json_decode(stream_get_contents(STDIN), true);
     echo implode(", ", array_map(fn($c) => "$c[name] $c[calls] calls", $t["components"]));')"
rm -f "$work/trace.jsonl"

echo
echo "== WordPress home page: CPU time per request (php-cgi -T 40, best of 3)"
for c in "${order[@]}"; do
  best=""
  for _ in 1 2 3; do
    # shellcheck disable=SC2086
    t=$( { cgi_env /usr/bin/time -f '%U %S' "$cgi" ${conf[$c]} -T 40 > /dev/null; } 2>&1 | tail -n 1 |
      awk '{print $1 + $2}')
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '  %-44s %7.2f ms\n' "$(label "$c")" "$(echo "$best * 1000 / 40" | bc -l)"
done

echo
echo "== one observed call: begin + end (callgrind, loop of calls into a plugin function)"
loop=$work/loop
mkdir -p "$loop/wp-content/plugins/loop"
cat > "$loop/wp-content/plugins/loop/loop.php" <<'PHP'
<?php
function loop_step($i) { return $i; }
PHP
cat > "$loop/index.php" <<'PHP'
<?php
require __DIR__ . '/wp-content/plugins/loop/loop.php';
$n = (int) $_GET['n'];
for ($i = 0; $i < $n; $i++) {
    loop_step($i);
}
PHP
calls=100000
loop_instructions() {  # calls mode
  QS="n=$1" SCRIPT="$loop/index.php" DOCROOT="$loop" instructions 1 "${ext[@]}" -d "ombrix.profile_mode=$2"
}
off1=$(loop_instructions $calls off); off2=$(loop_instructions $((2 * calls)) off)
on1=$(loop_instructions $calls all); on2=$(loop_instructions $((2 * calls)) all)
per_off=$(( (off2 - off1) / calls ))
per_on=$(( (on2 - on1) / calls ))
printf '  a call, observer on, not profiled: %d instructions; profiled: %d; begin + end: %d\n' \
  "$per_off" "$per_on" $((per_on - per_off))
(cd / && callgrind_annotate --auto=no --inclusive=yes "$work/cg.out" 2>/dev/null) | grep -v '=>' |
  awk -v n=$((2 * calls)) '/:ombrix_observer_(begin|end)\(.*ombrix\.so\]$/ {
    c = $1; gsub(",", "", c); match($0, /ombrix_observer_[a-z]+/)
    printf "  %s, inclusive: %.1f instructions per call\n", substr($0, RSTART, RLENGTH), c / n}'
echo "  (callgrind counts clock_gettime's library code but not the kernel: under"
echo "   valgrind the clock is a system call, natively it runs in the vDSO)"
