#!/usr/bin/env bash
# The control tool's command line: what it writes is what a PHP worker's
# reader sees, bad input changes nothing, concurrent runs lose no entry.
# Needs OMBRIX_CONTROL and OMBRIX_CONTROL_PROBE (set by CTest).
set -u
tool=${OMBRIX_CONTROL:?}
probe=${OMBRIX_CONTROL_PROBE:?}
dir=$(mktemp -d /tmp/ombrix-control-test-XXXXXX)
trap 'rm -rf "$dir"' EXIT
pass=0
fail=0

check() { # name, condition result
    if [ "$2" = 0 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
}
ctl() { "$tool" --file "$file" "$@"; }
now() { date +%s; }
ms() { date +%s%3N; } # the real clock in milliseconds, for how long a run took
# Field N of the reader's answer for a document root.
seen() { "$probe" "$file" "$(now)" "$1" | awk -v n="$2" '{print $n}'; }

file=$dir/control

# --help says what it does; no command is a usage error.
"$tool" --help >"$dir/help"
check "help: exit 0" $?
check "help: describes enable" "$(grep -q 'enable DOCROOT DURATION' "$dir/help"; echo $?)"
check "help: ownership rule" "$(grep -q 'owned by root' "$dir/help"; echo $?)"
"$tool" >/dev/null 2>&1
check "no command: exit 1" "$( [ $? = 1 ]; echo $?)"

# Nothing there yet: list is empty, the reader maps nothing.
out=$(ctl list)
check "list without file: exit 0, empty" "$( [ $? = 0 ] && [ -z "$out" ]; echo $?)"

# Enable for ten minutes: the reader sees exactly that entry.
t0=$(now)
ctl enable /srv/site 10m --prefix /shop --rate 25
check "enable: exit 0" $?
check "enable: file size" "$( [ "$(stat -c %s "$file")" = 41024 ]; echo $?)"
check "enable: mode 0644" "$( [ "$(stat -c %a "$file")" = 644 ]; echo $?)"
check "enable: no temporary left" "$( [ "$(cd "$dir" && echo control*)" = "control control.docroots control.lock" ]; echo $?)"
check "enable: lock and document roots owner-only" "$( [ "$(stat -c %a "$file.lock" "$file.docroots" | tr '\n' ' ')" = "600 600 " ]; echo $?)"
check "reader: match" "$( [ "$(seen /srv/site 2)" = match ]; echo $?)"
check "reader: rate" "$( [ "$(seen /srv/site 3)" = 25 ]; echo $?)"
check "reader: prefix" "$( [ "$(seen /srv/site 5)" = /shop ]; echo $?)"
until=$(seen /srv/site 4)
check "reader: until is now + 600" "$( [ "$until" -ge $((t0 + 600)) ] && [ "$until" -le $(( $(now) + 600)) ]; echo $?)"
check "reader: other docroot" "$( [ "$(seen /srv/site/ 2)" = none ]; echo $?)"

# From here on the tool's clock is pinned (OMBRIX_TEST_NOW) a day ahead of
# the real one, and the reader is asked at that second: end times and the
# time left are exact values however slowly a loaded machine runs the steps
# between them, and a tool that read the real clock would be a day off.
OMBRIX_TEST_NOW=$(( $(date +%s) + 86400 ))
export OMBRIX_TEST_NOW
now() { echo "$OMBRIX_TEST_NOW"; }
check "hash matches the reader's key" "$( [ "$("$tool" hash /srv/site)" = "$(ctl list | php -r 'echo json_decode(fgets(STDIN), true)["docroot_hash"];')" ]; echo $?)"

# Later changes are made in place: same inode, entry renewed, not duplicated.
inode=$(stat -c %i "$file")
ctl enable /srv/site 1h --prefix /shop
ctl enable /srv/blog 90s
check "in place: same inode" "$( [ "$(stat -c %i "$file")" = "$inode" ]; echo $?)"
check "renew: new rate" "$( [ "$(seen /srv/site 3)" = 100 ]; echo $?)"
check "renew: new until" "$( [ "$(seen /srv/site 4)" = $(( $(now) + 3600 )) ]; echo $?)"
check "new entry: until" "$( [ "$(seen /srv/blog 4)" = $(( $(now) + 90 )) ]; echo $?)"
ctl list >"$dir/list"
check "list: two lines" "$( [ "$(wc -l <"$dir/list")" = 2 ]; echo $?)"
php -r '
    $rows = array_map(fn($l) => json_decode($l, true), file($argv[1]));
    $now = (int) $argv[2];
    foreach ($rows as $r) {
        if (!is_array($r) || !$r["active"] || $r["seconds_left"] !== $r["until"] - $now) exit(1);
    }
    exit($rows[0]["url_prefix"] === "/shop" && $rows[0]["seconds_left"] === 3600
         && $rows[1]["url_prefix"] === "" && $rows[1]["seconds_left"] === 90 ? 0 : 1);' "$dir/list" "$(now)"
check "list: JSON with the time left" $?

# Disable one document root; the other stays.
ctl disable /srv/site
check "disable: exit 0" $?
check "disable: reader sees none" "$( [ "$(seen /srv/site 2)" = none ]; echo $?)"
check "disable: other stays" "$( [ "$(seen /srv/blog 2)" = match ]; echo $?)"
ctl disable /srv/site 2>"$dir/err"
check "disable again: refused" "$( [ $? != 0 ] && grep -q 'no entry' "$dir/err"; echo $?)"
check "list after disable: one line" "$( [ "$(ctl list | wc -l)" = 1 ]; echo $?)"

# A freed slot is used again before the file grows.
ctl enable /srv/three 5m
check "slot reuse" "$(ctl list | grep -q '"slot":0,' ; echo $?)"

# Bad input: clear message, non-zero exit, file unchanged.
sum=$(md5sum <"$file")
while IFS='|' read -r what want args; do
    # shellcheck disable=SC2086
    ctl $args >/dev/null 2>"$dir/err"
    rc=$?
    check "refused ($what): exit" "$( [ "$rc" != 0 ]; echo $?)"
    check "refused ($what): message" "$(grep -qiF -- "$want" "$dir/err"; echo $?)"
    check "refused ($what): file unchanged" "$( [ "$(md5sum <"$file")" = "$sum" ]; echo $?)"
done <<'EOF'
unknown command|unknown command|frobnicate
unknown option|unknown option|enable /srv/x 5m --ratio 5
zero duration|bad duration|enable /srv/x 0
duration over 7 days|bad duration|enable /srv/x 8d
duration with junk|bad duration|enable /srv/x 15x
negative duration|bad duration|enable /srv/x -5m
duration missing|takes 2 arguments|enable /srv/x
rate 0|--rate: '0' is not a percentage from 1 to 100|enable /srv/x 5m --rate 0
rate 101|--rate: '101' is not a percentage from 1 to 100|enable /srv/x 5m --rate=101
rate not a number|--rate: 'half' is not a percentage from 1 to 100|enable /srv/x 5m --rate half
rate missing|--rate needs a percentage from 1 to 100|enable /srv/x 5m --rate
file missing|--file needs a value|list --file
relative docroot|absolute path|enable www 5m
prefix without slash|must start with|enable /srv/x 5m --prefix shop
rate on disable|takes no --rate|disable /srv/x --rate 5
EOF
# Both forms of a value, and -f for --file.
ctl enable /srv/x 5m --prefix=/eq --rate=7
check "--name=VALUE: prefix and rate" "$( [ "$(seen /srv/x 5)" = /eq ] && [ "$(seen /srv/x 3)" = 7 ]; echo $?)"
check "-f names the file" "$( [ "$("$tool" -f "$file" list)" = "$(ctl list)" ] && [ -n "$(ctl list)" ]; echo $?)"
ctl disable /srv/x
long=/$(head -c 135 /dev/zero | tr '\0' p)
ctl enable /srv/x 5m --prefix "$long" 2>"$dir/err"
check "prefix of 136 bytes refused" "$( [ $? = 1 ] && grep -q 'at most 135' "$dir/err"; echo $?)"
ctl enable /srv/x 5m --prefix "${long:0:135}"
check "prefix of 135 bytes taken" "$( [ $? = 0 ] && [ "$(seen /srv/x 5)" = "${long:0:135}" ]; echo $?)"
ctl disable /srv/x

# Paths that are not control files are refused and left alone.
printf 'not a control file\n' >"$dir/text"
head -c 41024 /dev/zero >"$dir/zeros"
ln -s "$file" "$dir/link"
mkdir "$dir/adir"
for bad in text zeros link adir; do
    before=$(ls -l "$dir/$bad" 2>/dev/null; [ -f "$dir/$bad" ] && md5sum <"$dir/$bad")
    for cmd in "enable /srv/x 5m" "disable /srv/x" "clear" "list"; do
        # shellcheck disable=SC2086
        "$tool" --file "$dir/$bad" $cmd >/dev/null 2>"$dir/err"
        rc=$?
        check "$bad: $cmd refused" "$( [ "$rc" = 2 ] && grep -q 'not a control file\|symbolic link\|not a regular' "$dir/err"; echo $?)"
    done
    after=$(ls -l "$dir/$bad" 2>/dev/null; [ -f "$dir/$bad" ] && md5sum <"$dir/$bad")
    check "$bad: unchanged" "$( [ "$before" = "$after" ]; echo $?)"
done
if [ "$(id -u)" = 0 ]; then
    cp "$file" "$dir/foreign"
    chown 65534:65534 "$dir/foreign"
    "$tool" --file "$dir/foreign" enable /srv/x 5m 2>"$dir/err"
    check "foreign owner refused" "$( [ $? = 2 ] && grep -q 'neither root nor you' "$dir/err"; echo $?)"
fi

# A full file: 256 entries, the next one is refused with its own status.
full=$dir/full
for i in $(seq 1 256); do
    "$tool" --file "$full" enable "/srv/f$i" 5m || { echo "FAIL: filling entry $i"; fail=$((fail + 1)); break; }
done
"$tool" --file "$full" enable /srv/f257 5m 2>"$dir/err"
check "full: exit 3" "$( [ $? = 3 ] && grep -q 'full' "$dir/err"; echo $?)"
check "full: reader sees the last" "$( [ "$("$probe" "$full" "$(now)" /srv/f256 | awk '{print $2}')" = match ]; echo $?)"

# Concurrent invocations, starting without a file: none may lose an entry,
# and a reader watching the path never finds a partial file.
conc=$dir/conc
(
    # Watches until the writers are done; the deadline only stops a watcher
    # whose test died.
    end=$(( $(date +%s) + 600 ))
    while [ ! -e "$dir/conc.done" ] && [ "$(date +%s)" -lt "$end" ]; do
        if [ -e "$conc" ]; then
            s=$(stat -c %s "$conc" 2>/dev/null || echo gone)
            [ "$s" = 41024 ] || [ "$s" = gone ] || echo "bad size $s" >>"$dir/conc.watch"
        fi
    done
) &
watcher=$!
pids=()
for i in $(seq 1 40); do
    "$tool" --file "$conc" enable "/srv/c$i" 10m --rate $(( (i % 100) + 1 )) 2>>"$dir/conc.err" &
    pids+=($!)
done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
touch "$dir/conc.done"
wait "$watcher"
check "concurrent: all exited 0" "$( [ "$bad" = 0 ]; echo $?)"
check "concurrent: 40 entries listed" "$( [ "$("$tool" --file "$conc" list | wc -l)" = 40 ]; echo $?)"
check "concurrent: 40 document roots kept" "$( [ "$("$tool" --file "$conc" list | grep -c '"docroot":"/srv/c[0-9]*"')" = 40 ]; echo $?)"
docroots=()
for i in $(seq 1 40); do docroots+=("/srv/c$i"); done
check "concurrent: reader finds all 40" "$( [ "$("$probe" "$conc" "$(now)" "${docroots[@]}" | grep -c ' match ')" = 40 ]; echo $?)"
check "concurrent: never a partial file" "$( [ ! -s "$dir/conc.watch" ]; echo $?)"
# Mixed enables and disables at once.
pids=()
for i in $(seq 1 20); do
    "$tool" --file "$conc" disable "/srv/c$i" &
    pids+=($!)
    "$tool" --file "$conc" enable "/srv/d$i" 10m &
    pids+=($!)
done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
check "mixed: all exited 0" "$( [ "$bad" = 0 ]; echo $?)"
check "mixed: 40 entries" "$( [ "$("$tool" --file "$conc" list | wc -l)" = 40 ]; echo $?)"
check "mixed: disabled gone, enabled there" "$( [ "$("$probe" "$conc" "$(now)" /srv/c1 /srv/c20 /srv/c21 /srv/d1 /srv/d20 | grep -c ' match ')" = 3 ]; echo $?)"

# A reader watching one slot while the tool rewrites it in place, again and
# again (disable frees slot 0, enable fills it with another prefix and rate),
# only ever sees an entry as the tool wrote it whole. The tool pauses between
# an entry's rate and its prefix, so a change made outside the odd sequence
# window would be seen half done. The reader watches in slices of half a
# second until the last rewrite is done, however long a loaded machine takes
# for the hundred of them.
live=$dir/live
"$tool" --file "$live" enable /srv/live 1h --prefix /p1 --rate 1
"$tool" --file "$live" enable /srv/keep 1h # keeps slot 0 within entry_count
(
    while :; do
        last=0
        [ -e "$dir/live.done" ] && last=1
        "$probe" --watch "$live" /srv/live 500
        [ "$last" = 1 ] && break
    done
) >"$dir/watch" &
watch_pid=$!
for i in $(seq 1 100); do
    r=$(( (i % 100) + 1 ))
    OMBRIX_CONTROL_SLOW_WRITE=3000 "$tool" --file "$live" disable /srv/live &&
        OMBRIX_CONTROL_SLOW_WRITE=3000 "$tool" --file "$live" enable /srv/live 1h --prefix "/p$r" --rate "$r" || break
done
touch "$dir/live.done"
check "rewrites: two entries left" "$( [ "$("$tool" --file "$live" list | wc -l)" = 2 ]; echo $?)"
wait "$watch_pid"
watched=$(awk '$1 == "checked" { c += $2; t += $4; n++ } $1 != "checked" { odd++ }
               END { printf "checked %d torn %d in %d slices%s", c, t, n, odd ? ", " odd " odd lines" : "" }' "$dir/watch")
check "in-place rewrites never torn ($watched)" "$(awk '$1 == "checked" { c += $2; t += $4; next } { odd++ }
    END { exit !(c > 0 && t == 0 && !odd) }' "$dir/watch"; echo $?)"

# One entry per document root: workers use the first entry of a root, so a
# second enable replaces it (prefix, rate and time) instead of adding one
# that would be listed and never used.
one=$dir/one
mkdir -p "$dir/site"
"$tool" --file "$one" enable "$dir/site" 10m --prefix /a --rate 50 2>"$dir/err"
check "existing docroot: no warning" "$( [ ! -s "$dir/err" ]; echo $?)"
"$tool" --file "$one" enable "$dir/site" 20m --prefix /b
"$tool" --file "$one" list >"$dir/list"
check "second enable: one entry" "$( [ "$(wc -l <"$dir/list")" = 1 ]; echo $?)"
check "second enable: its prefix and rate" "$("$probe" "$one" "$(now)" "$dir/site" | grep -q " match 100 [0-9]* /b\$"; echo $?)"
"$tool" --file "$one" enable "$dir/site" 5m
check "whole site after a prefix: one entry, no prefix" "$( [ "$("$tool" --file "$one" list | wc -l)" = 1 ] && "$probe" "$one" "$(now)" "$dir/site" | grep -q " match 100 [0-9]* \$"; echo $?)"
# A file an older tool left with two entries for one root (slot 1 copied
# from slot 0 with another prefix): list shows the one workers use as
# active, the other as shadowed; the next enable leaves one entry.
php -r '
    $f = $argv[1]; $b = file_get_contents($f);
    $e = substr($b, 64, 160);
    $e2 = substr_replace($e, str_pad("/second", 136, "\0"), 24, 136);
    $b = substr_replace($b, $e2, 64 + 160, 160);
    $b = substr_replace($b, pack("V", 2), 12, 4);
    file_put_contents($f, $b);' "$one"
"$tool" --file "$one" list >"$dir/list"
php -r '
    $r = array_map(fn($l) => json_decode($l, true), file($argv[1]));
    exit(count($r) === 2 && $r[0]["active"] === true && $r[1]["active"] === false
         && $r[1]["shadowed_by"] === 0 && $r[1]["seconds_left"] > 0 ? 0 : 1);' "$dir/list"
check "older duplicate: listed as shadowed, not active" $?
"$tool" --file "$one" enable "$dir/site" 5m --prefix /c
check "older duplicate: gone after the next enable" "$( [ "$("$tool" --file "$one" list | wc -l)" = 1 ] && [ "$("$probe" "$one" "$(now)" "$dir/site" | awk '{print $5}')" = /c ]; echo $?)"

# The document root is listed where the tool knows it; a root that is not a
# directory here gets a warning (the entry is still made).
check "list names the document root" "$("$tool" --file "$one" list | php -r 'exit(json_decode(fgets(STDIN), true)["docroot"] === $argv[1] ? 0 : 1);' "$dir/site"; echo $?)"
"$tool" --file "$one" enable "$dir/no-such-root" 5m 2>"$dir/err"
check "missing docroot: warned, exit 0" "$( [ $? = 0 ] && grep -q 'warning: .*no-such-root is not a directory' "$dir/err"; echo $?)"
odd=$(printf '%s/odd dir\t%%41\001\377' "$dir")
"$tool" --file "$one" enable "$odd" 5m 2>/dev/null
"$tool" --file "$one" list >"$dir/list"
php -r '
    $r = array_map(fn($l) => json_decode($l, true), file($argv[1]));
    $roots = array_column($r, "docroot");
    exit(count($r) === 3 && in_array($argv[2] . "/no-such-root", $roots, true)
         && in_array($argv[2] . "/odd dir\t%41\x01\u{FFFD}", $roots, true) ? 0 : 1);' "$dir/list" "$dir"
check "list: every root named, odd bytes kept or escaped" $?
"$tool" --file "$one" disable "$dir/no-such-root"
check "disable: its root no longer kept" "$( ! grep -q 'no-such-root' "$one.docroots"; echo $?)"
# A side file nobody should trust names nothing: a line whose hash is not
# its root's, a file others may write.
cp "$one.docroots" "$dir/roots.saved"
printf '%016x /forged\n' 0 >>"$one.docroots"
sed -i "s|^\([0-9a-f]*\) $dir/site\$|\1 /forged|" "$one.docroots"
check "side file: forged names ignored" "$( ! "$tool" --file "$one" list | grep -q forged; echo $?)"
cp "$dir/roots.saved" "$one.docroots"
chmod 0666 "$one.docroots"
check "side file: writable by others, ignored" "$( ! "$tool" --file "$one" list | grep -q '"docroot"'; echo $?)"
# Replaced by rename: a symbolic link planted there is replaced, never followed.
echo victim >"$dir/victim"
rm -f "$one.docroots"
ln -s "$dir/victim" "$one.docroots"
"$tool" --file "$one" enable "$dir/site" 5m
check "side file: planted link not followed" "$( [ "$(cat "$dir/victim")" = victim ] && [ -f "$one.docroots" ] && [ ! -L "$one.docroots" ] && [ "$(stat -c %a "$one.docroots")" = 600 ]; echo $?)"
"$tool" --file "$one" clear
check "clear: control file, lock and document roots removed" "$( [ -z "$(find "$dir" -maxdepth 1 -name 'one*')" ]; echo $?)"

# Prefixes that are not UTF-8 are refused (list prints JSON, which holds
# only UTF-8); the file stays as it was. Well-formed UTF-8 is taken.
"$tool" --file "$one" enable "$dir/site" 5m
sum=$(md5sum <"$one")
for bytes in '\377' '\300\257' '\355\240\200' '\342\202' '\364\220\200\200' '\200' '\370\210\200\200\200'; do
    # shellcheck disable=SC2059
    bad=$(printf "/p$bytes/q")
    "$tool" --file "$one" enable "$dir/site" 5m --prefix "$bad" 2>"$dir/err"
    rc=$?
    check "prefix /p$bytes/q refused" "$( [ $rc = 1 ] && grep -q 'not valid UTF-8' "$dir/err" && [ "$(md5sum <"$one")" = "$sum" ]; echo $?)"
done
for good in /café /日本/ "/$(printf '\360\237\215\225')"; do
    "$tool" --file "$one" enable "$dir/site" 5m --prefix "$good"
    check "prefix $good taken" "$( [ $? = 0 ] && "$tool" --file "$one" list | php -r 'exit(json_decode(fgets(STDIN), true)["url_prefix"] === $argv[1] ? 0 : 1);' "$good"; echo $?)"
done
# Whatever another writer left in an entry, list prints JSON.
php -r '$f = $argv[1]; $b = file_get_contents($f);
        file_put_contents($f, substr_replace($b, "/\xff\xfe\"\\\x01\xc3", 64 + 24, 7));' "$one"
"$tool" --file "$one" list >"$dir/list"
check "foreign bytes in a prefix: list stays JSON" "$(php -r '$r = json_decode(file_get_contents($argv[1]), true, 8, JSON_THROW_ON_ERROR);
    exit($r["url_prefix"] === "/\u{FFFD}\u{FFFD}\"\\\x01\u{FFFD}" ? 0 : 1);' "$dir/list" 2>/dev/null; echo $?)"
"$tool" --file "$one" clear

# The lock file sits in a directory everybody may write to (/dev/shm by
# default). Another user's FIFO, file or link there, or a lock held on it,
# must not stop an operator for good: a clear message naming the lock file,
# exit 4, after a few seconds at most, and the control file untouched.
# Timings are kept to what load cannot break: the tool waits 5 s for a held
# lock by its own clock, so a run that waited takes 5 s at least, and one
# that did not wait, less (whatever else slows it); "gave up by itself" is
# its own exit status before a generous timeout, and "not much longer"
# leaves 15 s to spare.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    shm=$(mktemp -d /tmp/ombrix-control-shm-XXXXXX)
    trap 'rm -rf "$dir" "$shm"' EXIT
    chmod 1777 "$shm"
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    "$tool" --file "$shm/ctl" enable "$dir/site" 10m
    sum=$(md5sum <"$shm/ctl")
    while IFS='|' read -r what plant want; do
        rm -f "$shm/ctl.lock"
        as_nobody sh -c "$plant"
        start=$(ms)
        timeout 60 "$tool" --file "$shm/ctl" disable "$dir/site" 2>"$dir/err"
        rc=$?
        took=$(( $(ms) - start ))
        check "lock: $what: exit 4 ($rc)" "$( [ $rc = 4 ]; echo $?)"
        check "lock: $what: names the lock file and why" "$(grep -q "lock file $shm/ctl.lock is $want" "$dir/err"; echo $?)"
        check "lock: $what: not waited for ($took ms)" "$( [ "$took" -lt 5000 ]; echo $?)"
        check "lock: $what: control file unchanged" "$( [ "$(md5sum <"$shm/ctl")" = "$sum" ]; echo $?)"
    done <<PLANTS
FIFO|mkfifo $shm/ctl.lock|a FIFO of uid 65534
regular file of another user|touch $shm/ctl.lock|a file of uid 65534
symbolic link|ln -s $dir/victim $shm/ctl.lock|a symbolic link of uid 65534
PLANTS
    rm -f "$shm/ctl.lock"
    # An older tool made the lock file 0644, so another user could open it
    # and hold a lock on it: the operator waits a few seconds, no more, and
    # is told who holds it. From then on nobody else can open it.
    "$tool" --file "$shm/ctl" enable "$dir/site" 10m
    chmod 0644 "$shm/ctl.lock"
    setpriv --reuid=65534 --regid=65534 --clear-groups php -n -r '$f = fopen($argv[1], "r"); flock($f, LOCK_EX); touch($argv[2]); sleep(600);' \
        "$shm/ctl.lock" "$shm/held" &
    holder=$!
    for _ in $(seq 1200); do [ -e "$shm/held" ] && break; sleep 0.05; done
    check "held lock: the holder has it" "$( [ -e "$shm/held" ]; echo $?)"
    start=$(ms)
    timeout 60 "$tool" --file "$shm/ctl" disable "$dir/site" 2>"$dir/err"
    rc=$?
    took=$(( $(ms) - start ))
    check "held lock: gave up by itself, exit 4 ($rc)" "$( [ $rc = 4 ]; echo $?)"
    check "held lock: waited its 5 s first ($took ms)" "$( [ "$took" -ge 5000 ]; echo $?)"
    # 15 s to spare for a loaded machine; a wait of its own much longer
    # than 5 s still shows.
    check "held lock: and not much longer ($took ms)" "$( [ "$took" -lt 20000 ]; echo $?)"
    check "held lock: holder named ($(cat "$dir/err"))" "$(grep -q "lock file $shm/ctl.lock is held by pid [0-9]* (.*), uid 65534 (nobody)" "$dir/err"; echo $?)"
    check "held lock: control file unchanged" "$( [ "$("$probe" "$shm/ctl" "$(now)" "$dir/site" | awk '{print $2}')" = match ]; echo $?)"
    check "held lock: closed to others" "$( [ "$(stat -c %a "$shm/ctl.lock")" = 600 ]; echo $?)"
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    "$tool" --file "$shm/ctl" disable "$dir/site"
    check "lock released: disable works" "$( [ $? = 0 ] && [ "$("$probe" "$shm/ctl" "$(now)" "$dir/site" | awk '{print $2}')" = none ]; echo $?)"
    # A lock file of ours that others could write (a loose umask) is
    # closed to them and used.
    chmod 0666 "$shm/ctl.lock"
    "$tool" --file "$shm/ctl" enable "$dir/site" 1m
    check "own lock file writable by others: tightened, used" "$( [ $? = 0 ] && [ "$(stat -c %a "$shm/ctl.lock")" = 600 ]; echo $?)"
    as_nobody sh -c "exec 3<'$shm/ctl.lock'" 2>/dev/null
    check "lock file: another user cannot open it" "$( [ $? != 0 ]; echo $?)"
fi

# Clear removes the file; the reader then maps nothing.
ctl clear
check "clear: exit 0" $?
check "clear: file gone" "$( [ ! -e "$file" ]; echo $?)"
check "clear: lock file and document roots gone" "$( [ ! -e "$file.lock" ] && [ ! -e "$file.docroots" ]; echo $?)"
"$probe" "$file" "$(now)" /srv/blog >/dev/null
check "clear: reader maps nothing" "$( [ $? = 2 ]; echo $?)"
ctl clear
check "clear without file: exit 0" $?

# Each change says on stdout, in one line, what it did: what was enabled,
# for how long, for which requests, until when (UTC).
msg=$dir/msg
mctl() { "$tool" --file "$msg" "$@"; }
utc() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }
# arguments | the line before its end time | after it
while IFS='|' read -r args want after; do
    # shellcheck disable=SC2086
    out=$(mctl $args 2>/dev/null)
    until=$("$probe" "$msg" "$(now)" "$(awk '{print $2}' <<<"$args")" | awk '{print $4}')
    check "enable message: $args -> '$out'" "$( [ "$out" = "$want, until $(utc "$until")$after" ]; echo $?)"
done <<'EOF2'
enable /srv/m1 10m|enabled profiling of /srv/m1 for 10m: every request
enable /srv/m2 90 --rate 20|enabled profiling of /srv/m2 for 90s: 20% of the requests
enable /srv/m3 2h --prefix /checkout|enabled profiling of /srv/m3 for 2h: every request whose URI starts with /checkout
enable /srv/m4 1d --prefix /cart --rate 5|enabled profiling of /srv/m4 for 1d: 5% of the requests whose URI starts with /cart
enable /srv/m1 120|enabled profiling of /srv/m1 for 2m: every request| (its previous entry replaced)
EOF2
out=$(mctl disable /srv/m1)
check "disable message: '$out'" "$( [ "$out" = "disabled profiling of /srv/m1: 1 entry removed" ]; echo $?)"
out=$(mctl disable /srv/m3 --prefix /checkout)
check "disable prefix message: '$out'" "$( [ "$out" = "disabled profiling of /srv/m3 for URIs starting with /checkout: 1 entry removed" ]; echo $?)"
out=$(mctl clear)
check "clear message: '$out'" "$( [ "$out" = "removed $msg: profiling on demand stopped everywhere" ]; echo $?)"
out=$(mctl clear)
check "clear without file message: '$out'" "$( [ "$out" = "no control file at $msg: nothing was enabled" ]; echo $?)"
out=$(mctl enable /srv/bad 5x 2>/dev/null)
check "failed enable: nothing on stdout" "$( [ -z "$out" ]; echo $?)"

# A document root given with trailing slashes is the one without them
# (workers drop them from DOCUMENT_ROOT too): the entry is made under that
# key, the tool says so, and enable, disable, hash and list agree. The root
# "/" stays "/".
sl=$dir/slash
mkdir -p "$dir/site-a"
"$tool" --file "$sl" enable "$dir/site-a/" 5m >"$dir/out" 2>"$dir/err"
check "slash: exit 0" $?
check "slash: says how it took the root" "$(grep -qF "note: $dir/site-a/ taken as $dir/site-a (" "$dir/err"; echo $?)"
check "slash: message names the root without it" "$(grep -qF "enabled profiling of $dir/site-a for 5m" "$dir/out"; echo $?)"
check "slash: the worker's key is the root without it" "$( [ "$("$probe" "$sl" "$(now)" "$dir/site-a" | awk '{print $2}')" = match ]; echo $?)"
check "slash: listed without it" "$("$tool" --file "$sl" list | grep -qF "\"docroot\":\"$dir/site-a\""; echo $?)"
# hash: table of spellings -> the key they share
for spelled in "$dir/site-a" "$dir/site-a/" "$dir/site-a//"; do
    check "slash: hash $spelled" "$( [ "$("$tool" hash "$spelled" 2>/dev/null)" = "$("$tool" --file "$sl" list | php -r 'echo json_decode(fgets(STDIN), true)["docroot_hash"];')" ]; echo $?)"
done
"$tool" --file "$sl" enable "$dir/site-a" 5m --rate 50 >/dev/null 2>"$dir/err"
check "slash: no note without a slash" "$( ! grep -q 'note:' "$dir/err"; echo $?)"
check "slash: both spellings are one entry" "$( [ "$("$tool" --file "$sl" list | wc -l)" = 1 ]; echo $?)"
"$tool" --file "$sl" disable "$dir/site-a///" >/dev/null 2>&1
check "slash: disable with slashes removes it" "$( [ "$("$probe" "$sl" "$(now)" "$dir/site-a" | awk '{print $2}')" = none ]; echo $?)"
# An entry an older tool keyed by the root with its slash (rewritten here
# in slot 0) no longer matches any worker; disable with that spelling
# removes it.
"$tool" --file "$sl" enable "$dir/site-b" 5m >/dev/null 2>&1
php -r '$f = fopen($argv[1], "r+"); fseek($f, 64); fwrite($f, strrev(hex2bin(hash("fnv1a64", $argv[2])))); fclose($f);' "$sl" "$dir/site-b/"
check "slash: old entry keyed with the slash" "$( [ "$("$probe" "$sl" "$(now)" "$dir/site-b/" | awk '{print $2}')" = match ]; echo $?)"
out=$("$tool" --file "$sl" disable "$dir/site-b/" 2>/dev/null)
check "slash: disable removes the old entry: '$out'" "$( [ "$out" = "disabled profiling of $dir/site-b: 1 entry removed" ] && [ "$("$probe" "$sl" "$(now)" "$dir/site-b/" | awk '{print $2}')" = none ]; echo $?)"
check "slash: the root / stays /" "$( [ "$("$tool" hash // 2>/dev/null)" = "$("$tool" hash /)" ] && [ "$("$tool" hash /)" != "$(printf '%016x' 0xcbf29ce484222325)" ]; echo $?)"

echo "control tool: $pass passed, $fail failed"
[ "$fail" = 0 ]
