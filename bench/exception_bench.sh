#!/usr/bin/env bash
# What exceptions cost the extension, in instructions (valgrind
# --tool=callgrind), against the same PHP without it:
#  1. per throw-and-catch of an exception made ten calls deep
#     (bench/scripts/throw.php): the difference between runs of 2,000 and
#     4,000 rounds, so start-up cancels; without the extension, loaded on
#     an untraced run, and tracing (and both with OMBRIX_SO_BEFORE's build);
#  2. per request that throws nothing (php-cgi -T on bench/scripts/hello.php,
#     1 and N+1 requests): traced with this extension and, when
#     OMBRIX_SO_BEFORE names one, traced with that build (e.g. the tree
#     before a change), which must come out the same;
#  3. per request ending with an uncaught exception 25 calls deep: traced
#     and untraced, and traced with OMBRIX_SO_BEFORE's build when given
#     (the difference is the capture of its chain and 20 frames).
# Usage: bench/exception_bench.sh [requests for 2 and 3, default 200]
#   (OMBRIX_SO, OMBRIX_SO_BEFORE, PHP override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
before=${OMBRIX_SO_BEFORE:-}
php=${PHP:-php}
n=${1:-200}
[ -f "$so" ] || { echo "exception_bench: $so not built" >&2; exit 1; }
command -v valgrind > /dev/null 2>&1 || { echo "exception_bench: valgrind not installed" >&2; exit 1; }
work=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cgi=$(command -v php-cgi)
export HTTP_HOST=bench.local REQUEST_URI="/index.php?x=1" DOCUMENT_ROOT=$root/bench/scripts

settings() {  # config so -> the settings of that configuration
  # Untraced: the command line not traced, a CGI request ignored by its URI
  # (and every path a private one, so nothing lands on the defaults).
  case $1 in
  base) ;;
  untraced) echo -d extension="$2" -d ombrix.health_path="$work/health" -d ombrix.trace_cli=0 \
    -d ombrix.ignore_uris=/ -d ombrix.output_path="$work/untraced.jsonl" ;;
  traced) echo -d extension="$2" -d ombrix.health_path="$work/health" -d ombrix.trace_cli=1 -d ombrix.mode=all \
    -d ombrix.output_path="$work/trace.jsonl" -d ombrix.profile_mode=off ;;
  esac
}

collected() {  # command... -> instructions of the whole run
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" > /dev/null 2> "$work/cg.err"
  sed -n 's/^summary: //p; s/^totals: //p' "$work/cg.out" | head -n 1
}

echo "== instructions per throw-and-catch (callgrind, 4,000 minus 2,000 rounds, ten frames deep)"
declare -A per=()
configs=(base untraced traced)
[ -z "$before" ] || configs+=(untraced-before traced-before)
for c in "${configs[@]}"; do
  lib=$so
  case $c in *-before) lib=$before ;; esac
  # shellcheck disable=SC2046 # the settings are a list of words, split on purpose
  a=$(collected "$php" -n $(settings "${c%-before}" "$lib") "$root/bench/scripts/throw.php" 2000)
  # shellcheck disable=SC2046
  b=$(collected "$php" -n $(settings "${c%-before}" "$lib") "$root/bench/scripts/throw.php" 4000)
  per[$c]=$(((b - a) / 2000))
done
printf '%-16s %10s %8s\n' config per-throw added
for c in "${configs[@]}"; do
  printf '%-16s %10d %8d\n' "$c" "${per[$c]}" $((per[$c] - per[base]))
done

per_request() {  # script so-or-"" config -> instructions per request of php-cgi -T
  local script=$1 lib=$2 config=$3 one many
  # shellcheck disable=SC2046
  one=$(collected "$cgi" -n -q $(settings "$config" "$lib") -T 1 "$script")
  # shellcheck disable=SC2046
  many=$(collected "$cgi" -n -q $(settings "$config" "$lib") -T $((n + 1)) "$script")
  echo $(((many - one) / n))
}

echo
echo "== instructions per request that throws nothing (php-cgi -T, $n requests, hello.php)"
hello=$root/bench/scripts/hello.php
base=$(per_request "$hello" "" base)
now=$(per_request "$hello" "$so" traced)
printf '%-22s %10d\n' "without the extension" "$base"
printf '%-22s %10d  added %d\n' "traced, this build" "$now" $((now - base))
if [ -n "$before" ]; then
  then_=$(per_request "$hello" "$before" traced)
  printf '%-22s %10d  added %d; this build %+d against it\n' "traced, before" "$then_" $((then_ - base)) \
    $((now - then_))
fi
rm -f "$work/trace.jsonl"

echo
echo "== instructions per request ending with an uncaught exception 25 calls deep ($n requests)"
cat > "$work/uncaught.php" << 'PHP'
<?php
function down(int $n): void { if ($n === 0) { throw new LogicException("deep", 1, new RuntimeException("cause")); } down($n - 1); }
down(25);
PHP
untraced=$(per_request "$work/uncaught.php" "$so" untraced)
traced=$(per_request "$work/uncaught.php" "$so" traced)
printf '%-22s %10d\n%-22s %10d  added %d\n' "untraced" "$untraced" "traced" "$traced" $((traced - untraced))
if [ -n "$before" ]; then
  rm -f "$work/trace.jsonl"
  then_=$(per_request "$work/uncaught.php" "$before" traced)
  printf '%-22s %10d  this build %+d against it\n' "traced, before" "$then_" $((traced - then_))
  rm -f "$work/trace.jsonl"
  traced=$(per_request "$work/uncaught.php" "$so" traced)
fi
lines=0 untraced_lines=0
[ ! -f "$work/trace.jsonl" ] || lines=$(grep -c '"exception":{"kind":"uncaught"' "$work/trace.jsonl" || true)
[ ! -f "$work/untraced.jsonl" ] || untraced_lines=$(wc -l < "$work/untraced.jsonl")
echo "  ($lines lines with the uncaught exception written traced, $untraced_lines untraced)"
