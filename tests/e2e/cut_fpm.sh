#!/usr/bin/env bash
# End to end: php-fpm workers behind nginx whose shared files are truncated
# under them (health file, ring, control file). Every request still answers
# 200 and is traced, no worker dies, the lost ring records are counted as
# drops in the ring the workers join again, and nothing counts as a crash.
# Then a crash by C stack overflow is recorded with the signal the master
# sees without the extension.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
work=$(mktemp -d /tmp/ombrix-e2e-cut-XXXXXX)
ring=/dev/shm/ombrix-e2e-cut-$$
trap 'webstack_stop "$work/run"; rm -rf "$work"; rm -f "$ring"' EXIT
cp -r "$root/tests/e2e/fixtures/cut" "$work/app"
health=$work/health
control=$work/control
workers=4
# A control file with one entry for this document root, as ombrix-control
# writes it.
php -r '$h = pack("VVVVVVP", 0x4F425843, 1, 0, 1, 256, 0, time()) . str_repeat("\0", 32);
  $e = strrev(hex2bin(hash("fnv1a64", $argv[2]))) . pack("PvvV", time() + 3600, 100, 1, 0) . str_repeat("\0", 136);
  file_put_contents($argv[1], $h . $e . str_repeat("\0", 160 * 255));' "$control" "$work/app"
start() {
  webstack_start "$work/run" "$work/app" "$workers" \
    -d "extension=${OMBRIX_SO:-$root/modules/ombrix.so}" -d "ombrix.output_path=$work/trace.jsonl" \
    -d ombrix.output_mode=both -d "ombrix.shm_path=$ring" -d ombrix.shm_size=4194304 \
    -d "ombrix.health_path=$health" -d "ombrix.control_path=$control" -d ombrix.crash_threshold=100 \
    -d display_errors=0 -d log_errors=1 -d "error_log=$work/startup.log"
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
# N requests to the index, 4 at a time; prints "<200s> <traced> <max crashes seen>".
round() {
  local out
  out=$(mktemp -d "$work/round-XXXXXX")
  seq 1 "$1" | xargs -P 4 -I{} curl -s -o "$out/{}" -w '%{http_code}\n' "$WEBSTACK_URL/index.php?n={}" > "$out/codes"
  php -r '$ok = $t = $c = 0; $codes = file($argv[1] . "/codes", FILE_IGNORE_NEW_LINES);
    foreach (glob($argv[1] . "/[0-9]*") as $f) { $r = json_decode(file_get_contents($f), true);
      $ok += is_array($r); $t += !empty($r["id"]); $c = max($c, $r["crashes"] ?? 0); }
    echo min($ok, count(array_keys($codes, "200"))), " $t $c\n";' "$out"
  rm -rf "$out"
}
header() {  # a 64-bit field of the ring header at a byte offset (0 while the ring is cut)
  php -r '$b = (string) @file_get_contents($argv[1], false, null, 0, 192); $o = (int) $argv[2];
    echo strlen($b) >= $o + 8 ? unpack("P", substr($b, $o, 8))[1] : 0;' "$ring" "$1"
}
lines() { if [ -f "$work/trace.jsonl" ]; then wc -l < "$work/trace.jsonl"; else echo 0; fi; }
# Every request is traced, into the trace file and the ring, after its
# response is sent: waits (two minutes at most) until the file has $1 lines
# and the ring $2 records and drops between them.
written() { [ "$(lines)" -ge "$1" ] && [ $(($(header 72) + $(header 80))) -ge "$2" ]; }
wait_written() { wait_until 120 written "$1" "$2" || echo "(waited in vain for $1 lines and $2 records: $(lines) and $(header 72) + $(header 80) drops)"; }
health_ok() {
  php -r '$b = @file_get_contents($argv[1]); exit(strlen($b) === 96 && unpack("V", $b)[1] === 0x4F425868 ? 0 : 1);' "$health"
}
fpm_signals() { grep -c 'exited on signal' "$work/run/php-fpm.log" || true; }

start
served=1  # the start-up probe
read -r ok traced _ < <(round 24)
check "all answered and traced before any cut ($ok/$traced)" test "$ok" = 24 -a "$traced" = 24
check "ring files are the owner's only" test "$(stat -c %a "$ring")" = 600 -a "$(stat -c %a "$health")" = 600

truncate -s 0 "$health"
read -r ok traced crashes < <(round 24)
read -r ok2 traced2 _ < <(round 24)
served=$((served + 72))
check "health file cut: all answered ($ok, $ok2)" test "$ok" = 24 -a "$ok2" = 24
check "health file cut: all traced ($traced, $traced2)" test "$traced" = 24 -a "$traced2" = 24
check "health file cut: no crash seen ($crashes)" test "$crashes" = 0
check "the health file is back" health_ok

truncate -s 0 "$control"
read -r ok traced _ < <(round 24)
served=$((served + 24))
check "control file cut: all answered and traced ($ok/$traced)" test "$ok" = 24 -a "$traced" = 24

# The ring is cut once every request before is in it: none of theirs
# counts in the ring the workers make again.
wait_written "$served" "$served"
before=$(lines)
check "before the ring cut: every line written ($before of $served)" test "$before" = "$served"
truncate -s 0 "$ring"
read -r ok traced crashes < <(round 24)
read -r ok2 traced2 _ < <(round 24)
wait_written $((before + 48)) 48
check "ring cut: all answered ($ok, $ok2)" test "$ok" = 24 -a "$ok2" = 24
check "ring cut: all traced ($traced, $traced2)" test "$traced" = 24 -a "$traced2" = 24
check "ring cut: no crash seen ($crashes)" test "$crashes" = 0
check "ring cut: every line still written to the trace file" test "$(lines)" = $((before + 48))
check "the ring is back at full size" test "$(stat -c %s "$ring")" = 4194304
records=$(header 72)
drops=$(header 80)
# Each worker loses the one record it was publishing when it met the cut,
# and counts it; every later request is in the new ring.
check "ring cut: lost records counted ($records records + $drops drops = 48)" test $((records + drops)) = 48
check "ring cut: at most one loss per worker ($drops)" test "$drops" -ge 1 -a "$drops" -le "$workers"
check "no worker died ($(fpm_signals))" test "$(fpm_signals)" = 0
check "health file valid, nothing recorded" health_ok
check "nothing recorded as a crash" test "$(php -r 'echo unpack("V", file_get_contents($argv[1]), 8)[1];' "$health")" = 0

# A crash by stack overflow: recorded, the master sees the same signal.
code=$(curl -s -o /dev/null -w '%{http_code}' "$WEBSTACK_URL/deep.php")
# The master logs the worker's end and passes on its crash line after the
# gateway error went out.
crash_logged() { [ "$(fpm_signals)" -ge 1 ] && grep -q 'Ombrix: crash detected, recording in health file' "$work/run/php-fpm.log"; }
wait_until 120 crash_logged || echo "(the master logged no crash in two minutes)"
check "the crashed request gets a gateway error ($code)" test "$code" = 502
check "the master saw SIGSEGV" grep -q 'signal 11 (SIGSEGV' "$work/run/php-fpm.log"
check "the stack overflow is recorded" test "$(php -r 'echo unpack("V", file_get_contents($argv[1]), 8)[1];' "$health")" = 1
check "with the crash line" grep -q 'Ombrix: crash detected, recording in health file' "$work/run/php-fpm.log"
read -r ok traced _ < <(round 12)
check "served and traced after the crash ($ok/$traced)" test "$ok" = 12 -a "$traced" = 12
check "no worker died but the one crashed ($(fpm_signals))" test "$(fpm_signals)" = 1

[ "$fail" = 0 ] || { echo "logs in $work/run"; tail -n 30 "$work/run/php-fpm.log"; trap - EXIT; webstack_stop "$work/run"; rm -f "$ring"; exit 1; }
echo "cut_fpm: ok"
