#!/usr/bin/env bash
# The demo: builds the extension, serves a small shop through nginx and
# php-fpm with the tracer loaded, sends it a few requests and shows the
# trace lines they produced, then summarises them with ombrix-report.
# Installs what it needs (scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "${OMBRIX_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
bash scripts/build.sh
cmake -S . -B out/core -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build out/core --target ombrix-collect ombrix-report -j"$(nproc)" > /dev/null
# shellcheck source=../tests/support/webstack.sh
source tests/support/webstack.sh
work=$(mktemp -d /tmp/ombrix-demo-XXXXXX)
ring=/dev/shm/$(basename "$work")
trap 'webstack_stop "$work/run"; rm -f "$ring"' EXIT
trace=$work/trace.jsonl
rm -f /tmp/ombrix-demo-shop.sqlite
# Trace file and ring both; a low "normal" threshold so that pages of a few
# milliseconds list their statements; the shipping page is profiled.
webstack_start "$work/run" "$root/demo/app" 2 \
  -d "extension=$root/modules/ombrix.so" -d "ombrix.output_path=$trace" \
  -d "ombrix.output_mode=both" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=1048576" \
  -d "ombrix.smart_threshold_normal=5" -d display_errors=0 \
  -d "ombrix.profile_mode=url" -d "ombrix.profile_url=/shipping"
: > "$trace"
out/core/ombrix-collect "$ring" > /dev/null  # drop the start-up probe's record

echo "Serving the demo shop at $WEBSTACK_URL"
for path in / "/product?id=3&ref=home" "/search?q=Product+1" /checkout /missing "/product?id=7" /shipping; do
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
    printf("  %-28s status %d  %8.3f ms  level %-7s db %2d  http %d  files %d  marks %d  errors %d%s\n",
        $t["uri"], $t["status"], $t["duration_ms"], $t["level"], $t["db_count"] ?? 0,
        $t["http_count"] ?? 0, $t["file_count"] ?? 0, count($t["marks"] ?? []),
        count($t["errors"] ?? []), isset($t["n1"]) ? "  N+1!" : "");
    foreach ($t["components"] ?? [] as $c) {
        printf("      component %-24s %8.3f ms inclusive  %8.3f ms self  %d calls\n",
            $c["name"], $c["incl_ns"] / 1e6, $c["self_ns"] / 1e6, $c["calls"]);
    }
}' "$trace"

echo
echo "The same requests drained from the shared-memory ring by ombrix-collect:"
out/core/ombrix-collect --stats "$ring" > "$work/ring.jsonl" 2> "$work/ring-stats.json"
php -r '
$ring = array_map(fn($l) => json_decode($l, true), file($argv[1]));
$file = array_map(fn($l) => json_decode($l, true), file($argv[2]));
printf("  %d records from the ring, %d lines in the trace file; same request ids: %s\n",
    count($ring), count($file),
    array_column($ring, "id") == array_column($file, "id") ? "yes" : "no");' "$work/ring.jsonl" "$trace"
echo "  ring statistics: $(cat "$work/ring-stats.json")"

echo
echo "What ombrix-report makes of the trace file:"
echo
out/core/ombrix-report "$trace"
