#!/usr/bin/env bash
# End to end: the caller's trace context through nginx -> php-fpm (2
# workers). A request with a valid traceparent (and tracestate) continues
# the caller's trace, with the caller's span as its parent and a span of
# its own; the header's name in any case is the same header; an invalid
# one starts a new trace. Two traceparent lines: nginx before 1.23 passes
# the last to php-fpm (that trace continues), 1.23 and later joins them
# with ", " (refused: a new trace). The page's ombrix_trace_id(),
# ombrix_span_id() and ombrix_traceparent() are the line's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
work=$(mktemp -d /tmp/ombrix-e2e-tc-XXXXXX)
trap 'webstack_stop "$work/run"; rm -rf "$work"' EXIT
mkdir "$work/app"
cat > "$work/app/index.php" <<'PHP'
<?php
echo json_encode(['id' => ombrix_request_id(), 'trace' => ombrix_trace_id(), 'span' => ombrix_span_id(),
                  'tp' => ombrix_traceparent()]);
PHP
trace=$work/trace.jsonl
webstack_start "$work/run" "$work/app" 2 \
  -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$trace" -d ombrix.mode=all
: > "$trace"  # drop the start-up probe's line

t=4bf92f3577b34da6a3ce929d0e0e4736
p=00f067aa0ba902b7
get() {  # name curl-arguments...
  local name=$1
  shift
  curl -s -o "$work/b-$name" "$@" "$WEBSTACK_URL/index.php?case=$name"
}
get valid -H "traceparent: 00-$t-$p-01" -H "tracestate: congo=t61rcWkgMzE"
get mixed-case -H "TraceParent: 00-$t-$p-00"
get none
get uppercase -H "traceparent: 00-${t^^}-$p-01"
get version-ff -H "traceparent: ff-$t-$p-01"
get two-lines -H "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01" -H "traceparent: 00-$t-$p-01"
n=6
for _ in $(seq 1200); do [ "$(wc -l < "$trace")" -ge "$n" ] && break; sleep 0.05; done

nginx_minor=$(nginx -v 2>&1 | sed -n 's/.*nginx\/1\.\([0-9]*\).*/\1/p')
php -d display_errors=stderr -- "$work" "$trace" "$n" "${nginx_minor:-0}" <<'PHP'
<?php
[$_, $work, $trace, $n, $minor] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$lines = [];
foreach (file($trace) as $raw) {
    $l = json_decode($raw, true);
    $lines[$l['id']] = $l;
}
check(count($lines) === (int)$n, "one line per request ($n), got " . count($lines));
$t = '4bf92f3577b34da6a3ce929d0e0e4736';
$p = '00f067aa0ba902b7';
$cases = ['valid' => [$t, $p, 1], 'mixed-case' => [$t, $p, 0], 'none' => null, 'uppercase' => null, 'version-ff' => null,
          // nginx 1.22 passes each line, and the last one is what php-fpm sees
          'two-lines' => $minor >= 23 ? null : [$t, $p, 1]];
$spans = [];
foreach ($cases as $name => $want) {
    $page = json_decode(file_get_contents("$work/b-$name"), true);
    $l = $lines[$page['id'] ?? ''] ?? null;
    check($l !== null, "$name: the page's id has a line");
    if ($l === null) continue;
    check($page['trace'] === $l['trace_id'] && $page['span'] === $l['span_id'], "$name: the functions give the line's ids");
    check($page['tp'] === sprintf('00-%s-%s-%02x', $l['trace_id'], $l['span_id'], $l['trace_flags']), "$name: traceparent {$page['tp']}");
    check(preg_match('/^[0-9a-f]{16}$/', $l['span_id']) === 1 && $l['span_id'] !== $p, "$name: a span of its own");
    $spans[$l['span_id']] = true;
    if ($want === null) {
        check($l['trace_id'] !== $t && !isset($l['parent_span_id']) && $l['trace_flags'] === 3, "$name: a new trace: " . json_encode($l));
    } else {
        check($l['trace_id'] === $want[0] && ($l['parent_span_id'] ?? '') === $want[1] && $l['trace_flags'] === $want[2],
              "$name: the caller's trace: " . json_encode($l));
    }
}
check(count($spans) === count($cases), 'every request a span of its own');
exit($fail ? 1 : 0);
PHP
echo "trace_context_fpm: ok (nginx 1.${nginx_minor:-?})"
