#!/usr/bin/env bash
# ombrix-report from the command line: files plain and compressed, standard
# input, live input, filters, bad input and the exit status.
#   OMBRIX_REPORT=out/core/ombrix-report bash tests/report/cli_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/wait.sh
source "$here/../support/wait.sh"
report=$(realpath "${OMBRIX_REPORT:?path of ombrix-report}")
sample=$here/fixtures/sample.jsonl
work=$(mktemp -d /tmp/ombrix-report-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# run NAME EXPECTED_STATUS ARGS...: output in $work/out, errors in $work/err.
run() {
  local name=$1 want=$2 rc=0
  shift 2
  "$report" "$@" > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" = "$want" ] || fail "$name: exit status $rc, expected $want; $(head -c 300 "$work/err")"
}
field() { jq -r "$1" "$work/out"; }
expect() { [ "$2" = "$3" ] || fail "$1: got '${2:0:200}', expected '$3'"; }

run "plain file" 0 --json "$sample"
expect "requests" "$(field .summary.requests)" 6
expect "endpoints" "$(field .endpoints.total)" 4
expect "first endpoint" "$(field '.endpoints.rows[0].method + " " + .endpoints.rows[0].path')" "POST /cart"
cp "$work/out" "$work/plain.json"

gzip -c "$sample" > "$work/sample.jsonl.gz"
run "gzip file" 0 --json "$work/sample.jsonl.gz"
cmp -s "$work/out" "$work/plain.json" || fail "gzip file: report differs from the plain file's"

run "rotated set" 0 --json "$sample" "$work/sample.jsonl.gz"
expect "rotated set requests" "$(field .summary.requests)" 12

"$report" --json < "$sample" > "$work/out" 2> "$work/err" || fail "standard input: exit status $?"
cmp -s "$work/out" "$work/plain.json" || fail "standard input: report differs from the file's"
[ -s "$work/err" ] && fail "standard input from a file: a message on standard error: $(head -c 200 "$work/err")"
"$report" --json - < "$work/sample.jsonl.gz" > "$work/out" || fail "compressed standard input"
expect "compressed standard input" "$(field .summary.requests)" 6

# Filters: the window is wall-clock ts (08:53:21 .. 08:53:26 UTC).
while IFS='|' read -r name args want; do
  # shellcheck disable=SC2086
  run "$name" 0 --json $args "$sample"
  expect "$name" "$(field .summary.requests)" "$want"
done <<'CASES'
host|--host BLOG.example|1
uri prefix|--uri /product|2
level|--level full|2
since epoch|--since 1766480005|2
since date|--since 2025-12-23T08:53:25Z|2
until date|--until 2025-12-23T08:53:23|2
window|--since 1766480002 --until 1766480004|2
ages|--since 3650d|6
CASES

# --host without a port is that host on any port; with one, that port only.
# When the filters leave nothing, the hosts there are are named.
sed 's/"host":"shop.example"/"host":"shop.example:8080"/' "$sample" > "$work/ports.jsonl"
while IFS='|' read -r name host want hosts; do
  run "$name" 0 --json --host "$host" "$work/ports.jsonl"
  expect "$name" "$(field .summary.requests)" "$want"
  if [ -n "$hosts" ]; then
    grep -qF "no request passes the filters; the input's hosts, most requests first: $hosts" "$work/err" ||
      fail "$name: no list of hosts: '$(cat "$work/err")'"
  else
    [ -s "$work/err" ] && fail "$name: a message although requests are left: $(cat "$work/err")"
  fi
done <<'CASES'
host without port, on a port|shop.EXAMPLE|5|
host with its port|shop.example:8080|5|
host on another port|shop.example:80|0|shop.example:8080 (5), blog.example (1)
host unknown|shop.test|0|shop.example:8080 (5), blog.example (1)
host without port, none in the lines|blog.example|1|
CASES
run "hosts named in the table output too" 0 --host shop.test "$work/ports.jsonl"
grep -qF 'shop.example:8080 (5), blog.example (1)' "$work/err" || fail "table output: no list of hosts: $(cat "$work/err")"

run "limit" 0 --json --limit 1 --sort n1 "$sample"
expect "limit rows" "$(field '.endpoints.rows | length')" 1
expect "sort by N+1 share" "$(field '.endpoints.rows[0].path')" "/product?id=*"

# Colour only on a terminal, or when asked for.
run "table to a file" 0 "$sample"
grep -q $'\033' "$work/out" && fail "table to a file: escape codes in it"
run "table with --color" 0 --color "$sample"
grep -q $'\033\\[1m' "$work/out" || fail "table with --color: no bold titles"

# Bad lines are counted, never fatal; a torn last line is one of them.
{ cat "$sample"; echo 'not json'; echo '{"ts":1,"host":"a","method":"GET","uri":"/","status":"x","duration_ms":1,"level":"full"}'
  head -c 120 "$sample"; } > "$work/damaged.jsonl"
run "damaged text" 0 "$work/damaged.jsonl"
grep -q '^skipped 3 malformed lines' "$work/out" || fail "damaged: no count in the table output: $(tail -2 "$work/out")"
run "damaged json" 0 --json "$work/damaged.jsonl"
expect "damaged requests" "$(field .summary.requests)" 6
expect "damaged count" "$(field .input.malformed)" 3
grep -q 'skipped 3 malformed lines' "$work/err" || fail "damaged json: no note on standard error"

# A line too long to be a trace line (the extension writes at most about
# 3 MiB) is one malformed line, skipped without being held: between good
# lines, and as a gzip bomb of zeros under a memory limit.
{ head -n 3 "$sample"; head -c 20000000 /dev/zero; echo; tail -n 3 "$sample"; } > "$work/long.jsonl"
run "long line" 0 --json "$work/long.jsonl"
expect "long line: requests around it" "$(field .summary.requests)" 6
expect "long line: counted" "$(field '[.input.malformed, .input.too_long] | join(" ")')" "1 1"
grep -q 'longer than 8 MiB' "$work/err" || fail "long line: no note: $(cat "$work/err")"
rm -f "$work/long.jsonl"
head -c 400000000 /dev/zero | gzip -1 > "$work/bomb.gz"
# The memory limit works only on a build without the address sanitizer
# (which reserves terabytes of address space): tried on the sample first.
limited() { (ulimit -v "$1" && shift && exec "$report" "$@"); }
if limited 100000 --json "$sample" > /dev/null 2>&1; then
  rc=0
  limited 100000 --json "$work/bomb.gz" > "$work/out" 2> "$work/err" || rc=$?
  expect "gzip bomb under 100 MB: exit status" "$rc" 0
  expect "gzip bomb under 100 MB: one line too long" "$(field .input.too_long 2> /dev/null)" 1
  # Memory that runs out all the same (a line just under the cap, a limit
  # too low for its parser) ends with a message and exit 2, not an abort
  # or a line silently dropped.
  { printf '{"uri":"'; head -c 7800000 /dev/zero | tr '\0' a; printf '"}\n'; } > "$work/big.jsonl"
  if limited 45000 --json "$sample" > /dev/null 2>&1; then
    rc=0
    limited 45000 --json "$work/big.jsonl" > "$work/out" 2> "$work/err" || rc=$?
    expect "out of memory: exit status" "$rc" 2
    grep -q '^ombrix-report: out of memory$' "$work/err" || fail "out of memory: message '$(head -c 300 "$work/err")'"
  fi
  rm -f "$work/big.jsonl"
else
  echo "(memory limit cases skipped: $report does not run under ulimit -v)"
fi
rm -f "$work/bomb.gz"

# A compressed file cut short: what was read counts, with a warning.
size=$(stat -c %s "$work/sample.jsonl.gz")
head -c $((size * 2 / 3)) "$work/sample.jsonl.gz" > "$work/cut.jsonl.gz"
run "cut gzip" 0 --json "$work/cut.jsonl.gz"
grep -q 'cut.jsonl.gz' "$work/err" || fail "cut gzip: no warning"
[ "$(field .summary.requests)" -ge 1 ] || fail "cut gzip: nothing read"

: > "$work/empty.jsonl"
run "empty file" 0 "$work/empty.jsonl"
grep -q '^no requests' "$work/out" || fail "empty file: $(cat "$work/out")"
run "empty json" 0 --json "$work/empty.jsonl"
expect "empty json requests" "$(field .summary.requests)" 0
"$report" < /dev/null > "$work/out" || fail "empty standard input: exit status $?"

run "missing file" 2 "$work/none.jsonl"
grep -q "none.jsonl: No such file or directory" "$work/err" || fail "missing file message: $(cat "$work/err")"
[ -s "$work/out" ] && fail "missing file: a report was printed"
run "directory" 2 "$work"
grep -q "is a directory" "$work/err" || fail "directory message: $(cat "$work/err")"
if [ "$(id -u)" != 0 ]; then
  cp "$sample" "$work/locked.jsonl" && chmod 000 "$work/locked.jsonl"
  run "unreadable file" 2 "$work/locked.jsonl"
  grep -q "Permission denied" "$work/err" || fail "unreadable message: $(cat "$work/err")"
fi

while IFS='|' read -r name args; do
  # shellcheck disable=SC2086
  run "$name" 1 $args "$sample"
  [ -s "$work/err" ] || fail "$name: no message"
done <<'CASES'
unknown level|--level loud
bad time|--since yesterday
bad sort|--sort speed
bad limit|--limit many
narrow width|--width 60
unknown option|--colours
empty window|--since 1766480005 --until 1766480001
CASES

run "html" 0 --html "$work/report.html" "$sample"
grep -q '<svg' "$work/report.html" || fail "html: no chart"
[ -s "$work/out" ] && fail "html: wrote to standard output"
expect "html: what was written" "$(cat "$work/err")" "ombrix-report: wrote $work/report.html (6 requests)"
head -n 1 "$sample" > "$work/one.jsonl"
run "html of one request" 0 --html "$work/report.html" "$work/one.jsonl"
expect "html of one request: what was written" "$(cat "$work/err")" "ombrix-report: wrote $work/report.html (1 request)"
grep -q '>1 requests, ' "$work/report.html" || fail "html of one request: the page it wrote before was not replaced"
run "html unwritable" 3 --html "$work/none/report.html" "$sample"

# Which existing files the page may replace: only an empty file or a page
# ombrix-report wrote; any other with --force; never one of the inputs. A
# refusal (exit 4) reads nothing and leaves the file as it was.
mkdir "$work/dest"
while IFS='|' read -r name setup args want says; do
  rm -rf "$work/dest" && mkdir "$work/dest" && cp "$sample" "$work/dest/trace.jsonl"
  (cd "$work/dest" && eval "$setup")
  before=$(cd "$work/dest" && sha256sum -- * | sort)
  rc=0
  # shellcheck disable=SC2086
  (cd "$work/dest" && eval "\"\$report\" $args") > "$work/out" 2> "$work/err" < /dev/null || rc=$?
  expect "$name: exit status" "$rc" "$want"
  after=$(cd "$work/dest" && sha256sum -- * | sort)
  if [ "$want" = 4 ]; then
    expect "$name: files untouched" "$after" "$before"
    grep -qF -- "$says" "$work/err" || fail "$name: message '$(cat "$work/err")', expected '$says'"
  else
    [ "$after" != "$before" ] || fail "$name: nothing written"
    grep -q '</html>' "$work/dest/${says:-out.html}" || fail "$name: no page in ${says:-out.html}"
    expect "$name: the trace file" "$(sha256sum < "$work/dest/trace.jsonl")" "$(sha256sum < "$sample")"
  fi
  leftover=$(find "$work/dest" -name '.*' -type f | head -3)
  [ -z "$leftover" ] || fail "$name: temporary files left: $leftover"
done <<'CASES'
the output name forgotten|:|--html trace.jsonl|4|trace.jsonl exists and is not a page ombrix-report wrote: not replaced (--force replaces it)
the output name forgotten: the way out|:|--html trace.jsonl|4|to report on it: ombrix-report --html OUT.html trace.jsonl
another file in the way|echo notes > out.html|--html out.html trace.jsonl|4|out.html exists and is not a page ombrix-report wrote
another page in the way|printf '<!DOCTYPE html><html><head><title>Trace report</title></head></html>\n' > out.html|--html out.html trace.jsonl|4|not replaced (--force replaces it)
a page of ombrix-report|head -n 1 trace.jsonl > one.jsonl && "$report" --html out.html one.jsonl 2> /dev/null|--html out.html trace.jsonl|0|out.html
an empty file|: > out.html|--html out.html trace.jsonl|0|out.html
a file replaced with --force|echo notes > out.html|--force --html out.html trace.jsonl|0|out.html
--force before the name|echo notes > out.html|--html out.html --force trace.jsonl|0|out.html
the input named as output|:|--html trace.jsonl trace.jsonl|4|trace.jsonl is one of the inputs
the input named as output with --force|:|--force --html trace.jsonl trace.jsonl|4|not even with --force
one input of several|cp trace.jsonl b.jsonl|--force --html b.jsonl trace.jsonl b.jsonl|4|b.jsonl is one of the inputs
the input through a link|ln -s trace.jsonl link.jsonl|--force --html link.jsonl trace.jsonl|4|link.jsonl is one of the inputs
the input through a hard link|ln trace.jsonl hard.jsonl|--force --html hard.jsonl trace.jsonl|4|hard.jsonl is one of the inputs
the input on standard input|:|--force --html trace.jsonl < trace.jsonl|4|trace.jsonl is one of the inputs
the input on standard input by name|:|--force --html trace.jsonl - < trace.jsonl|4|trace.jsonl is one of the inputs
CASES
if [ "$(id -u)" != 0 ]; then
  echo secret > "$work/dest/locked.html" && chmod 200 "$work/dest/locked.html"
  run "html over an unreadable file" 4 --html "$work/dest/locked.html" "$sample"
  grep -q 'cannot be read to tell whether it is a page' "$work/err" || fail "unreadable: message '$(cat "$work/err")'"
fi

# Standard input a terminal: the report says what it waits for; a pipe or
# a file on standard input, no word (above). The terminal is script's pty
# (none where /dev/pts is missing, as in a bare root).
have_pty=0
command -v script > /dev/null && script -qec true /dev/null > /dev/null 2>&1 < /dev/null && have_pty=1
# What is typed is there before the report starts: the terminal keeps it
# (two lines, then Ctrl-D on a line of its own, an end of input), and
# script's own input stays open until the report has ended, so that
# script never sees an end of its input to pass on or to stop at.
if [ "$have_pty" = 1 ]; then
  for args in "--json" "--json -" "--live --interval 60 --json"; do
    rm -f "$work/tty.err" "$work/typed"
    mkfifo "$work/typed"
    exec {typed}<> "$work/typed"
    { head -n 2 "$sample"; printf '\004'; } >&"$typed"
    rc=0
    timeout 60 script -qec "'$report' $args > '$work/out' 2> '$work/tty.err'" /dev/null < "$work/typed" > /dev/null {typed}>&- ||
      rc=$?
    exec {typed}>&-
    [ "$rc" = 0 ] || fail "terminal on standard input ($args): exit status $rc"
    grep -q '^ombrix-report: reading trace lines from standard input (Ctrl-D to end' "$work/tty.err" ||
      fail "terminal on standard input ($args): message '$(cat "$work/tty.err")'"
    expect "terminal on standard input ($args): lines read" "$(jq -s '.[-1].summary.requests' "$work/out")" 2
  done
  script -qec "'$report' --json '$sample' > '$work/out' 2> '$work/tty.err'" /dev/null < /dev/null > /dev/null ||
    fail "terminal on standard input, a file named: exit status"
  [ -s "$work/tty.err" ] && fail "terminal on standard input, a file named: message '$(cat "$work/tty.err")'"
fi

# Where the page goes: standard output, pipes and devices are written as
# they are; a regular file is replaced whole, keeping its mode, through a
# temporary file nobody can plant beforehand.
for dest in - /dev/stdout; do
  (cd "$work" && "$report" --html "$dest" "$sample") 2> "$work/err" | cat > "$work/out" || fail "html to $dest through a pipe: exit status"
  grep -q '</html>' "$work/out" || fail "html to $dest through a pipe: no page ($(head -c 200 "$work/err"))"
done
mkfifo "$work/fifo"
timeout 20 cat "$work/fifo" > "$work/from-fifo" & reader=$!
run "html to a FIFO" 0 --html "$work/fifo" "$sample"
wait "$reader" || fail "html to a FIFO: the reader waited in vain"
grep -q '</html>' "$work/from-fifo" || fail "html to a FIFO: the reader got no page"
[ -p "$work/fifo" ] || fail "html to a FIFO: the FIFO was replaced"
echo old > "$work/kept.html" && chmod 640 "$work/kept.html"
run "html over a file" 0 --force --html "$work/kept.html" "$sample"
grep -q '</html>' "$work/kept.html" || fail "html over a file: not replaced"
expect "html over a file: mode" "$(stat -c %a "$work/kept.html")" 640
ln -s kept.html "$work/own-link.html"
ino=$(stat -c %i "$work/kept.html")
run "html through one's own link" 0 --html "$work/own-link.html" "$work/one.jsonl"
[ -L "$work/own-link.html" ] || fail "html through one's own link: the link was replaced"
grep -q '>1 requests, ' "$work/kept.html" || fail "html through one's own link: the file it names not written"
expect "html through one's own link: mode" "$(stat -c %a "$work/kept.html")" 640
# Replaced by a new file, as a regular file is: never a half page in place.
[ "$(stat -c %i "$work/kept.html")" != "$ino" ] || fail "html through one's own link: written in place"
leftover=$(find "$work" -name '.*.html.*' | head -3)
[ -z "$leftover" ] || fail "html: temporary files left: $leftover"
if [ "$(id -u)" = 0 ]; then
  # Private device nodes: /dev/full refuses the page (exit 3, ENOSPC), and
  # neither node is replaced by a regular file.
  mknod "$work/full" c 1 7 && mknod "$work/null" c 1 3
  run "html to a full device" 3 --html "$work/full" "$sample"
  grep -q 'No space left on device' "$work/err" || fail "html to a full device: message '$(cat "$work/err")'"
  run "html to a null device" 0 --html "$work/null" "$sample"
  [ -c "$work/full" ] && [ -c "$work/null" ] || fail "html to a device: the node was replaced"
  # Another user's links in a directory everybody may write: one planted
  # where a temporary file used to go, one in place of the page.
  if command -v setpriv > /dev/null; then
    chmod 711 "$work" && mkdir -m 777 "$work/shared"
    printf 'root only\n' > "$work/secret" && chmod 600 "$work/secret"
    nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    nobody ln -s "$work/secret" "$work/shared/report.html.tmp"
    run "html beside another user's link" 0 --html "$work/shared/report.html" "$sample"
    grep -q '</html>' "$work/shared/report.html" || fail "html beside another user's link: no page"
    nobody ln -s "$work/secret" "$work/shared/planted.html"
    run "html onto another user's link" 3 --html "$work/shared/planted.html" "$sample"
    expect "html and another user's links: root's file" "$(cat "$work/secret")" "root only"
    expect "html and another user's links: its mode" "$(stat -c %a "$work/secret")" 600
  fi
fi

# Live: the report comes every interval and once more at the end. The
# first three lines are in the pipe before the report starts, the last
# three go in once the first interval's report is out; the end of input
# then brings the last report.
reports() { jq -s length "$work/out" 2> /dev/null; }
has_report() { [ "$(reports)" -ge 1 ] 2> /dev/null; }
rm -f "$work/live"
mkfifo "$work/live"
exec {live}<> "$work/live"
head -n 3 "$sample" >&"$live"
timeout 120 "$report" --live --interval 1 --json < "$work/live" > "$work/out" 2> "$work/err" {live}>&- & pid=$!
wait_until 60 has_report || fail "live: no report after the first interval"
tail -n 3 "$sample" >&"$live"
exec {live}>&-
rc=0
wait "$pid" || rc=$?
expect "live: exit status" "$rc" 0
docs=$(reports)
[ "$docs" -ge 2 ] || fail "live: $docs reports, expected one per interval and a last one"
expect "live first report" "$(jq -s '.[0].summary.requests' "$work/out")" 3
expect "live last report" "$(jq -s '.[-1].summary.requests' "$work/out")" 6
run "live with a file" 1 --live "$sample"

# Progress goes to standard error only when that is a terminal.
awk -v n=40000 '{ l[NR] = $0 } END { for (i = 0; i < n; i++) print l[i % NR + 1] }' "$sample" > "$work/big.jsonl"
run "big file, stderr not a terminal" 0 --json "$work/big.jsonl"
[ -s "$work/err" ] && fail "progress written when standard error is not a terminal: $(head -c 200 "$work/err")"
expect "big file requests" "$(field .summary.requests)" 40000
# (Whether a progress line shows depends on the time the read takes; the
# output must be the same either way.)
if [ "$have_pty" = 1 ]; then
  script -qec "'$report' --json '$work/big.jsonl' > '$work/out'" "$work/tty.log" > /dev/null || fail "progress run"
  expect "big file through a terminal" "$(field .summary.requests)" 40000
fi

if [ "$fails" != 0 ]; then
  echo "$fails failure(s)"
  exit 1
fi
echo "ombrix-report command line: all cases passed"
