#!/usr/bin/env bash
# End to end: the health file against a command-line run as the pool's user
# that came first, with Debian's php-fpm started by its own init script
# (and, as systemd runs it, in the foreground with standard error taken
# away). In a private mount namespace whose /etc/php/<ver>/fpm, /run/php,
# /var/log and /tmp are directories of this test, so nothing of the
# machine's own php-fpm is read or touched.
#   (a) With the default path the command-line run makes a file of its own
#       and the master keeps crash protection.
#   (b) A health file that is really refused (a shared fixed path the
#       command-line run made first) is shown so on the information page,
#       and the warning, with the start-up warning of a wrong setting, is in
#       php-fpm's own error log at start-up.
#   (c) The same with php-fpm in the foreground, as systemd runs it.
#   (d) A pool's php_admin_value not taken as written: the page shows the
#       value used and no warning; the worker tells the error log.
# shellcheck disable=SC2016,SC2317  # PHP code in single quotes; functions called through check
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
ver=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
init=/etc/init.d/php$ver-fpm
daemon=/usr/sbin/php-fpm$ver

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ] || [ ! -x "$init" ] || [ ! -x "$daemon" ] || ! id www-data > /dev/null 2>&1; then
    echo "SKIP: needs root, $init, $daemon and the user www-data"
    exit 0
  fi
  if ! unshare -m --propagation private true 2> /dev/null; then
    echo "SKIP: no private mount namespace here"
    exit 0
  fi
  work=$(mktemp -d /tmp/ombrix-e2e-health-XXXXXX)
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  unshare -m --propagation private bash "$0" --inside "$work"
  exit $?
fi

work=$2
fpm_pid=
cleanup() {
  # Only the master this test started, by its process id.
  if [ -n "$fpm_pid" ] && kill -0 "$fpm_pid" 2> /dev/null; then
    kill -QUIT "$fpm_pid" 2> /dev/null || true
    for _ in $(seq 1 50); do kill -0 "$fpm_pid" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$fpm_pid" 2> /dev/null || true
  fi
}
trap cleanup EXIT
mkdir -p "$work"/{etc/conf.d,etc/pool.d,run,log/www,tmp}
chmod 1777 "$work/tmp"
chmod 755 "$work/log" "$work/log/www"
cp "/etc/php/$ver/fpm/php.ini" "$work/etc/php.ini"
# The build may be below /tmp, which the private /tmp hides.
cp "$so" "$work/log/ombrix.so"
so=/var/log/ombrix.so
cat > "$work/etc/php-fpm.conf" <<CONF
[global]
pid = /run/php/php$ver-fpm.pid
error_log = /var/log/php$ver-fpm.log
include = /etc/php/$ver/fpm/pool.d/*.conf
CONF
cat > "$work/etc/pool.d/www.conf" <<CONF
[www]
user = www-data
group = www-data
listen = /run/php/ombrix-e2e.sock
listen.mode = 0666
pm = static
pm.max_children = 2
CONF
cat > "$work/log/www/info.php" <<'PHP'
<?php
ob_start();
(new ReflectionExtension('ombrix'))->info();
$page = ob_get_clean();
foreach (['Health File', 'Health File State', 'Crash Recovery', 'Mode', 'Manual Sample Rate'] as $row) {
    // The HTML form: php-fpm's page is no command-line one.
    preg_match('#<td class="e">' . preg_quote($row, '#') . ' </td><td class="v">(.*?) </td>#', $page, $m);
    echo "$row => ", isset($m[1]) ? html_entity_decode($m[1]) : '(no row)', "\n";
}
// What the worker has: a mapped health file always carries its creation time.
echo "Crashes counted => ", ombrix_health_status()['last_reset'] > 0 ? 'yes' : 'no', "\n";
PHP
mount --bind "$work/etc" "/etc/php/$ver/fpm"
mount --bind "$work/run" /run/php
mount --bind "$work/log" /var/log
mount --bind "$work/tmp" /tmp

# The extension's settings for php-fpm: the health file where the case says.
settings() {
  {
    echo "extension=$so"
    echo "ombrix.output_path=/tmp/ombrix-e2e-trace.jsonl"
    echo "ombrix.shm_path=/run/php/ombrix-ring"
    echo "ombrix.control_path=/run/php/ombrix-control"
    printf '%s\n' "$@"
  } > "/etc/php/$ver/fpm/conf.d/20-ombrix.ini"
}
# The command-line run as www-data that comes first, with the same health
# setting.
cli_first() {
  runuser -u www-data -- php -n -d "extension=$so" -d ombrix.trace_cli=1 \
    -d ombrix.output_path=/tmp/cli-trace.jsonl "$@" -r 'echo ombrix_health_status()["last_reset"] > 0 ? "cli: health file in use\n" : "cli: no health file\n";'
}
wait_socket() {
  for _ in $(seq 1 100); do [ -S /run/php/ombrix-e2e.sock ] && return 0; sleep 0.1; done
  return 1
}
stop_fpm() {
  cleanup
  fpm_pid=
  rm -f /run/php/ombrix-e2e.sock
}
# One FastCGI request to the pool; prints the body.
page() {
  php -n -r '
    $s = stream_socket_client("unix:///run/php/ombrix-e2e.sock", $errno, $err, 5) or exit(1);
    $rec = fn($type, $body) => pack("CCnnCx", 1, $type, 1, strlen($body), 0) . $body;
    $pair = fn($k, $v) => chr(strlen($k)) . (strlen($v) < 128 ? chr(strlen($v)) : pack("N", strlen($v) | 0x80000000)) . $k . $v;
    $params = "";
    foreach (["SCRIPT_FILENAME" => "/var/log/www/info.php", "REQUEST_METHOD" => "GET",
              "REQUEST_URI" => "/info.php", "SERVER_PROTOCOL" => "HTTP/1.1"] as $k => $v) {
        $params .= $pair($k, $v);
    }
    fwrite($s, $rec(1, pack("nCx5", 1, 0)) . $rec(4, $params) . $rec(4, "") . $rec(5, ""));
    $out = "";
    while (($h = fread($s, 8)) !== false && strlen($h) === 8) {
        $r = unpack("Cv/Ctype/nid/nlen/Cpad", $h);
        $body = $r["len"] + $r["pad"] > 0 ? stream_get_contents($s, $r["len"] + $r["pad"]) : "";
        if ($r["type"] === 6) { $out .= substr($body, 0, $r["len"]); }
        if ($r["type"] === 3) { break; }
    }
    $parts = preg_split("/\r?\n\r?\n/", $out, 2);
    echo $parts[1] ?? $out;'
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
has() { grep -qF -- "$2" <<<"$1"; }
not_has() { ! grep -qF -- "$2" <<<"$1"; }
log_has() { grep -qF -- "$1" "/var/log/php$ver-fpm.log"; }

echo "== (a) the default health path, a command-line run as www-data first"
settings
cli_first
"$init" start > /dev/null
fpm_pid=$(cat "/run/php/php$ver-fpm.pid")
check "php-fpm started by $init" wait_socket
out=$(page)
echo "$out"
check "the worker counts crashes" has "$out" "Crashes counted => yes"
check "the master's health file is in use" has "$out" "Health File State => in use"
check "crash recovery is on" has "$out" "Crash Recovery => 0 crashes, OK"
check "the master's file is root's own" test "$(stat -c %u /tmp/ombrix_health-0 2> /dev/null)" = 0
check "the command-line run kept a file of its own" test "$(stat -c %u /tmp/ombrix_health-33 2> /dev/null)" = 33
stop_fpm

echo "== (a') a file another user put at the master's own per-user path is replaced"
rm -f /tmp/ombrix_health-0
runuser -u www-data -- sh -c 'umask 077; printf forged > /tmp/ombrix_health-0'
"$init" start > /dev/null
fpm_pid=$(cat "/run/php/php$ver-fpm.pid")
check "php-fpm started again" wait_socket
out=$(page)
echo "$out"
check "the worker counts crashes" has "$out" "Crashes counted => yes"
check "the replaced file is in use" has "$out" "Health File State => in use"
check "the replaced file is root's" test "$(stat -c %u /tmp/ombrix_health-0)" = 0
stop_fpm

echo "== (b) a shared fixed path made first by the command-line run"
: > "/var/log/php$ver-fpm.log"
settings "ombrix.health_path=/tmp/ombrix_health" "ombrix.mode=smrt"
cli_first -d ombrix.health_path=/tmp/ombrix_health
"$init" start > /dev/null
fpm_pid=$(cat "/run/php/php$ver-fpm.pid")
check "php-fpm started by $init" wait_socket
out=$(page)
echo "$out"
check "the page says the health file is refused and why" has "$out" "Health File State => refused: owned by uid 33"
check "the page does not say OK" has "$out" "Crash Recovery => OFF: no health file, crashes are not counted"
check "the page shows the mode used" has "$out" "Mode => smart (set: smrt)"
echo "-- php-fpm's error log:"
cat "/var/log/php$ver-fpm.log"
check "the refusal is in php-fpm's error log" log_has "Ombrix: cannot use the health file /tmp/ombrix_health: owned by uid 33"
check "the setting's warning is in php-fpm's error log" \
  log_has "Ombrix: ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart"
check "each once" test "$(grep -c 'Ombrix: ' "/var/log/php$ver-fpm.log")" = 2
stop_fpm

echo "== (c) the same, in the foreground as systemd runs it (standard error a pipe)"
: > "/var/log/php$ver-fpm.log"
"$daemon" --nodaemonize --fpm-config "/etc/php/$ver/fpm/php-fpm.conf" 2>&1 | cat > /var/log/stderr.txt &
check "php-fpm started in the foreground" wait_socket
fpm_pid=$(cat "/run/php/php$ver-fpm.pid")
page > /dev/null
check "the refusal is in php-fpm's error log" log_has "Ombrix: cannot use the health file /tmp/ombrix_health: owned by uid 33"
check "the setting's warning is in php-fpm's error log" log_has "Ombrix: ombrix.mode=smrt"
stop_fpm
wait

echo "== (d) a pool's php_admin_value that is not taken as written"
: > "/var/log/php$ver-fpm.log"
settings
cp "/etc/php/$ver/fpm/pool.d/www.conf" /var/log/www.conf.orig
printf 'php_admin_value[ombrix.manual_sample_rate] = 250\ncatch_workers_output = yes\n' >> "/etc/php/$ver/fpm/pool.d/www.conf"
"$init" start > /dev/null
fpm_pid=$(cat "/run/php/php$ver-fpm.pid")
check "php-fpm started by $init" wait_socket
out=$(page)
echo "$out"
check "the page shows the value used and the text" has "$out" "Manual Sample Rate => 100% (set: 250)"
check "the page carries no warning" not_has "$out" "is not a percentage"
stop_fpm
echo "-- php-fpm's error log:"
cat "/var/log/php$ver-fpm.log"
check "a worker told the error log (catch_workers_output)" \
  log_has "Ombrix: ombrix.manual_sample_rate=250 is not a percentage from 0 to 100: using 100"
cp /var/log/www.conf.orig "/etc/php/$ver/fpm/pool.d/www.conf"

if [ "$fail" = 0 ]; then
  echo "health_refused_fpm: all checks passed"
fi
exit "$fail"
