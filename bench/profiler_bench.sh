#!/usr/bin/env bash
# Cost of the component profiler, side by side in one run:
#  1. a WordPress home page (Debian's packages, tests/support/wordpress.sh),
#     instructions per request with valgrind --tool=callgrind on php-cgi -T,
#     opcache on: no extension; the extension with
#     ombrix.profile_functions=0 (tracing alone); the defaults with the
#     request not profiled; every request profiled; tideways_xhprof
#     profiling every request (enabled by an auto-prepended script) instead
#     of the extension; then the same without extension / tracing alone /
#     unprofiled / profiled with opcache's tracing JIT configured (where the
#     profiler keeps the engine's observer). The per-request figure is the
#     difference between 1 and N+1 requests, so start-up and the first
#     (compiling) request cancel out. The configurations of a round run side
#     by side (callgrind counts instructions, not time). So that every
#     request does the same work: opcache does not revalidate (whether a
#     request falls on its two-second check changed its cost by up to
#     80 000 instructions), the theme's global-styles transients are kept
#     (they expire after a minute, and rebuilding them costs 17 M), and the
#     configurations differ in the values of the same settings only.
#  2. CPU time per request of the first five (php-cgi -T 40, best of 3).
#  3. one call: a loop of calls into a function of a plugin file, into
#     one outside every component, into one of the same file, and into a
#     plugin function that calls another of its plugin (per pair of
#     calls; the inner one needs no clock), per call: unprofiled against
#     ombrix.profile_functions=0 (the check: it fails, exit status 1, when
#     an unprofiled call pays more than MAX_UNPROFILED_CALL instructions,
#     default 8, the engine's full call opcode that every user call compiles
#     to), and profiled against unprofiled.
# Before those, a hello world under the packaged configuration (php.ini and
# every installed extension): tracing alone against the defaults with the
# request not profiled; it fails too when they add more than
# MAX_UNPROFILED_REQUEST instructions (default 2000) to an unprofiled
# request.
# Usage: bench/profiler_bench.sh [N requests for callgrind, default 5]
#        (ROUNDS=3: rounds of the configurations, the median is shown;
#         BEFORE=/path/other/ombrix.so adds the rows of another build)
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
have_wp=0
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  [ "$have_wp" = 0 ] || wordpress_site_drop "$work/wp-bench-$$"
  [ "$started_db" = 0 ] || bash "$root/tests/support/mariadb.sh" stop > /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
have_wp=1
for p in "$WORDPRESS_CORE/wp-settings.php" "$WORDPRESS_CORE/wp-content/themes/twentytwentyone" \
    "$WORDPRESS_CORE/wp-content/plugins/http-authentication"; do
  [ -e "$p" ] || have_wp=0
done
if [ "$have_wp" = 1 ]; then
  if ! bash "$root/tests/support/mariadb.sh" status; then
    bash "$root/tests/support/mariadb.sh" start > /dev/null
    started_db=1
  fi
  # A database name of its own (the site's is named after its directory).
  wordpress_site_create "$work/wp-bench-$$"
  cat > "$work/wp-bench-$$/wp-content/mu-plugins/omx-bench-steady.php" <<'PHP'
<?php
// Benchmark only: keep the theme's global styles, which WordPress caches
// in transients that expire after a minute.
add_filter('expiration_of_transient_global_styles_' . get_stylesheet(), '__return_zero');
add_filter('expiration_of_transient_global_styles_svg_filters_' . get_stylesheet(), '__return_zero');
PHP
fi
cgi=$(command -v php-cgi)

cat > "$work/tideways-prepend.php" <<'PHP'
<?php
tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_MEMORY | TIDEWAYS_XHPROF_FLAGS_CPU);
register_shutdown_function(function () {
    $GLOBALS['omx_bench_profile'] = tideways_xhprof_disable();
});
PHP
ext_ini() {  # shared object -> the settings every run with it gets
  echo "-d extension=$1 -d ombrix.output_path=${2:-$work/trace.jsonl} -d ombrix.control_path=$work/no-control -d ombrix.health_path=$work/health"
}
read -ra ext <<<"$(ext_ini "$so")"
jit="-d opcache.jit=tracing -d opcache.jit_buffer_size=64M"
# The WordPress configurations; @TRACE@ is each one's own trace file.
read -ra wext <<<"$(ext_ini "$so" @TRACE@)"
steady="-d opcache.validate_timestamps=0"
declare -A conf=(
  [none]="$steady"
  [functions0]="$steady ${wext[*]} -d ombrix.profile_functions=0 -d ombrix.profile_mode=off"
  [unprofiled]="$steady ${wext[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=off"
  [profiled]="$steady ${wext[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=all"
  [tideways]="$steady -d extension=tideways_xhprof.so -d auto_prepend_file=$work/tideways-prepend.php"
  [jit_none]="$steady $jit"
  [jit_functions0]="$steady $jit ${wext[*]} -d ombrix.profile_functions=0 -d ombrix.profile_mode=off"
  [jit_unprofiled]="$steady $jit ${wext[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=off"
  [jit_profiled]="$steady $jit ${wext[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=all"
)
order=(none functions0 unprofiled profiled tideways jit_none jit_functions0 jit_unprofiled jit_profiled)
if [ -n "${BEFORE:-}" ]; then
  read -ra before <<<"$(ext_ini "$BEFORE")"
  read -ra wbefore <<<"$(ext_ini "$BEFORE" @TRACE@)"
  conf[before_unprofiled]="$steady ${wbefore[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=off"
  conf[before_profiled]="$steady ${wbefore[*]} -d ombrix.profile_functions=1 -d ombrix.profile_mode=all"
  order+=(before_unprofiled before_profiled)
fi
label() {
  case $1 in
    none) echo "no extension" ;;
    functions0) echo "ombrix, profile_functions=0 (tracing alone)" ;;
    unprofiled) echo "ombrix defaults, request not profiled" ;;
    profiled) echo "ombrix, every request profiled" ;;
    tideways) echo "tideways_xhprof, every request" ;;
    jit_none) echo "JIT: no extension" ;;
    jit_functions0) echo "JIT: ombrix, profile_functions=0" ;;
    jit_unprofiled) echo "JIT: ombrix defaults, not profiled" ;;
    jit_profiled) echo "JIT: ombrix, every request profiled" ;;
    before_unprofiled) echo "BEFORE build, not profiled" ;;
    before_profiled) echo "BEFORE build, every request profiled" ;;
  esac
}

# The environment a web server gives a CGI request for the home page.
cgi_env() {
  env HTTP_HOST=localhost SERVER_NAME=localhost REQUEST_URI=/ QUERY_STRING="${QS:-}" \
    SCRIPT_FILENAME="${SCRIPT:-$WORDPRESS_DOCROOT/index.php}" DOCUMENT_ROOT="${DOCROOT:-$WORDPRESS_DOCROOT}" \
    REDIRECT_STATUS=200 REQUEST_METHOD=GET GATEWAY_INTERFACE=CGI/1.1 "$@"
}

instructions() {  # requests settings... -> total instructions (profile in $cg, default $work/cg.out)
  local count=$1 out=${cg:-$work/cg.out}
  shift
  # shellcheck disable=SC2086,SC2048
  cgi_env valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$cgi" $* -T "$count" > /dev/null 2> "$out.err"
  sed -n 's/^summary: //p; s/^totals: //p' "$out" | head -n 1
}

# Inclusive instructions of the profiler's parts in $work/cg.out: the
# engine's dispatch to observers (run for every call, user or internal,
# once any observer is registered), the observer's callbacks, the execute
# hook's own instructions (exclusive: inclusive would hold the whole page;
# the hook's functions with the accounting inlined into them from
# src/core/components.h; not the clock's library code),
# and the decision and record handling at request start and end. The entry of a
# function in its own object (".. [ombrix.so]") is its whole inclusive cost;
# run from / so that source paths are not resolved into extra entries.
parts() {
  local hook
  local out=${cg:-$work/cg.out}
  hook=$( (cd / && callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null) |
    awk '/::(ombrix_execute_ex|execute_component|execute_slow)\(/ {n = $1; gsub(",", "", n); h += n}
      END {print h + 0}')
  (cd / && callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$out" 2>/dev/null) |
    grep -v '=>' | awk -v hook="$hook" '
    {n = $1; gsub(",", "", n)}
    /\?\?\?:zend_observer_fcall_(begin|end) \[/ {engine += n}
    /:ombrix_observer_(init|begin|end)\(.*ombrix\.so\]$/ {callbacks += n}
    /:ombrix_profiler_request_(init|finish|free)\(.*ombrix\.so\]$/ {request += n}
    END {printf "%d %d %d %d\n", engine - callbacks, callbacks + hook, request, hook}'
}

median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== hello world under the packaged configuration (php.ini and every installed"
echo "   extension), instructions per request (callgrind, php-cgi -T, 1 and 201 requests)"
printf '<?php\necho "hello\\n";\n' > "$work/hello.php"
hello() {  # settings... -> instructions per request
  local a b
  a=$(SCRIPT="$work/hello.php" DOCROOT="$work" instructions 1 "$@")
  b=$(SCRIPT="$work/hello.php" DOCROOT="$work" instructions 201 "$@")
  echo $(( (b - a) / 200 ))
}
# Tracing alone and the defaults with the request not profiled differ in
# the value of one setting only; the defaults as they stand also profile a
# sample of 3 % of the requests (about 11 000 instructions each, and how
# many of the 200 are chosen varies from run to run), shown apart.
h_none=$(hello)
h_f0=$(hello "${ext[@]}" -d ombrix.profile_functions=0 -d ombrix.profile_mode=off)
h_def=$(hello "${ext[@]}" -d ombrix.profile_functions=1 -d ombrix.profile_mode=off)
h_sample=$(hello "${ext[@]}")
printf '  no extension %d; tracing alone (profile_functions=0) %+d; defaults, request not profiled %+d over tracing alone\n' \
  "$h_none" $((h_f0 - h_none)) $((h_def - h_f0))
printf '  the defaults with their 3 %% sample: %+d over tracing alone\n' $((h_sample - h_f0))
failed=0
if [ $((h_def - h_f0)) -gt "${MAX_UNPROFILED_REQUEST:-2000}" ]; then
  echo "  FAIL: an unprofiled request pays $((h_def - h_f0)) instructions for the profiler" \
    "(at most ${MAX_UNPROFILED_REQUEST:-2000})"
  failed=1
fi
if [ -n "${BEFORE:-}" ]; then
  h_before=$(hello "${before[@]}" -d ombrix.profile_functions=1 -d ombrix.profile_mode=off)
  printf '  BEFORE build, request not profiled: %+d over tracing alone\n' $((h_before - h_f0))
fi
# shellcheck disable=SC2086 # $jit is a list of words, split on purpose
hj_f0=$(hello $jit "${ext[@]}" -d ombrix.profile_functions=0 -d ombrix.profile_mode=off)
# shellcheck disable=SC2086 # $jit is a list of words, split on purpose
hj_def=$(hello $jit "${ext[@]}" -d ombrix.profile_functions=1 -d ombrix.profile_mode=off)
printf '  JIT configured: defaults, request not profiled %+d over tracing alone\n' $((hj_def - hj_f0))
rm -f "$work/trace.jsonl"
echo

if [ "$have_wp" = 0 ]; then
  echo "== WordPress home page: left out ($WORDPRESS_CORE or its theme and plugins are not installed)"
else

echo "== WordPress home page: instructions per request (callgrind, php-cgi -T, opcache on,"
echo "   $n requests, median of $rounds rounds)"
declare -A ipr part1 partn runs
wp_config() {  # configuration -> "one many parts-of-one parts-of-many" in $work/wp-$c.res
  local c=$1 settings one many p1
  settings=${conf[$c]//@TRACE@/$work/trace-$c.jsonl}
  rm -f "$work/trace-$c.jsonl"
  # shellcheck disable=SC2086
  one=$(cg=$work/cg-$c.out instructions 1 $settings)
  p1=$(cg=$work/cg-$c.out parts)
  # shellcheck disable=SC2086
  many=$(cg=$work/cg-$c.out instructions $((n + 1)) $settings)
  echo "$one $many $p1 $(cg=$work/cg-$c.out parts)" > "$work/wp-$c.res"
}
# One request first, so that what WordPress builds and stores on a fresh
# site (the theme's global styles) is there for every round.
cgi_env "$cgi" -T 1 > /dev/null 2>&1 || true
for _ in $(seq 1 "$rounds"); do
  for c in "${order[@]}"; do
    wp_config "$c" &
  done
  wait
  for c in "${order[@]}"; do
    read -r one many e1 b1 r1 h1 en bn rn hn < "$work/wp-$c.res"
    part1[$c]="$e1 $b1 $r1 $h1"
    partn[$c]="$en $bn $rn $hn"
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
pct() { echo "scale=4; ($1 - $2) * 100 / $2" | bc; }
printf '  defaults, not profiled vs tracing alone:        %+8d (%+.2f%%)\n' \
  $((ipr[unprofiled] - ipr[functions0])) "$(pct "${ipr[unprofiled]}" "${ipr[functions0]}")"
printf '  profiled vs the same request unprofiled:        %+8d (%+.2f%%)\n' \
  $((ipr[profiled] - ipr[unprofiled])) "$(pct "${ipr[profiled]}" "${ipr[unprofiled]}")"
printf '  tideways_xhprof vs no extension:                %+8d (%+.2f%%)\n' \
  $((ipr[tideways] - base)) "$(pct "${ipr[tideways]}" "$base")"
printf '  JIT: defaults, not profiled vs tracing alone:   %+8d (%+.2f%%)\n' \
  $((ipr[jit_unprofiled] - ipr[jit_functions0])) "$(pct "${ipr[jit_unprofiled]}" "${ipr[jit_functions0]}")"
printf '  JIT: profiled vs the same request unprofiled:   %+8d (%+.2f%%)\n' \
  $((ipr[jit_profiled] - ipr[jit_unprofiled])) "$(pct "${ipr[jit_profiled]}" "${ipr[jit_unprofiled]}")"
if [ -n "${BEFORE:-}" ]; then
  printf '  BEFORE: not profiled vs tracing alone:          %+8d (%+.2f%%)\n' \
    $((ipr[before_unprofiled] - ipr[functions0])) "$(pct "${ipr[before_unprofiled]}" "${ipr[functions0]}")"
  printf '  BEFORE: profiled vs the same request unprofiled: %+7d (%+.2f%%)\n' \
    $((ipr[before_profiled] - ipr[before_unprofiled])) "$(pct "${ipr[before_profiled]}" "${ipr[before_unprofiled]}")"
fi
echo "  Where the profiler's share goes, per request (inclusive instructions,"
echo "  difference of the two runs / $n, last round; the execute hook counted"
echo "  exclusive):"
for c in "${order[@]}"; do
  case $c in none | tideways | jit_none) continue ;; esac
  read -r e1 b1 r1 h1 <<<"${part1[$c]}"
  read -r en bn rn hn <<<"${partn[$c]}"
  printf '  %-44s engine dispatch %9d  callbacks/hook %8d  request start/end %6d\n' "$(label "$c")" \
    $(( (en - e1) / n )) $(( (bn - b1) / n )) $(( (rn - r1) / n ))
done
for c in profiled jit_profiled; do
  grep -q '"components"' "$work/trace-$c.jsonl" 2>/dev/null && printf '  a profiled line (%s): %s\n' "$c" \
    "$(grep '"components"' "$work/trace-$c.jsonl" | tail -n 1 | php -r '
       $t = json_decode(stream_get_contents(STDIN), true);
       echo implode(", ", array_map(fn($c) => "$c[name] $c[calls] calls", $t["components"]));')"
done

echo
echo "== WordPress home page: CPU time per request (php-cgi -T 40, best of 3)"
for c in none functions0 unprofiled profiled tideways; do
  best=""
  for _ in 1 2 3; do
    # shellcheck disable=SC2086
    t=$( { cgi_env /usr/bin/time -f "%U %S" "$cgi" ${conf[$c]//@TRACE@/$work/trace-$c.jsonl} -T 40 > /dev/null; } 2>&1 | tail -n 1 |
      awk '{print $1 + $2}')
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '  %-44s %7.2f ms\n' "$(label "$c")" "$(echo "$best * 1000 / 40" | bc -l)"
done

fi

echo
echo "== one call (callgrind, a loop of calls, instructions per call)"
loop=$work/loop
mkdir -p "$loop/wp-content/plugins/loop" "$loop/src"
cat > "$loop/wp-content/plugins/loop/loop.php" <<'PHP'
<?php
function loop_step($i) { return $i; }
function loop_pair($i) { return loop_step($i); }
PHP
cat > "$loop/src/plain.php" <<'PHP'
<?php
function plain_step($i) { return $i; }
PHP
cat > "$loop/index.php" <<'PHP'
<?php
require __DIR__ . '/wp-content/plugins/loop/loop.php';
require __DIR__ . '/src/plain.php';
function local_step($i) { return $i; }
$n = (int) $_GET['n'];
$f = $_GET['f'];
if ($f === 'plugin') {
    for ($i = 0; $i < $n; $i++) {
        loop_step($i);
    }
} elseif ($f === 'plain') {
    for ($i = 0; $i < $n; $i++) {
        plain_step($i);
    }
} elseif ($f === 'pair') {
    for ($i = 0; $i < $n; $i++) {
        loop_pair($i);
    }
} else {
    for ($i = 0; $i < $n; $i++) {
        local_step($i);
    }
}
PHP
calls=100000
per_call() {  # function settings... -> instructions per call
  local f=$1 a b
  shift
  # shellcheck disable=SC2086
  a=$(QS="n=$calls&f=$f" SCRIPT="$loop/index.php" DOCROOT="$loop" instructions 1 "$@")
  # shellcheck disable=SC2086
  b=$(QS="n=$((2 * calls))&f=$f" SCRIPT="$loop/index.php" DOCROOT="$loop" instructions 1 "$@")
  echo $(( (b - a) / calls ))
}
max_unprofiled=${MAX_UNPROFILED_CALL:-8}
for f in plugin plain local pair; do
  calls_per=1
  case $f in
    plugin) what="a plugin function (another file)" ;;
    plain) what="a function outside every component (another file)" ;;
    local) what="a function of the same file" ;;
    pair) what="a plugin function calling one of its plugin (2 calls)"; calls_per=2 ;;
  esac
  bare=$(per_call "$f")
  f0=$(per_call "$f" "${ext[@]}" -d ombrix.profile_functions=0)
  off=$(per_call "$f" "${ext[@]}" -d ombrix.profile_mode=off)
  on=$(per_call "$f" "${ext[@]}" -d ombrix.profile_mode=all)
  printf '  %-52s no extension %d, tracing alone %+d, unprofiled %+d, profiled %+d (over unprofiled)\n' \
    "$what:" "$bare" $((f0 - bare)) $((off - f0)) $((on - off))
  if [ -n "${BEFORE:-}" ]; then
    boff=$(per_call "$f" "${before[@]}" -d ombrix.profile_mode=off)
    bon=$(per_call "$f" "${before[@]}" -d ombrix.profile_mode=all)
    printf '  %-52s BEFORE build: unprofiled %+d, profiled %+d (over unprofiled)\n' "" $((boff - f0)) $((bon - boff))
  fi
  if [ $((off - f0)) -gt $((calls_per * max_unprofiled)) ]; then
    echo "  FAIL: an unprofiled call of $what pays $((off - f0)) instructions (at most $max_unprofiled)"
    failed=1
  fi
done
# shellcheck disable=SC2086 # $jit is a list of words, split on purpose
jit_on=$(per_call plugin $jit "${ext[@]}" -d ombrix.profile_mode=all)
# shellcheck disable=SC2086 # $jit is a list of words, split on purpose
jit_off=$(per_call plugin $jit "${ext[@]}" -d ombrix.profile_mode=off)
# shellcheck disable=SC2086 # $jit is a list of words, split on purpose
jit_f0=$(per_call plugin $jit "${ext[@]}" -d ombrix.profile_functions=0)
printf '  JIT, a plugin function: tracing alone %d, unprofiled %+d, profiled %+d (over unprofiled)\n' \
  "$jit_f0" $((jit_off - jit_f0)) $((jit_on - jit_off))
echo "  (callgrind counts clock_gettime's library code but not the kernel: under"
echo "   valgrind the clock is a system call, natively it runs in the vDSO)"
exit "$failed"
