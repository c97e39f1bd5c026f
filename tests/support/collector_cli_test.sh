#!/usr/bin/env bash
# The collector's command line against good, hostile and broken rings.
# Needs OMBRIX_COLLECT and OMBRIX_RING_MAKE (set by CTest).
set -u
collect=${OMBRIX_COLLECT:?}
make_ring=${OMBRIX_RING_MAKE:?}
dir=$(mktemp -d /tmp/ombrix-collect-test-XXXXXX)
trap 'rm -rf "$dir"' EXIT
pass=0
fail=0

check() { # name, condition result
    if [ "$2" = 0 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
}

json_lines_valid() { # file: every line is a JSON object
    php -r '$n = 0; foreach (file($argv[1]) as $l) { if (!is_array(json_decode($l, true))) exit(1); $n++; } exit($n > 0 ? 0 : 1);' "$1"
}

ring=$dir/ring

# Good ring: three lines, valid JSON, in order, then empty.
"$make_ring" good "$ring" || exit 1
"$collect" --stats "$ring" >"$dir/out" 2>"$dir/err"
check "good: exit 0" $?
check "good: three lines" "$( [ "$(wc -l <"$dir/out")" = 3 ]; echo $?)"
check "good: valid JSON" "$(json_lines_valid "$dir/out"; echo $?)"
check "good: order" "$( [ "$(grep -o '"rid":[0-9]*' "$dir/out" | tr '\n' ' ')" = '"rid":1 "rid":2 "rid":3 ' ]; echo $?)"
check "good: stats on stderr" "$(grep -q '"printed":3' "$dir/err"; echo $?)"
"$collect" "$ring" >"$dir/out2" 2>/dev/null
check "good: drained once" "$( [ ! -s "$dir/out2" ]; echo $?)"
"$collect" --stats-only "$ring" >"$dir/stats"
check "stats-only: records 3" "$(grep -q '"records":3,"drops":0' "$dir/stats"; echo $?)"

# Mixed ring: bad records are reported and skipped, good ones printed.
"$make_ring" mixed "$ring" || exit 1
"$collect" --stats "$ring" >"$dir/out" 2>"$dir/err"
check "mixed: exit 0" $?
check "mixed: two lines" "$( [ "$(wc -l <"$dir/out")" = 2 ]; echo $?)"
check "mixed: valid JSON" "$(json_lines_valid "$dir/out"; echo $?)"
check "mixed: two skipped" "$( [ "$(grep -c 'skipped trace record' "$dir/err")" = 2 ]; echo $?)"
check "mixed: counts" "$(grep -q '"printed":2,"malformed":2,"other_type":1' "$dir/err"; echo $?)"

# A header no writer makes: stepped over, the next record printed.
"$make_ring" garbage-header "$ring" || exit 1
"$collect" --stats "$ring" >"$dir/out" 2>"$dir/err"
check "garbage header: exit 0" $?
check "garbage header: one line" "$( [ "$(wc -l <"$dir/out")" = 1 ]; echo $?)"
check "garbage header: resync counted" "$(grep -q '"resyncs":1' "$dir/err"; echo $?)"

# A writer died after reserving: a single drain-once run skips the slot
# after the stall time-out and prints the record behind it.
"$make_ring" dead-writer "$ring" || exit 1
"$collect" --stats --stall-timeout 50 "$ring" >"$dir/out" 2>"$dir/err"
check "dead writer: exit 0" $?
check "dead writer: record behind it" "$(grep -q '"rid":6' "$dir/out"; echo $?)"
check "dead writer: skip counted" "$(grep -q '"stalled_skips":1' "$dir/err"; echo $?)"

# Following a ring that is replaced under its path: what the old file still
# gets before its writers move on is read, then the new file; what is left
# unread in the old one when it is let go is counted.
"$make_ring" good "$ring" || exit 1
ln "$ring" "$ring.old"
"$collect" --follow --interval 50 --stats --stall-timeout 0 "$ring" >"$dir/out" 2>"$dir/err" &
follower=$!
sleep 0.3
"$make_ring" good "$ring.new" || exit 1
mv "$ring.new" "$ring"
"$make_ring" append "$ring.old" || exit 1
sleep 1
"$make_ring" append-stuck "$ring.old" || exit 1
"$make_ring" append "$ring" || exit 1
sleep 5.5 # the old file is let go 5 s after the switch
"$make_ring" append "$ring.old" || exit 1
sleep 0.3
kill -TERM $follower
wait $follower
check "follow: exit 0" $?
check "follow: old, late old and new records, nothing after the old one was let go" \
    "$( [ "$(wc -l <"$dir/out")" = 12 ]; echo $?)"
check "follow: switch reported" "$(grep -q 'names a new ring file' "$dir/err"; echo $?)"
check "follow: switch and lost record counted" "$(grep -q '"switches":1,"lost":1' "$dir/err"; echo $?)"
rm -f "$ring.old"

# Impossible positions: clear error, exit 3.
"$make_ring" bad-positions "$ring" || exit 1
"$collect" "$ring" >"$dir/out" 2>"$dir/err"
check "bad positions: exit 3" "$( [ $? = 3 ]; echo $?)"
check "bad positions: message" "$(grep -q 'corrupt' "$dir/err"; echo $?)"

# Headers that do not describe the file, and files that are no ring.
for kind in bad-size bad-magic; do
    "$make_ring" $kind "$ring" || exit 1
    "$collect" "$ring" >"$dir/out" 2>"$dir/err"
    check "$kind: exit 2" "$( [ $? = 2 ]; echo $?)"
    check "$kind: message" "$(grep -q 'not a ring file' "$dir/err"; echo $?)"
done
head -c 100 /dev/urandom >"$dir/short"
"$collect" "$dir/short" >/dev/null 2>"$dir/err"
check "short file: exit 2" "$( [ $? = 2 ]; echo $?)"
"$collect" "$dir/missing" >/dev/null 2>"$dir/err"
check "missing file: exit 2" "$( [ $? = 2 ]; echo $?)"
check "missing file: message" "$(grep -q 'No such file' "$dir/err"; echo $?)"
"$collect" --interval abc "$ring" >/dev/null 2>&1
check "bad option value: exit 1" "$( [ $? = 1 ]; echo $?)"

# Follow mode: picks up records published later, stops on SIGTERM.
"$make_ring" empty "$ring" || exit 1
"$collect" --follow --interval 20 "$ring" >"$dir/out" 2>"$dir/err" &
cpid=$!
"$make_ring" append "$ring" || exit 1
for _ in $(seq 100); do [ "$(wc -l <"$dir/out")" = 3 ] && break; sleep 0.05; done
kill -TERM $cpid
wait $cpid
check "follow: exit 0 on SIGTERM" $?
check "follow: three lines" "$( [ "$(wc -l <"$dir/out")" = 3 ]; echo $?)"

# The file is truncated under a following collector: a clear error, exit 4.
"$make_ring" empty "$ring" || exit 1
"$collect" --follow --interval 20 "$ring" >"$dir/out" 2>"$dir/err" &
cpid=$!
sleep 0.2
truncate -s 0 "$ring"
for _ in $(seq 100); do kill -0 $cpid 2>/dev/null || break; sleep 0.05; done
wait $cpid
check "truncated under the reader: exit 4" "$( [ $? = 4 ]; echo $?)"
check "truncated under the reader: message" "$(grep -q 'truncated while mapped' "$dir/err"; echo $?)"

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
