#!/usr/bin/env bash
# The demo: builds the extension, serves a small shop through nginx and
# php-fpm with the tracer loaded, sends it a few requests and shows the
# trace lines they produced. Installs what it needs (scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${OMBRIX_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
bash scripts/build.sh
# shellcheck source=../tests/support/webstack.sh
source tests/support/webstack.sh
work=$(mktemp -d /tmp/ombrix-demo-XXXXXX)
trap 'webstack_stop "$work/run"' EXIT
trace=$work/trace.jsonl
rm -f /tmp/ombrix-demo-shop.sqlite
webstack_start "$work/run" "$root/demo/app" 2 \
  -d "extension=$root/modules/ombrix.so" -d "ombrix.output_path=$trace" \
  -d "ombrix.smart_threshold_normal=200" -d display_errors=0
: > "$trace"

echo "Serving the demo shop at $WEBSTACK_URL"
for path in / "/product?id=3&ref=home" "/search?q=Product+1" /checkout /missing "/product?id=7"; do
  printf '  GET %-26s -> ' "$path"
  curl -s -o /dev/null -D - "$WEBSTACK_URL$path" | tr -d '\r' |
    awk '/^HTTP/{s=$2} /^X-Ombrix-ID/{id=$2} END{printf "%s  X-Ombrix-ID: %s\n", s, id}'
done
sleep 0.2

echo
echo "Trace file $trace (one JSON line per request):"
echo
cat "$trace"
echo
echo "Summary:"
php -r '
foreach (file($argv[1]) as $line) {
    $t = json_decode($line, true);
    printf("  %-28s status %d  %8.3f ms  level %-7s db %2d  marks %d  errors %d%s\n",
        $t["uri"], $t["status"], $t["duration_ms"], $t["level"],
        $t["db_count"] ?? 0, count($t["marks"] ?? []), count($t["errors"] ?? []), isset($t["n1"]) ? "  N+1!" : "");
}' "$trace"
