#!/usr/bin/env bash
# nginx in front of php-fpm, both on loopback and in a private directory,
# for end-to-end tests, the demo and the benchmarks. Source this file, then:
#   webstack_start DIR DOCROOT WORKERS [php -d settings...]   -> sets WEBSTACK_URL
#   webstack_stop DIR
# php-fpm (PHP_FPM, default the one of the PHP version `php` is) runs with
# the system's php.ini plus the settings given (e.g.
# -d extension=/path/ombrix.so);
# everything started is stopped by webstack_stop.
# webstack_start returns once php-fpm answered one request for / through
# nginx (the start-up probe; a worker writes its trace line after the
# response, so a test that drops that line waits for it first). Both waits
# are for a condition, bounded by a generous deadline: starting gives up
# at once when nginx or php-fpm has exited, and takes another port when
# another program took the free one first; stopping waits a minute for a
# clean stop (php-fpm removes its socket and ring then) before a kill.

# shellcheck source=wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

webstack_start() {
  local dir=$1 docroot=$2 workers=$3
  shift 3
  mkdir -p "$dir"
  local port
  local fpm_user=""
  # php-fpm of the version that `php` is, unless PHP_FPM names one.
  local fpm=${PHP_FPM:-}
  if [ -z "$fpm" ]; then
    local ver
    ver=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
    for fpm in "$(command -v "php-fpm$ver")" "/usr/sbin/php-fpm$ver" "$(command -v php-fpm)"; do
      [ -n "$fpm" ] && [ -x "$fpm" ] && break
    done
  fi
  local fpm_flags=()
  if [ "$(id -u)" = 0 ]; then
    fpm_user="user = root"
    fpm_flags+=(-R)
  fi
  cat > "$dir/php-fpm.conf" <<CONF
[global]
pid = $dir/php-fpm.pid
error_log = $dir/php-fpm.log
daemonize = no

[app]
$fpm_user
listen = $dir/php-fpm.sock
listen.mode = 0666
pm = static
pm.max_children = $workers
clear_env = yes
catch_workers_output = yes
php_admin_value[error_log] = $dir/php-errors.log
CONF
  # A socket left by a php-fpm that was killed would pass for this one's.
  rm -f "$dir/php-fpm.sock"
  # A health file in DIR unless the settings name one: never the default
  # path, which a site on this machine would share.
  "$fpm" "${fpm_flags[@]}" -y "$dir/php-fpm.conf" -F -d "ombrix.health_path=$dir/ombrix_health" "$@" \
    > "$dir/php-fpm.out" 2>&1 &
  _webstack_launched "$dir" php-fpm $!
  local try
  for try in 1 2 3 4 5; do
    port=$(_webstack_free_port)
    _webstack_nginx_conf "$dir" "$docroot" "$port"
    nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' > "$dir/nginx.out" 2>&1 &
    _webstack_launched "$dir" nginx $!
    WEBSTACK_URL="http://127.0.0.1:$port"
    export WEBSTACK_URL
    _webstack_is_up=0
    wait_until 120 _webstack_settled "$dir" || true
    if [ "$_webstack_is_up" = 1 ]; then
      return 0
    fi
    # The port was free when asked for, then taken before nginx bound it.
    _webstack_alive "$dir" nginx || [ "$try" = 5 ] || ! grep -qs 'Address already in use' "$dir/nginx.out" || continue
    break
  done
  echo "webstack: nginx or php-fpm did not come up; logs in $dir" >&2
  cat "$dir/php-fpm.out" "$dir/nginx.out" "$dir/nginx-error.log" >&2 2>/dev/null
  webstack_stop "$dir"
  return 1
}

# A loopback port nobody listens on just now.
_webstack_free_port() {
  php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

_webstack_nginx_conf() {  # dir docroot port
  local dir=$1 docroot=$2 port=$3
  local nginx_user=""
  [ "$(id -u)" = 0 ] && nginx_user="user root;"
  cat > "$dir/nginx.conf" <<CONF
$nginx_user
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/client_body;
  fastcgi_temp_path $dir/fastcgi_temp;
  proxy_temp_path $dir/proxy_temp;
  uwsgi_temp_path $dir/uwsgi_temp;
  scgi_temp_path $dir/scgi_temp;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $docroot;
    index index.php;
    location / {
      try_files \$uri /index.php\$is_args\$args;
    }
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$dir/php-fpm.sock;
    }
  }
}
CONF
}

# DIR/NAME.launcher holds the process's number (other scripts signal it),
# DIR/NAME.started its start time, which tells it from a later process
# that got the same number.
_webstack_launched() {  # dir name pid
  echo "$3" > "$1/$2.launcher"
  proc_started "$3" > "$1/$2.started"
}

_webstack_alive() {  # dir name
  [ -f "$1/$2.launcher" ] && ! gone "$(cat "$1/$2.launcher")" "$(cat "$1/$2.started" 2> /dev/null)"
}

# Up: nginx has bound its port (it writes its pid file after that; not a
# program that took the port before it), php-fpm's socket is there, and a
# request for / through nginx got php-fpm's answer (not nginx's 502 for a
# php-fpm it cannot reach).
_webstack_up() {
  local code
  [ "$(cat "$1/nginx.pid" 2> /dev/null)" = "$(cat "$1/nginx.launcher")" ] && _webstack_alive "$1" nginx &&
    [ -S "$1/php-fpm.sock" ] && code=$(curl -s -o /dev/null -w '%{http_code}' "$WEBSTACK_URL/" 2> /dev/null) &&
    [ "$code" != 502 ]
}

_webstack_stopped() { ! _webstack_alive "$1" "$2"; }

# Up (one probe only that reached php-fpm: its answer ends the wait), or
# nginx or php-fpm gone.
_webstack_settled() {
  if _webstack_up "$1"; then
    _webstack_is_up=1
    return 0
  fi
  ! _webstack_alive "$1" php-fpm || ! _webstack_alive "$1" nginx
}

webstack_stop() {
  local dir=$1 f pid
  for f in nginx php-fpm; do
    if [ -f "$dir/$f.launcher" ]; then
      pid=$(cat "$dir/$f.launcher")
      if _webstack_alive "$dir" "$f"; then
        kill -TERM "$pid" 2> /dev/null || true
        if ! wait_until 60 _webstack_stopped "$dir" "$f"; then
          echo "webstack: $f did not stop within a minute of SIGTERM; killed" >&2
          kill -KILL "$pid" 2> /dev/null || true
          wait_until 10 _webstack_stopped "$dir" "$f" || true
        fi
      fi
      rm -f "$dir/$f.launcher" "$dir/$f.started"
    fi
  done
}

# The collector binary (OMBRIX_COLLECT, else the CMake builds); prints its
# path, or a message naming the caller ($1) on stderr and fails.
webstack_collector() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local c
  for c in "${OMBRIX_COLLECT:-}" "$root/out/core/ombrix-collect" "$root/build-ring/ombrix-collect"; do
    if [ -n "$c" ] && [ -x "$c" ]; then
      echo "$c"
      return 0
    fi
  done
  echo "$1: ombrix-collect not built (set OMBRIX_COLLECT)" >&2
  return 1
}
