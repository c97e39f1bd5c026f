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

# Waits (polling, at most a minute, however loaded the machine) until the
# condition given as a command holds; false if it never did.
wait_for() {
    local _
    for _ in $(seq 1200); do
        "$@" && return 0
        sleep 0.05
    done
    "$@"
}
lines_are() { [ "$(wc -l <"$1")" = "$2" ]; }      # file, count
said() { grep -q "$2" "$1"; }                     # file, pattern
# Whether process $1 has the file of inode $2 mapped, under a name in the
# test's directory $3 (a follower holds a ring mapped while it reads it;
# the name may have been replaced since, so the inode tells which file).
maps_inode() {
    awk -v ino="$2" -v d="$3/" '$5 == ino && index($6, d) == 1 { f = 1 } END { exit !f }' "/proc/$1/maps"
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
# unread in the old one when it is let go is counted. Each step waits for
# what the follower shows (its lines, its message, the old ring unmapped);
# while the test writes to both rings after the switch the follower is
# stopped, so its 5 s beside the old ring cannot run out between the writes
# on a loaded machine.
"$make_ring" good "$ring" || exit 1
ln "$ring" "$ring.old"
old_ino=$(stat -c %i "$ring.old")
"$collect" --follow --interval 50 --stats --stall-timeout 0 "$ring" >"$dir/out" 2>"$dir/err" &
follower=$!
wait_for lines_are "$dir/out" 3
check "follow: the first ring read" $?
"$make_ring" good "$ring.new" || exit 1
mv "$ring.new" "$ring"
wait_for said "$dir/err" 'names a new ring file'
check "follow: switch noticed" $?
kill -STOP $follower
"$make_ring" append "$ring.old" || exit 1
"$make_ring" append-stuck "$ring.old" || exit 1
"$make_ring" append "$ring" || exit 1
kill -CONT $follower
wait_for lines_are "$dir/out" 12
# the old file is let go 5 s after the switch: then it is no longer mapped
old_ring_let_go() { ! maps_inode "$follower" "$old_ino" "$dir"; }
wait_for old_ring_let_go
check "follow: the old ring let go" $?
"$make_ring" append "$ring.old" || exit 1
kill -TERM $follower
wait $follower
check "follow: exit 0" $?
check "follow: old, late old and new records, nothing after the old one was let go" \
    "$( [ "$(wc -l <"$dir/out")" = 12 ]; echo $?)"
check "follow: switch reported" "$(grep -q 'names a new ring file' "$dir/err"; echo $?)"
check "follow: switch and lost record counted" "$(grep -q '"switches":1,"lost":1' "$dir/err"; echo $?)"
rm -f "$ring.old"

# Output that fails takes nothing it did not write: with a full disk every
# record stays in the ring, and the next run prints them all.
"$make_ring" good "$ring" || exit 1
"$collect" "$ring" >/dev/full 2>"$dir/err"
check "output to a full disk: exit 5" "$( [ $? = 5 ]; echo $?)"
check "output to a full disk: said how many stay ($(tr '\n' ' ' <"$dir/err"))" "$(grep -q 'No space left on device' "$dir/err" && grep -q '0 records written; 3 stay in' "$dir/err"; echo $?)"
"$collect" "$ring" >"$dir/out" 2>/dev/null
check "output to a full disk: the next run gets all three" "$( [ "$(wc -l <"$dir/out")" = 3 ] && json_lines_valid "$dir/out"; echo $?)"
# A reader that goes away (head): SIGPIPE does not kill the collector
# silently, it exits 5 saying how many lines it wrote; the records whose
# lines were not written whole stay in the ring, the next run goes on with
# the first of them and nothing is missing.
total=$("$make_ring" big-full "$ring") || exit 1
"$collect" "$ring" 2>"$dir/err" | head -c 100 >"$dir/head"
rc=${PIPESTATUS[0]}
check "closed pipe: exit 5 ($rc)" "$( [ "$rc" = 5 ]; echo $?)"
check "closed pipe: the reader got its 100 bytes" "$( [ "$(wc -c <"$dir/head")" = 100 ]; echo $?)"
written=$(sed -n 's/.*: \([0-9]*\) records written; \([0-9]*\) stay in.*/\1/p' "$dir/err")
stay=$(sed -n 's/.*: \([0-9]*\) records written; \([0-9]*\) stay in.*/\2/p' "$dir/err")
check "closed pipe: counts said ($(tr '\n' ' ' <"$dir/err"))" "$( [ -n "$written" ] && [ -n "$stay" ] && [ $((written + stay)) = "$total" ] && [ "$stay" -gt 0 ]; echo $?)"
"$collect" "$ring" >"$dir/out" 2>/dev/null
check "closed pipe: the next run prints the $stay left" "$( [ "$(wc -l <"$dir/out")" = "$stay" ] && json_lines_valid "$dir/out"; echo $?)"
check "closed pipe: it starts with the record after the last written" "$( [ "$(head -n 1 "$dir/out" | grep -o '"rid":[0-9]*')" = "\"rid\":$((written + 1))" ]; echo $?)"

# Only rings the extension would use are read: owner root, this user or
# the --owner; not writable by other users; of a ring's size. Checked before
# the file is mapped.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    shm=$(mktemp -d /tmp/ombrix-collect-shm-XXXXXX)
    trap 'rm -rf "$dir" "$shm"' EXIT
    chmod 1777 "$shm"
    nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    nobody "$make_ring" good "$shm/foreign" || exit 1
    "$collect" "$shm/foreign" >"$dir/out" 2>"$dir/err"
    check "foreign ring: exit 2" "$( [ $? = 2 ] && [ ! -s "$dir/out" ]; echo $?)"
    check "foreign ring: says whose" "$(grep -q 'belongs to uid 65534 (nobody), neither root nor this user' "$dir/err"; echo $?)"
    "$collect" --owner nobody "$shm/foreign" >"$dir/out" 2>/dev/null
    check "foreign ring with --owner nobody: read" "$( [ $? = 0 ] && [ "$(wc -l <"$dir/out")" = 3 ]; echo $?)"
    nobody "$make_ring" good "$shm/foreign" || exit 1
    "$collect" --owner 65534 --stats-only "$shm/foreign" >/dev/null 2>&1
    check "foreign ring with --owner 65534: read" $?
    "$collect" --owner no-such-user-here "$shm/foreign" >/dev/null 2>&1
    check "unknown --owner: exit 1" "$( [ $? = 1 ]; echo $?)"
    # Modes: (mode, group) -> accepted? The collector's own group may write
    # (a %g ring is 0660), another group only when it is the --owner's.
    while read -r mode group owner_opt want; do
        owner_opt=${owner_opt/=/ }
        "$make_ring" good "$ring" || exit 1
        chmod "$mode" "$ring"
        chgrp "$group" "$ring"
        [ "$owner_opt" = - ] && owner_opt=
        # shellcheck disable=SC2086
        "$collect" $owner_opt "$ring" >"$dir/out" 2>"$dir/err"
        rc=$?
        if [ "$want" = yes ]; then
            check "mode $mode group $group $owner_opt: read" "$( [ $rc = 0 ] && [ "$(wc -l <"$dir/out")" = 3 ]; echo $?)"
        else
            check "mode $mode group $group $owner_opt: refused" "$( [ $rc = 2 ] && [ ! -s "$dir/out" ] && grep -q 'may write it' "$dir/err"; echo $?)"
        fi
    done <<'MODES'
0600 root - yes
0644 root - yes
0660 root - yes
0666 root - no
0602 root - no
0660 nogroup - no
0660 nogroup --owner=nobody yes
MODES
    # A sparse ring of 2 GiB with a proper header: refused unread, unless
    # --max-size allows it (then it is simply an empty ring).
    php -r '$f = fopen($argv[1], "w"); $t = 2 << 30;
            fwrite($f, pack("VVPP", 0x4F425852, 5, $t - 192, $t) . str_repeat("\0", 168));
            ftruncate($f, $t);' "$dir/huge"
    "$collect" "$dir/huge" >"$dir/out" 2>"$dir/err"
    check "sparse 2 GiB ring: refused" "$( [ $? = 2 ] && grep -q '2147483648 bytes, larger than the 1073741824 this collector maps' "$dir/err"; echo $?)"
    "$collect" --max-size 2147483648 "$dir/huge" >"$dir/out" 2>"$dir/err"
    check "sparse 2 GiB ring with --max-size: an empty ring" "$( [ $? = 0 ] && [ ! -s "$dir/out" ]; echo $?)"
    rm -f "$dir/huge"
    "$collect" --max-size 1000 "$ring" >/dev/null 2>&1
    check "--max-size below a ring: exit 1" "$( [ $? = 1 ]; echo $?)"
    # A symbolic link at the path, even to a good ring, is not followed.
    "$make_ring" good "$ring" || exit 1
    ln -s "$ring" "$dir/link"
    "$collect" "$dir/link" >"$dir/out" 2>"$dir/err"
    check "symbolic link: refused" "$( [ $? = 2 ] && grep -q 'a symbolic link' "$dir/err"; echo $?)"
    # A FIFO at the path does not hang it.
    mkfifo "$dir/fifo"
    timeout 10 "$collect" "$dir/fifo" >/dev/null 2>"$dir/err"
    check "FIFO: refused at once" "$( [ $? = 2 ] && grep -q 'not a regular file' "$dir/err"; echo $?)"

    # Following: the ring's last user removed it and another user put a ring
    # of theirs at the path. It is not followed (said once), the old ring is
    # read on; a ring of root at the path later is followed.
    "$make_ring" good "$shm/ring" || exit 1
    ln "$shm/ring" "$dir/old-ring"
    "$collect" --follow --interval 50 --stall-timeout 0 "$shm/ring" >"$dir/out" 2>"$dir/err" &
    follower=$!
    wait_for lines_are "$dir/out" 3
    rm "$shm/ring"
    nobody "$make_ring" garbage-header "$shm/ring" || exit 1 # its record has rid 5
    wait_for said "$dir/err" 'names a file it does not follow'
    # It looks at the path twice a second: a message said at every look
    # would be there three times by now.
    sleep 1.5
    "$make_ring" append "$dir/old-ring" || exit 1
    wait_for lines_are "$dir/out" 6
    check "follow: foreign ring not followed, old one read on" "$( [ "$(wc -l <"$dir/out")" = 6 ] && ! grep -q '"rid":5' "$dir/out"; echo $?)"
    check "follow: said once" "$( [ "$(grep -c 'names a file it does not follow: it belongs to uid 65534' "$dir/err")" = 1 ]; echo $?)"
    "$make_ring" good "$shm/ring.root" || exit 1
    mv -f "$shm/ring.root" "$shm/ring"
    wait_for lines_are "$dir/out" 9
    kill -TERM $follower
    wait $follower
    check "follow: exit 0" $?
    check "follow: then the ring of root, and nothing of the other user's" "$( [ "$(wc -l <"$dir/out")" = 9 ] && ! grep -q '"rid":5' "$dir/out" && grep -q 'names a new ring file; following it' "$dir/err"; echo $?)"
    rm -f "$dir/old-ring" "$shm/ring"
    # Started on a foreign ring: waits for one it may read.
    nobody "$make_ring" garbage-header "$shm/ring" || exit 1
    "$collect" --follow --interval 50 "$shm/ring" >"$dir/out" 2>"$dir/err" &
    follower=$!
    wait_for said "$dir/err" 'waiting for a ring it may read'
    sleep 1.2 # two more looks at the foreign ring, said only once
    rm -f "$shm/ring"
    "$make_ring" good "$shm/ring" || exit 1
    wait_for lines_are "$dir/out" 3
    kill -TERM $follower
    wait $follower
    check "follow from a foreign ring: exit 0" $?
    check "follow from a foreign ring: waited, said why once per file, then read the good one ($(tr '\n' ' ' <"$dir/err"))" \
        "$( [ "$(wc -l <"$dir/out")" = 3 ] && ! grep -q '"rid":5' "$dir/out" && [ "$(grep -c 'waiting for a ring it may read.*: it belongs to uid 65534' "$dir/err")" = 1 ]; echo $?)"
fi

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
# ... and says where rings come from: which output modes write one, and the
# setting that names its path.
for said in "no ring file at $dir/missing" 'ombrix.output_mode=shm or both' 'ombrix.shm_path' '%u and %g'; do
    check "missing file: says '$said'" "$(grep -qF "$said" "$dir/err"; echo $?)"
done
"$collect" "$ring" >/dev/null 2>"$dir/err"
check "refused file: no hint about missing rings" "$(! grep -q 'output_mode' "$dir/err"; echo $?)"
"$collect" --interval abc "$ring" >/dev/null 2>&1
check "bad option value: exit 1" "$( [ $? = 1 ]; echo $?)"

# The options both ring tools share take the same values: the collector on
# a good ring, and the shipper built beside it (where there is one) with
# --schema, which reads the whole command line first. A bare --interval is
# milliseconds in both.
ship=$(dirname "$collect")/ombrix-ship
[ -x "$ship" ] || ship=
while read -r option value want; do
    "$make_ring" good "$ring" || exit 1
    "$collect" "$option" "$value" "$ring" >/dev/null 2>"$dir/err"
    rc=$?
    if [ "$want" = yes ]; then
        check "collect $option $value: taken ($(head -n 1 "$dir/err"))" "$( [ $rc = 0 ]; echo $?)"
    else
        check "collect $option $value: refused" "$( [ $rc = 1 ] && grep -q "^ombrix-collect: $option" "$dir/err"; echo $?)"
    fi
    [ -n "$ship" ] || continue
    "$ship" --schema "$option=$value" >/dev/null 2>"$dir/err"
    rc=$?
    if [ "$want" = yes ]; then
        check "ship $option=$value: taken ($(head -n 1 "$dir/err"))" "$( [ $rc = 0 ]; echo $?)"
    else
        check "ship $option=$value: refused" "$( [ $rc = 1 ] && grep -q "^ombrix-ship: $option" "$dir/err"; echo $?)"
    fi
done <<'VALUES'
--interval 1 yes
--interval 250ms yes
--interval 2s yes
--interval 1d yes
--interval 0 no
--interval 86400001 no
--interval 5x no
--stall-timeout 0 yes
--stall-timeout 1d yes
--stall-timeout 25h no
--max-size 65728 yes
--max-size 2g yes
--max-size 4611686018427387904 yes
--max-size 64k no
--max-size 4611686018427387905 no
--owner 0 yes
--owner no-such-user-here no
VALUES

# The shipper follows a ring made again under its path as the collector
# does (one follower for both): the old file's late records are read
# beside the new one's, the one never finished is counted lost when the
# old file is let go, and nothing after that is read. No ClickHouse: the
# rows stay in its spool (gzip files of SEQ-LINES), which is what is
# counted.
spool_rows() { cat "$dir"/spool/*.gz 2>/dev/null | gzip -dc 2>/dev/null | wc -l; }
rows_are() { [ "$(spool_rows)" = "$1" ]; }
if [ -n "$ship" ]; then
    "$make_ring" good "$ring" || exit 1
    ln -f "$ring" "$ring.old"
    mkdir -p "$dir/spool"
    "$ship" --ring "$ring" --url http://127.0.0.1:9/ --server cli-test --spool "$dir/spool" --batch-lines 100 \
        --batch-seconds 1 --interval 20ms --stats-interval 0 --stall-timeout 0 2>"$dir/ship.err" &
    shipper=$!
    wait_for rows_are 3
    check "ship follow: the first ring shipped" $?
    "$make_ring" good "$ring.new" || exit 1
    mv "$ring.new" "$ring"
    wait_for said "$dir/ship.err" 'ombrix-ship: .* names a new ring file; following it'
    check "ship follow: switch noticed" $?
    kill -STOP $shipper
    "$make_ring" append "$ring.old" || exit 1
    "$make_ring" append-stuck "$ring.old" || exit 1
    "$make_ring" append "$ring" || exit 1
    kill -CONT $shipper
    wait_for rows_are 12
    rc=$?
    check "ship follow: old, late old and new records shipped ($(spool_rows))" $rc
    wait_for said "$dir/ship.err" 'ombrix-ship: 1 records left unread in the replaced ring'
    check "ship follow: the old ring let go, the unfinished record counted" $?
    "$make_ring" append "$ring.old" || exit 1
    kill -TERM $shipper
    wait $shipper
    check "ship follow: exit 0" $?
    check "ship follow: nothing of the old ring after it was let go ($(spool_rows))" "$(rows_are 12; echo $?)"
    rm -rf "$ring.old" "$dir/spool"
fi

# Follow mode: picks up records published later, stops on SIGTERM.
"$make_ring" empty "$ring" || exit 1
"$collect" --follow --interval 20 "$ring" >"$dir/out" 2>"$dir/err" &
cpid=$!
"$make_ring" append "$ring" || exit 1
wait_for lines_are "$dir/out" 3
kill -TERM $cpid
wait $cpid
check "follow: exit 0 on SIGTERM" $?
check "follow: three lines" "$( [ "$(wc -l <"$dir/out")" = 3 ]; echo $?)"

# The file is truncated under a following collector: a clear error, exit 4.
"$make_ring" empty "$ring" || exit 1
"$collect" --follow --interval 20 "$ring" >"$dir/out" 2>"$dir/err" &
cpid=$!
wait_for maps_inode $cpid "$(stat -c %i "$ring")" "$dir"
truncate -s 0 "$ring"
wait $cpid
check "truncated under the reader: exit 4" "$( [ $? = 4 ]; echo $?)"
check "truncated under the reader: message" "$(grep -q 'truncated while mapped' "$dir/err"; echo $?)"

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
