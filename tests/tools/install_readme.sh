#!/usr/bin/env bash
# The production install of README.md ("Install on a Debian or Ubuntu
# server"), run as written in a fresh Debian 12 root (scripts/bookworm-root.sh:
# a throwaway copy in private namespaces, so nothing touches this machine's
# /etc, services or ports), then checked:
#   - a request through nginx gives a trace line in /var/log/ombrix/trace.jsonl,
#     which keeps the owner, group and mode the section gives it;
#   - logrotate -f with the installed file rotates it, and a later request
#     lands in the new file;
#   - the shipper, started as its systemd unit says (ExecStart, User, Group,
#     EnvironmentFile), ships both lines into ClickHouse as the writer;
#   - the reader can read them and can neither write nor change a table; the
#     writer can neither change a table nor reach another database;
#   - Prometheus scrapes the shipper (up == 1);
#   - a warning given while a request runs is in nginx's error log, one given
#     when php-fpm starts in php-fpm's log.
#
# How the section is read: its ```sh blocks are run in order, each with
# `bash -e` as root in a copy of the sources; a fenced block whose first
# line is a comment naming an absolute path is that file's content, written
# where it stands (a file block elsewhere in README.md is written where the
# section names its path in `backquotes`); a block whose first line is
# `# with systemd` stands for the unit being started, which this test does
# itself (there is no systemd in the root). The packages the section's
# apt-get lines name are put into the cached root beforehand, so the
# apt-get lines run offline, as they must: the run has no network.
#
#   tests/tools/install_readme.sh    (as root; about a minute once the root
#                                     is cached, two the first time)
# OMBRIX_INSTALL_SOURCES=DIR installs from DIR (an unpacked release, say)
# instead of a copy of this checkout; its README.md is the one followed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/tests/tools/$(basename "$0")
heading='## Install on a Debian or Ubuntu server'

# The section as a script of steps (run_block, write_file, with_systemd).
steps() {
  awk -v heading="$heading" '
    function flush_file(path, body) { printf "write_file %s <<'"'"'OMBRIX_README_EOF'"'"'\n%sOMBRIX_README_EOF\n", path, body }
    function is_file(line,   m) {
      if (match(line, /^(#|;) \/[^ ]+/)) { m = substr(line, RSTART, RLENGTH); sub(/^(#|;) /, "", m); return m }
      return ""
    }
    # First pass: the file blocks outside the section.
    FNR == NR {
      if ($0 ~ /^## /) in_sec = ($0 == heading)
      if (!infence && $0 ~ /^```/) { infence = 1; first = 1; path = ""; body = ""; next }
      if (infence && $0 ~ /^```$/) { infence = 0; if (path != "" && !in_sec) outside[path] = body; next }
      if (infence) {
        if (first) { path = is_file($0); first = 0 }
        body = body $0 "\n"
      }
      next
    }
    $0 ~ /^## / { sec = ($0 == heading); next }
    !sec { next }
    !infence && /^```/ { infence = 1; lang = substr($0, 4); first = 1; kind = ""; body = ""; path = ""; next }
    infence && /^```$/ {
      infence = 0
      if (kind == "file") flush_file(path, body)
      else if (kind == "systemd") print "with_systemd"
      else if (lang == "sh") { n++; printf "run_block %d <<'"'"'OMBRIX_README_EOF'"'"'\n%sOMBRIX_README_EOF\n", n, body }
      next
    }
    infence {
      if (first) {
        first = 0
        path = is_file($0)
        if (path != "") kind = "file"
        else if ($0 == "# with systemd") kind = "systemd"
      }
      body = body $0 "\n"
      next
    }
    {
      line = $0
      while (match(line, /`\/[^`]+`/)) {
        p = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
        if ((p in outside) && !(p in written)) { written[p] = 1; flush_file(p, outside[p]) }
      }
    }
  ' "$readme" "$readme"
}

# The packages of the section's apt-get lines.
section_packages() {
  steps | awk '/^run_block/ { inb = 1; next } /^OMBRIX_README_EOF$/ { inb = 0 } inb && /apt-get install/ {
    for (i = 1; i <= NF; i++) if (f) { if ($i !~ /^-/) print $i } else if ($i == "install") f = 1
    f = 0 }'
}

# What the server had before the section starts: nginx serving PHP through
# php-fpm; curl and logrotate as on any server; systemd for systemd-analyze.
base_packages="php8.2-fpm php8.2-cli nginx-light curl logrotate systemd init-system-helpers procps"

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "install_readme: skipped (needs root)"; exit 0; }
  src=${OMBRIX_INSTALL_SOURCES:-}
  if [ -z "$src" ]; then
    src=$(mktemp -d /tmp/ombrix-install-readme-XXXXXX)
    trap 'rm -rf "$src"' EXIT
    bash "$root/tests/support/copy-sources.sh" "$src"
  fi
  readme=$src/README.md
  grep -qxF "$heading" "$readme" || { echo "FAIL: no section \"$heading\" in $readme"; exit 1; }
  pkgs=$(section_packages | tr '\n' ' ')
  [ -n "$pkgs" ] || { echo "FAIL: the section installs no package"; exit 1; }
  started=$SECONDS
  # shellcheck disable=SC2086
  tar -C "$src" -cf - . |
    bash "$root/scripts/bookworm-root.sh" run $base_packages $pkgs -- \
      bash "$self" --inside
  echo "install_readme: ok ($((SECONDS - started)) s)"
  exit 0
fi

# ---- inside the root ----
srcdir=/usr/local/src/ombrix
log=/root/install-readme.log
fail() {
  echo "FAIL: $*"
  if [ -f "$log" ]; then echo "--- the last lines of the run:"; tail -n 30 "$log"; fi
  exit 1
}
mkdir -p "$srcdir"
tar -C "$srcdir" -xf -
exec < /dev/null
readme=$srcdir/README.md

# The server as it was: a site whose PHP answers with its query string.
cat > /etc/nginx/sites-available/default <<'EOF'
server {
    listen 80 default_server;
    listen [::]:80 default_server;
    root /var/www/html;
    index index.php;
    location / { try_files $uri /index.php?$query_string; }
    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/php8.2-fpm.sock;
    }
}
EOF
rm -f /var/www/html/index.nginx-debian.html
printf '<?php echo "ok ", $_SERVER["QUERY_STRING"] ?? "", "\\n";\n' > /var/www/html/index.php
stop_all() {
  local s
  for s in prometheus clickhouse-server nginx php8.2-fpm; do
    if [ -x "/etc/init.d/$s" ]; then service "$s" stop > /dev/null 2>&1 || true; fi
  done
  [ -z "${ship_pid:-}" ] || kill "$ship_pid" 2> /dev/null || true
}
trap stop_all EXIT
# shellcheck disable=SC2129 # one start per line, each logged as it runs
service php8.2-fpm start >> "$log" 2>&1
service nginx start >> "$log" 2>&1
# ClickHouse and Prometheus run as their packages leave them (the root's
# packages were installed with their services held back).
service clickhouse-server start >> "$log" 2>&1
service prometheus start >> "$log" 2>&1
[ "$(curl -s http://localhost/?before)" = "ok before" ] || fail "the web server does not serve PHP before the install"

run_block() {  # n, the commands on stdin
  local body
  body=$(cat)
  echo "==> block $1" >> "$log"
  (cd "$srcdir" && bash -ex -c "$body") >> "$log" 2>&1 ||
    fail "block $1 of the section fails:"$'\n'"$body"
}
write_file() {  # path, the content on stdin
  echo "==> file $1" >> "$log"
  mkdir -p "$(dirname "$1")"
  cat > "$1"
}
# The unit as systemd would start it: verified, then its ExecStart with its
# user, group and environment file.
unit=/usr/local/lib/systemd/system/ombrix-ship.service
with_systemd() {
  [ -f "$unit" ] || fail "the install put no unit at $unit"
  local out
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
  local user group envfile exec_start
  user=$(sed -n 's/^User=//p' "$unit")
  group=$(sed -n 's/^Group=//p' "$unit")
  envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ -n "$user" ] && [ -n "$group" ] && [ -f "$envfile" ] && [ -n "$exec_start" ] ||
    fail "the unit lacks User, Group, EnvironmentFile or ExecStart"
  echo "==> the unit: $exec_start as $user:$group with $envfile" >> "$log"
  # $NAME in ExecStart is split into words, as systemd does.
  env -i PATH=/usr/local/bin:/usr/bin:/bin bash -c '
    user=$1 group=$2
    set -a; . "$3"; set +a
    eval "set -- $4"
    exec setpriv --reuid="$user" --regid="$group" --init-groups -- "$@"
  ' unit "$user" "$group" "$envfile" "$exec_start" > /var/log/ombrix-ship.journal 2>&1 &
  ship_pid=$!
}

steps > /root/steps.sh
grep -q '^with_systemd$' /root/steps.sh || fail "the section does not start the shipper's unit"
# shellcheck disable=SC1091
source /root/steps.sh

tag=check-$$-$RANDOM
# wait_for SECONDS CMD...: until CMD succeeds.
wait_for() {
  local n=$(($1 * 4))
  shift
  while ! "$@" > /dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.25
  done
}
trace=/var/log/ombrix/trace.jsonl
# Owner, group and mode of what the section made.
while read -r path want; do
  got=$(stat -c '%U:%G:%a' "$path" 2>&1) || fail "the section did not make $path"
  [ "$got" = "$want" ] || fail "$path is $got, not $want"
done <<'EOF'
/var/log/ombrix www-data:ombrix-ship:750
/etc/ombrix root:ombrix-ship:750
/etc/ombrix/clickhouse.password root:ombrix-ship:640
/var/spool/ombrix-ship ombrix-ship:ombrix-ship:700
/root/ombrix-writer.password root:root:600
/root/ombrix-reader.password root:root:600
EOF

# 1. A request through nginx, a line in the trace file.
[ "$(curl -s "http://localhost/?$tag-1")" = "ok $tag-1" ] || fail "the request is not answered"
wait_for 10 grep -q "$tag-1" "$trace" || fail "no trace line for the request in $trace"
[ "$(stat -c '%U:%G %a' "$trace")" = "www-data:ombrix-ship 640" ] || fail "$trace is $(stat -c '%U:%G %a' "$trace")"

# 2. Rotation with the installed file; a later request in the new file.
logrotate -f /etc/logrotate.d/ombrix || fail "logrotate -f /etc/logrotate.d/ombrix"
grep -q "$tag-1" "$trace.1" || fail "the rotated file $trace.1 lacks the line"
[ "$(stat -c '%U:%G %a' "$trace")" = "www-data:ombrix-ship 640" ] ||
  fail "after rotation $trace is $(stat -c '%U:%G %a' "$trace")"
in_new_file() {
  curl -s -o /dev/null "http://localhost/?$tag-2"
  sleep 0.5
  grep -q "$tag-2" "$trace"
}
wait_for 15 in_new_file || fail "no request lands in the new trace file after rotation"

# 3. The shipper put both into ClickHouse as the writer; the reader reads.
reader=(clickhouse-client --user ombrix_reader --password "$(head -n 1 /root/ombrix-reader.password)")
writer=(clickhouse-client --user ombrix_writer --password "$(head -n 1 /root/ombrix-writer.password)")
shipped() {
  [ "$("${reader[@]}" --query "SELECT countIf(uri LIKE '%$tag-1%') > 0 AND countIf(uri LIKE '%$tag-2%') > 0 FROM ombrix.requests FINAL")" = 1 ]
}
if ! wait_for 40 shipped; then
  tail -n 20 /var/log/ombrix-ship.journal
  fail "the shipper did not ship both requests"
fi
kill -0 "$ship_pid" 2> /dev/null || fail "the shipper stopped"
[ "$(stat -c '%U' /var/spool/ombrix-ship/state)" = ombrix-ship ] || fail "the shipper keeps its place elsewhere"
# What each user may not do, with the code ClickHouse refuses it with
# (164 readonly, 392 DDL prohibited, 291 access to the database denied),
# so that a wrong password (193) or a typo (62) does not pass for a refusal.
clickhouse-client --query "CREATE TABLE default.other (x UInt8) ENGINE = Memory"
while IFS='|' read -r who code sql; do
  if [ "$who" = reader ]; then cmd=("${reader[@]}"); else cmd=("${writer[@]}"); fi
  if out=$("${cmd[@]}" --query "$sql" 2>&1); then fail "the $who may: $sql"; fi
  grep -q "Code: $code\." <<< "$out" || fail "the $who's $sql: expected code $code, got: $out"
done <<'EOF'
reader|164|INSERT INTO ombrix.requests (server) VALUES ('x')
reader|164|DROP TABLE ombrix.requests
reader|291|SELECT count() FROM default.other
writer|392|DROP TABLE ombrix.requests
writer|392|ALTER TABLE ombrix.requests DELETE WHERE 1
writer|291|SELECT count() FROM default.other
writer|291|INSERT INTO default.other VALUES (1)
EOF
out=$(OMBRIX_CLICKHOUSE_USER=ombrix_reader ombrix-report --clickhouse http://127.0.0.1:8123/ \
  --password-file /root/ombrix-reader.password --since 1h 2>&1) || fail "ombrix-report as the reader: $out"
grep -q 'localhost' <<< "$out" || fail "ombrix-report as the reader does not show the requests: $out"

# 4. Prometheus scrapes the shipper.
scraped() {
  curl -s 'http://127.0.0.1:9090/api/v1/query?query=up%7Bjob%3D%22ombrix-ship%22%7D' | grep -q '"value":\[[0-9.]*,"1"\]'
}
wait_for 60 scraped || fail "Prometheus does not scrape the shipper: $(curl -s 'http://127.0.0.1:9090/api/v1/targets')"

# 5. A warning during a request: in nginx's error log. The trace file is
# replaced by a group-writable one, which the extension refuses.
install -o www-data -g ombrix-ship -m 0660 /dev/null "$trace.new"
mv -f "$trace.new" "$trace"
warned() {
  curl -s -o /dev/null "http://localhost/?$tag-3"
  grep -q "Ombrix: cannot use the trace file $trace" /var/log/nginx/error.log
}
wait_for 15 warned || fail "no warning in /var/log/nginx/error.log: $(tail -n 5 /var/log/nginx/error.log; tail -n 5 /var/log/php8.2-fpm.log)"
# One at start-up (a health file that cannot be made): in php-fpm's log.
sed -i 's|^ombrix.health_path = .*|ombrix.health_path = /nonexistent/health|' /etc/php/8.2/mods-available/ombrix.ini
service php8.2-fpm reload >> "$log" 2>&1
wait_for 10 grep -q 'Ombrix: cannot use the health file /nonexistent/health' /var/log/php8.2-fpm.log ||
  fail "no start-up warning in /var/log/php8.2-fpm.log: $(tail -n 5 /var/log/php8.2-fpm.log)"
echo "install_readme: every step of the section ran; trace, rotation, shipping, users, scrape and warnings checked"
