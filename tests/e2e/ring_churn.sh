#!/usr/bin/env bash
# End to end: one shared ring path used by php-fpm and by command-line runs
# with the same settings, as cron jobs and console scripts do.
#  1. 15 command-line runs at once, 20 times: none dies, the ring is gone after.
#  2. php-fpm workers publish continuously while command-line runs start and
#     stop in a loop: no worker fault, no failed request, the ring keeps its
#     file, every record reaches the collector following the path.
#     After a reload of the master the records still reach the collector.
#  3. A second php-fpm master shares the path; the last one out removes it.
#  4. A participant killed with SIGKILL blocks neither removal nor the
#     replacement of a ring of another size; the collector follows.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
collect=${OMBRIX_COLLECT:-$root/out/core/ombrix-collect}
[ -x "$collect" ] || { echo "ring_churn: ombrix-collect not built (set OMBRIX_COLLECT)" >&2; exit 1; }
so=${OMBRIX_SO:-$root/modules/ombrix.so}
work=$(mktemp -d /tmp/ombrix-e2e-churn-XXXXXX)
ring=/dev/shm/ombrix-e2e-churn-$$
size=4194496
collector=""
sleeper=""
cleanup() {
  for s in run1 run2 run3; do webstack_stop "$work/$s"; done
  for p in $collector $sleeper; do kill -KILL "$p" 2> /dev/null || true; done
  rm -rf "$work"
  rm -f "$ring" "$ring".*.tmp
}
trap cleanup EXIT
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
settings=(-d "extension=$so" -d "ombrix.output_mode=shm" -d "ombrix.shm_path=$ring" -d "ombrix.shm_size=$size"
  -d "ombrix.health_path=$work/health" -d display_errors=0)
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
inode() { stat -c %i "$ring" 2> /dev/null || echo none; }
cli() { php -n "${settings[@]}" "$@"; }

# Starts PHP command-line runs with the ring settings, $1 at once; prints
# the exit status of each one that did not exit 0.
cli_crowd() {
  local n=$1 pids=() pid
  shift
  for _ in $(seq 1 "$n"); do
    cli "$@" > /dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || echo "status $?"
  done
}

# 1. ---------------------------------------------------------------------
for _ in $(seq 1 20); do cli_crowd 15 -r 'echo 1;'; done > "$work/crowd"
[ ! -s "$work/crowd" ] || fail "command-line runs at once: $(sort "$work/crowd" | uniq -c | tr '\n' ' ')"
[ ! -e "$ring" ] || fail "the last command-line run left the ring behind"

# 2. ---------------------------------------------------------------------
webstack_start "$work/run1" "$work/app" 4 "${settings[@]}"
url1=$WEBSTACK_URL
[ -f "$ring" ] || { echo "FAIL: php-fpm made no ring"; exit 1; }
first=$(inode)
"$collect" --follow --interval 50 --stats "$ring" > "$work/ring.jsonl" 2> "$work/collect.err" &
collector=$!

load() {  # tag: requests until the stop file exists; one status per line
  local i=0
  while [ ! -e "$work/stop" ]; do
    i=$((i + 1))
    curl -s -o /dev/null -w '%{http_code}\n' "$url1/item?load=$1-$i"
  done
}
loaders=()
for t in a b c d; do
  load "$t" > "$work/codes.$t" &
  loaders+=($!)
done
for round in $(seq 1 40); do
  cli_crowd 2 -r 'echo 1;'
  cli_crowd 1 -d ombrix.trace_cli=1 -r "echo $round;"
  [ "$(inode)" = "$first" ] || echo "ring replaced in round $round"
done > "$work/churn"
touch "$work/stop"
wait "${loaders[@]}"
sleep 0.3
[ ! -s "$work/churn" ] || fail "command-line runs beside php-fpm: $(sort "$work/churn" | uniq -c | tr '\n' ' ')"
cat "$work"/codes.? > "$work/codes"
requests=$(wc -l < "$work/codes")
[ "$requests" -gt 100 ] || fail "only $requests requests during the churn"
[ "$(grep -vc '^200$' "$work/codes")" = 0 ] || fail "failed requests: $(sort "$work/codes" | uniq -c | tr '\n' ' ')"
# A reload shuts the module down after the workers are gone and starts the
# master again in place: the ring is removed by its last user and created
# anew (the collector follows), and requests go on reaching it.
kill -USR2 "$(cat "$work/run1/php-fpm.launcher")"
for _ in $(seq 1 600); do # a minute at most, however loaded the machine
  sleep 0.1
  grep -q 'ready to handle connections' <(sed -n '/Reloading in progress/,$p' "$work/run1/php-fpm.log") && break
done
[ -f "$ring" ] || fail "no ring after a reload"
first=$(inode)
for i in $(seq 1 30); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url1/item?after=$i")" = 200 ] || fail "request $i after the reload"
done
sleep 0.5

# 3. ---------------------------------------------------------------------
webstack_start "$work/run2" "$work/app" 2 "${settings[@]}"
url2=$WEBSTACK_URL
[ "$(inode)" = "$first" ] || fail "a second master replaced the ring in use"
for i in $(seq 1 10); do
  curl -s -o /dev/null "$url1/item?two=first-$i"
  curl -s -o /dev/null "$url2/item?two=second-$i"
done
webstack_stop "$work/run1"
[ "$(inode)" = "$first" ] || fail "the first master out removed the ring the second one uses"
for i in $(seq 1 10); do curl -s -o /dev/null "$url2/item?two=alone-$i"; done
sleep 0.3
webstack_stop "$work/run2"
[ ! -e "$ring" ] || fail "the last master out left the ring behind"

# 4. ---------------------------------------------------------------------
webstack_start "$work/run3" "$work/app" 2 "${settings[@]}"
php -n "${settings[@]}" -r 'sleep(60);' &
sleeper=$!
sleep 0.5
kill -KILL "$sleeper"
wait "$sleeper" 2> /dev/null || true
for i in $(seq 1 10); do curl -s -o /dev/null "$WEBSTACK_URL/item?killed=$i"; done
sleep 0.3
webstack_stop "$work/run3"
[ ! -e "$ring" ] || fail "a killed participant kept the ring from being removed"

# A participant with another size creates the ring and is killed: nobody
# uses that file any more, so the next start replaces it.
php -n "${settings[@]}" -d ombrix.shm_size=$((size * 2)) -r 'sleep(60);' &
sleeper=$!
for _ in $(seq 1 600); do [ -e "$ring" ] && break; sleep 0.1; done
sleep 0.7  # the collector looks at the path twice a second
kill -KILL "$sleeper"
wait "$sleeper" 2> /dev/null || true
[ "$(stat -c %s "$ring" 2> /dev/null)" = $((size * 2)) ] || fail "no ring of the other size"
webstack_start "$work/run3" "$work/app" 2 "${settings[@]}"
[ "$(stat -c %s "$ring" 2> /dev/null)" = "$size" ] || fail "the unused ring of another size was not replaced"
for i in $(seq 1 10); do curl -s -o /dev/null "$WEBSTACK_URL/item?replaced=$i"; done
sleep 1
webstack_stop "$work/run3"
[ ! -e "$ring" ] || fail "the replacement was left behind"

grep -h 'exited on signal' "$work"/run?/php-fpm.log && fail "php-fpm workers were killed"
kill -TERM "$collector"
wait "$collector" || fail "collector exit status $?"
collector=""

php -d display_errors=stderr -- "$work/ring.jsonl" "$work/collect.err" "$work/codes" <<'PHP' || fails=$((fails + 1))
<?php
[$_, $ringfile, $errfile, $codesfile] = $argv;
$fail = 0;
function check(bool $ok, string $what) { global $fail; if (!$ok) { $fail++; echo "FAIL: $what\n"; } }
$seen = [];
foreach (file($ringfile) as $raw) {
    $l = json_decode($raw, true);
    if (!is_array($l)) { check(false, "collector line is not JSON: $raw"); continue; }
    parse_str((string)parse_url($l['uri'] ?? '', PHP_URL_QUERY), $q);
    foreach ($q as $k => $v) { $seen["$k=$v"] = ($seen["$k=$v"] ?? 0) + 1; }
}
$want = function (string $key, int $n) use ($seen) {
    $missing = [];
    foreach (range(1, $n) as $i) {
        if (($seen["$key$i"] ?? 0) !== 1) $missing[] = "$key$i";
    }
    check(!$missing, "not read exactly once: " . implode(' ', array_slice($missing, 0, 10))
        . (count($missing) > 10 ? ' ...' : ''));
};
// Every request of the load ran to the end and was published.
$load = array_filter(array_keys($seen), fn ($k) => str_starts_with($k, 'load='));
check(count($load) === count(file($codesfile)), 'load records read: ' . count($load) . ' of ' . count(file($codesfile)));
$want('after=', 30);
$want('two=first-', 10);
$want('two=second-', 10);
$want('two=alone-', 10);
$want('killed=', 10);
$want('replaced=', 10);
$stats = json_decode(file_get_contents($errfile) ? array_slice(file($errfile), -1)[0] : '', true);
check(is_array($stats), 'collector statistics');
check(($stats['switches'] ?? 0) >= 2, 'collector followed the new rings: ' . ($stats['switches'] ?? '?'));
check(($stats['malformed'] ?? -1) === 0, 'nothing malformed');
exit($fail ? 1 : 0);
PHP

[ "$fails" = 0 ] || exit 1
echo "ring_churn: ok ($requests requests during 40 rounds of command-line runs)"
