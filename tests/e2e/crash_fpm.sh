#!/usr/bin/env bash
# End to end: php-fpm workers behind nginx that crash. The master respawns
# them, the crashes land in the health file, the workers that did not crash
# stop tracing once the threshold is reached, a reset in a request brings
# tracing back, a crowd crashing at once is counted exactly, and a restart
# starts switched off within the window and enabled after it.
# The window is wall-clock seconds. Each check of it is one-sided, so that
# a slow machine cannot turn it: the crashes and the first restart fall
# within an hour's window; the last restart, with a window of 2 s, comes
# once the clock has passed the latest crash by more than that.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
work=$(mktemp -d /tmp/ombrix-e2e-crash-XXXXXX)
trap 'webstack_stop "$work/run"; rm -rf "$work"' EXIT
cp -r "$root/tests/e2e/fixtures/crash" "$work/app"
health=$work/health
window=3600
start() {  # [crash window]
  webstack_start "$work/run" "$work/app" 6 \
    -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$work/trace.jsonl" \
    -d "ombrix.health_path=$health" -d ombrix.crash_threshold=3 -d "ombrix.crash_window=${1:-$window}" \
    -d ffi.enable=1 -d display_errors=0 -d log_errors=1 -d "error_log=$work/startup.log"
}
fail=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    fail=1
  fi
}
field() {  # field of the health file: crash_count, disabled, crash_slot, times, latest
  php -r '$b = file_get_contents($argv[1]); $f = unpack("Vmagic/Vversion/Vcrash_count/Vdisabled", $b);
    $t = unpack("q8", substr($b, 16, 64)); $f["crash_slot"] = unpack("V", substr($b, 80, 4))[1];
    $f["times"] = count(array_filter($t)); $f["latest"] = max($t); echo $f[$argv[2]];' "$health" "$1"
}
# N requests to the index, 4 at a time, tagged TAG; prints "<traced> <untraced> <pids>".
index_round() {
  seq 1 "$1" | xargs -P 4 -I{} curl -s "$WEBSTACK_URL/index.php?round=${2:-}&n={}" | tr '}' '\n' | php -r '
    $t = $u = 0; $pids = [];
    while (($l = fgets(STDIN)) !== false) { if (trim($l) === "") continue; $r = json_decode("$l}", true);
      $r["id"] ? $t++ : $u++; $pids[$r["pid"]] = 1; }
    echo "$t $u ", implode(",", array_keys($pids)), "\n";'
}
crash_lines() { grep -c 'Ombrix: crash detected, recording in health file' "$work/run/php-fpm.log" || true; }
fpm_exits() { grep -c 'exited on signal' "$work/run/php-fpm.log" || true; }
fpm_log_has() { grep -q "$1" "$work/run/php-fpm.log"; }
# A crashed worker's health record is written before it dies, so before
# the gateway error; the master logs the worker's end and passes on its
# crash line after that. Waits (two minutes at most) until the master's
# log has N of each.
crashes_logged() { [ "$(fpm_exits)" -ge "$1" ] && [ "$(crash_lines)" -ge "$1" ]; }
wait_crashes_logged() { wait_until 120 crashes_logged "$1" || echo "(the master logged $(fpm_exits) ends and $(crash_lines) crash lines, not $1)"; }

start
read -r traced untraced pids_before < <(index_round 24)
check "all traced before any crash ($traced/$untraced)" test "$traced" = 24 -a "$untraced" = 0

# Two crashes stay below the threshold of 3.
code=$(curl -s -o /dev/null -w '%{http_code}' "$WEBSTACK_URL/segv.php")
check "a crashed request gets a gateway error ($code)" test "$code" = 502
curl -s -o /dev/null "$WEBSTACK_URL/abort.php"
wait_crashes_logged 2
check "two crashes recorded ($(field crash_count))" test "$(field crash_count)" = 2
check "not disabled after two" test "$(field disabled)" = 0
check "the master saw SIGSEGV" fpm_log_has 'signal 11 (SIGSEGV'
check "the master saw SIGABRT" fpm_log_has 'signal 6 (SIGABRT'
read -r traced untraced _ < <(index_round 12)
check "still traced after two crashes ($traced/$untraced)" test "$traced" = 12

# The third crash switches tracing off in the workers that are running.
curl -s -o /dev/null "$WEBSTACK_URL/segv.php"
wait_crashes_logged 3
check "three crashes recorded" test "$(field crash_count)" = 3
check "disabled by the third crash" test "$(field disabled)" = 1
check "one crash line per crash ($(crash_lines))" test "$(crash_lines)" = 3
read -r traced untraced pids_after < <(index_round 24)
check "nothing traced once disabled ($traced/$untraced)" test "$traced" = 0 -a "$untraced" = 24
survivors=$(comm -12 <(tr , '\n' <<< "$pids_before" | sort) <(tr , '\n' <<< "$pids_after" | sort) | wc -l)
check "workers that never crashed served untraced requests ($survivors)" test "$survivors" -ge 1

# A reset from a request brings tracing back at the next request.
reset=$(curl -s "$WEBSTACK_URL/reset.php")
check "reset answers a clean state ($reset)" php -r 'exit(json_decode($argv[1], true)["crashes"] === 0 ? 0 : 1);' "$reset"
read -r traced untraced _ < <(index_round 24 reset)
check "traced again after the reset ($traced/$untraced)" test "$traced" = 24
# Each worker writes its line after the response: wait for the 24.
after_reset() { local n; n=$(grep -c 'round=reset&' "$work/trace.jsonl" 2> /dev/null); echo "${n:-0}"; }
reset_written() { [ "$(after_reset)" -ge 24 ]; }
wait_until 120 reset_written || true
check "trace lines written again ($(after_reset))" test "$(after_reset)" = 24

# Four workers crash at the same moment: four distinct slots.
crowd=()
for _ in 1 2 3 4; do
  curl -s -o /dev/null "$WEBSTACK_URL/together.php?dir=$work" &
  crowd+=($!)
done
ready() { [ "$(find "$work" -maxdepth 1 -name 'ready-*' | wc -l)" -ge 4 ]; }
wait_until 120 ready || echo "(not all four workers of the crowd were ready: $(find "$work" -maxdepth 1 -name 'ready-*' | wc -l))"
touch "$work/go"
wait "${crowd[@]}"
wait_crashes_logged 7
check "four simultaneous crashes counted ($(field crash_count))" test "$(field crash_count)" = 4
check "in four distinct slots ($(field crash_slot) / $(field times))" test "$(field crash_slot)" = 4 -a "$(field times)" = 4
check "disabled again" test "$(field disabled)" = 1
read -r traced _ _ < <(index_round 12)
check "nothing traced after the crowd ($traced)" test "$traced" = 0

# A restart within the window starts switched off, with the warning.
webstack_stop "$work/run"
start
check "the restarted master warns" grep -q "Ombrix auto-disabled due to repeated crashes in last $window seconds. Remove $health to re-enable." "$work/startup.log"
read -r traced _ _ < <(index_round 12)
check "restart within the window traces nothing ($traced)" test "$traced" = 0

# After the window a restart starts enabled; the crash count is kept. The
# window of this start is 2 s, and the clock has passed the latest crash
# recorded by more than that (however long it took to get here).
webstack_stop "$work/run"
short=2
latest=$(field latest)
past_window() { [ "$(date +%s)" -gt $((latest + short)) ]; }
wait_until 60 past_window || true
: > "$work/run/php-fpm.log"
start "$short"
read -r traced _ _ < <(index_round 12)
check "restart after the window traces again ($traced)" test "$traced" = 12
status=$(curl -s "$WEBSTACK_URL/status.php")
check "status after the window ($status)" php -r '$s = json_decode($argv[1], true);
  exit($s["crashes"] === 4 && $s["disabled"] === false && $s["threshold"] === 3 && $s["window_sec"] === (int) $argv[2] ? 0 : 1);' "$status" "$short"

[ "$fail" = 0 ] || { echo "logs in $work/run"; tail -n 30 "$work/run/php-fpm.log"; trap - EXIT; webstack_stop "$work/run"; exit 1; }
echo "crash_fpm: ok"
