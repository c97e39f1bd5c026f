#!/usr/bin/env bash
# End to end: the shared ring under each way php-fpm is started and stopped,
# with the ring in a directory only root may write, so that the workers
# (user nobody) could never create it again themselves:
#   daemonize  daemonize = yes in the configuration; stopped with SIGQUIT
#   init       as Debian's init script: start-stop-daemon --start ... --
#              --daemonize --fpm-config; stopped with --retry=QUIT/...
#   systemd    as Debian's systemd unit: --nodaemonize --fpm-config;
#              stopped with SIGTERM
#   foreground -F; stopped with SIGQUIT
# For each: once php-fpm is up (before any request) the ring is there; the
# collector gets the record of every request from the first one on, and the
# ring is still the file the master made; after php-fpm stopped it is gone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../support/webstack.sh
source "$root/tests/support/webstack.sh"
if [ "$(id -u)" != 0 ]; then
  echo "fpm_ring_start: skipped, needs root (workers run as nobody)"
  exit 0
fi
collect=$(webstack_collector fpm_ring_start)
so=${OMBRIX_SO:-$root/modules/ombrix.so}
fpm=${PHP_FPM:-}
if [ -z "$fpm" ]; then
  ver=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
  fpm=/usr/sbin/php-fpm$ver
fi
[ -x "$fpm" ] || { echo "fpm_ring_start: $fpm not found (set PHP_FPM)" >&2; exit 1; }
nobody_group=$(id -gn nobody)

work=$(mktemp -d /tmp/ombrix-e2e-fpmstart-XXXXXX)
chmod 0755 "$work"  # the workers (nobody) read the application
cp -r "$root/tests/e2e/fixtures/app" "$work/app"
echo static > "$work/app/static.txt"
master=""
nginx_pid=""
cleanup() {
  [ -z "$master" ] || kill -KILL "$master" 2> /dev/null || true
  [ -z "$nginx_pid" ] || kill -TERM "$nginx_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL ($mode): $*"; fails=$((fails + 1)); }

port=$(php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);')
url=http://127.0.0.1:$port
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  fastcgi_temp_path $work/fastcgi_temp;
  proxy_temp_path $work/proxy_temp;
  uwsgi_temp_path $work/uwsgi_temp;
  scgi_temp_path $work/scgi_temp;
  server {
    listen 127.0.0.1:$port;
    root $work/app;
    location = /static.txt { }
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root/index.php;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' > "$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 1200); do curl -sf -o /dev/null "$url/static.txt" && break; sleep 0.05; done

# Waits until process $1 is gone (it may not be our child), at most 60 s.
wait_gone() {
  for _ in $(seq 1 1200); do kill -0 "$1" 2> /dev/null || return 0; sleep 0.05; done
  return 1
}

for mode in daemonize init systemd foreground; do
  shm=$work/shm-$mode  # root's alone: 0755
  mkdir -m 0755 "$shm"
  ring=$shm/ring
  cat > "$work/fpm.conf" <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm-$mode.log
daemonize = $([ "$mode" = daemonize ] && echo yes || echo no)

[app]
user = nobody
group = $nobody_group
listen = $work/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 3
clear_env = yes
CONF
  settings=(-d "extension=$so" -d "ombrix.output_mode=shm" -d "ombrix.shm_path=$ring"
    -d "ombrix.shm_size=1048768" -d "ombrix.health_path=$work/health" -d display_errors=0)
  rm -f "$work/fpm.pid" "$work/fpm.sock"
  master=""
  case $mode in
    daemonize)
      # The launcher returns once the master it forked is ready.
      "$fpm" -y "$work/fpm.conf" "${settings[@]}" > "$work/fpm-$mode.out" 2>&1
      ;;
    init)
      start-stop-daemon --start --quiet --pidfile "$work/fpm.pid" --exec "$fpm" -- \
        --daemonize --fpm-config "$work/fpm.conf" "${settings[@]}" > "$work/fpm-$mode.out" 2>&1
      ;;
    systemd)
      "$fpm" --nodaemonize --fpm-config "$work/fpm.conf" "${settings[@]}" > "$work/fpm-$mode.out" 2>&1 &
      master=$!
      ;;
    foreground)
      "$fpm" -F -y "$work/fpm.conf" "${settings[@]}" > "$work/fpm-$mode.out" 2>&1 &
      master=$!
      ;;
  esac
  for _ in $(seq 1 1200); do [ -S "$work/fpm.sock" ] && [ -s "$work/fpm.pid" ] && break; sleep 0.05; done
  [ -s "$work/fpm.pid" ] || { fail "php-fpm did not start: $(cat "$work/fpm-$mode.out" "$work/fpm-$mode.log")"; continue; }
  master=$(cat "$work/fpm.pid")

  if [ -f "$ring" ]; then
    ino=$(stat -c %i "$ring")
  else
    ino=none
    fail "no ring once php-fpm is up"
  fi
  # Each response's body is its request id.
  rm -rf "$work/bodies" && mkdir "$work/bodies"
  for i in $(seq 1 8); do curl -s -o "$work/bodies/$i" "$url/item?id=$i"; done
  seq 9 24 | xargs -P 4 -I{} curl -s -o "$work/bodies/{}" "$url/item?id={}"
  for f in "$work"/bodies/*; do cat "$f"; echo; done > "$work/ids"
  # A worker publishes after its response is sent: wait (a minute at most)
  # until the ring has taken the 24 records, however slow the machine.
  for _ in $(seq 1 1200); do
    [ "$("$collect" --stats-only "$ring" 2> /dev/null | sed -n 's/.*"records":\([0-9]*\).*/\1/p')" -ge 24 ] 2> /dev/null && break
    sleep 0.05
  done
  if "$collect" --stats "$ring" > "$work/ring.jsonl" 2> "$work/stats"; then
    php -r '
      [$_, $idfile, $ringfile, $statsfile] = $argv;
      $want = array_filter(array_map("trim", file($idfile)));
      $got = array_map(fn($l) => json_decode($l, true)["id"] ?? "?", file($ringfile));
      sort($want); sort($got);
      $stats = json_decode(file_get_contents($statsfile), true);
      if (count($want) !== 24 || $want !== $got) {
          echo "requests ", count($want), ", records ", count($got), ": ",
               implode(" ", array_diff($want, $got)), " missing\n";
          exit(1);
      }
      if (($stats["drops"] ?? -1) !== 0) { echo "drops: ", json_encode($stats), "\n"; exit(1); }' \
      "$work/ids" "$work/ring.jsonl" "$work/stats" > "$work/check" || fail "$(cat "$work/check")"
  else
    fail "collector: $(cat "$work/stats")"
  fi
  now=$(stat -c %i "$ring" 2> /dev/null || echo none)
  [ "$now" = "$ino" ] || fail "the ring at the path changed while php-fpm ran ($ino -> $now)"

  case $mode in
    init) start-stop-daemon --stop --quiet --retry=QUIT/10/TERM/5/KILL/5 --pidfile "$work/fpm.pid" \
            --name "$(basename "$fpm")" || fail "start-stop-daemon --stop" ;;
    systemd) kill -TERM "$master" ;;
    *) kill -QUIT "$master" ;;
  esac
  wait_gone "$master" || fail "php-fpm did not stop"
  if [ "$mode" = systemd ] || [ "$mode" = foreground ]; then wait "$master" 2> /dev/null || true; fi
  master=""
  [ ! -e "$ring" ] || fail "the ring is left after php-fpm stopped"
  left=$(find "$shm" -mindepth 1 | wc -l)
  [ "$left" = 0 ] || fail "files left in the ring directory: $(ls "$shm")"
done

[ "$fails" = 0 ] || exit 1
echo "fpm_ring_start: ok"
