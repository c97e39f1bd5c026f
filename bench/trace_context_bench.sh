#!/usr/bin/env bash
# What the incoming trace context costs a request, in instructions
# (valgrind --tool=callgrind) per php-cgi -T request of
# bench/scripts/hello.php (the difference between 1 and N+1 requests, so
# start-up and the id generator's seeding cancel), as a web server passes
# the headers (HTTP_TRACEPARENT, HTTP_TRACESTATE in the environment):
# without the extension; traced without the headers; traced with both;
# untraced (manual mode, a rate of 0) with both. With OMBRIX_SO_BEFORE
# (e.g. the tree before a change) the same rows for that build.
# Usage: bench/trace_context_bench.sh [requests, default 200]
#   (OMBRIX_SO, OMBRIX_SO_BEFORE)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
before=${OMBRIX_SO_BEFORE:-}
n=${1:-200}
[ -f "$so" ] || { echo "trace_context_bench: $so not built" >&2; exit 1; }
command -v valgrind > /dev/null 2>&1 || { echo "trace_context_bench: valgrind not installed" >&2; exit 1; }
work=$(mktemp -d /tmp/ombrix-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cgi=$(command -v php-cgi)
export HTTP_HOST=bench.local REQUEST_URI="/index.php?x=1" DOCUMENT_ROOT=$root/bench/scripts
tp=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01
ts=congo=t61rcWkgMzE,rojo=00f067aa0ba902b7

instructions() {  # requests settings... -> total instructions
  local count=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    "$cgi" -n -q "$@" -T "$count" "$root/bench/scripts/hello.php" > /dev/null 2> "$work/cg.err"
  sed -n 's/^summary: //p; s/^totals: //p' "$work/cg.out" | head -n 1
}

per_request() {  # settings... -> instructions per request
  local one many
  one=$(instructions 1 "$@")
  many=$(instructions $((n + 1)) "$@")
  echo $(((many - one) / n))
}

rows() {  # so label
  local on=(-d "extension=$1" -d "ombrix.output_path=$work/trace.jsonl" -d "ombrix.health_path=$work/health")
  printf '%-8s traced, no headers        %8d\n' "$2" "$(per_request "${on[@]}" -d ombrix.mode=all)"
  printf '%-8s traced, both headers      %8d\n' "$2" \
    "$(HTTP_TRACEPARENT=$tp HTTP_TRACESTATE=$ts per_request "${on[@]}" -d ombrix.mode=all)"
  printf '%-8s untraced, both headers    %8d\n' "$2" \
    "$(HTTP_TRACEPARENT=$tp HTTP_TRACESTATE=$ts per_request "${on[@]}" -d ombrix.mode=manual -d ombrix.manual_sample_rate=0)"
  rm -f "$work/trace.jsonl"
}

echo "== instructions per request (callgrind, php-cgi -T, $n requests)"
printf '%-8s no extension, no headers  %8d\n' - "$(per_request)"
printf '%-8s no extension, both headers %7d\n' - "$(HTTP_TRACEPARENT=$tp HTTP_TRACESTATE=$ts per_request)"
rows "$so" this
[ -z "$before" ] || rows "$before" before
