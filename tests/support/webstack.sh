#!/usr/bin/env bash
# nginx in front of php-fpm, both on loopback and in a private directory,
# for end-to-end tests, the demo and the benchmarks. Source this file, then:
#   webstack_start DIR DOCROOT WORKERS [php -d settings...]   -> sets WEBSTACK_URL
#   webstack_stop DIR
# php-fpm (PHP_FPM, default the one of the PHP version `php` is) runs with
# the system's php.ini plus the settings given (e.g.
# -d extension=/path/ombrix.so);
# everything started is stopped by webstack_stop.

webstack_start() {
  local dir=$1 docroot=$2 workers=$3
  shift 3
  mkdir -p "$dir"
  local port
  port=$(php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);')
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
  # A health file in DIR unless the settings name one: never the default
  # path, which a site on this machine would share.
  "$fpm" "${fpm_flags[@]}" -y "$dir/php-fpm.conf" -F -d "ombrix.health_path=$dir/ombrix_health" "$@" \
    > "$dir/php-fpm.out" 2>&1 &
  echo $! > "$dir/php-fpm.launcher"
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' > "$dir/nginx.out" 2>&1 &
  echo $! > "$dir/nginx.launcher"
  WEBSTACK_URL="http://127.0.0.1:$port"
  export WEBSTACK_URL
  for _ in $(seq 1 100); do
    if [ -S "$dir/php-fpm.sock" ] && curl -s -o /dev/null "$WEBSTACK_URL/" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "webstack: nginx or php-fpm did not come up; logs in $dir" >&2
  cat "$dir/php-fpm.out" "$dir/nginx.out" "$dir/nginx-error.log" >&2 2>/dev/null
  webstack_stop "$dir"
  return 1
}

webstack_stop() {
  local dir=$1 f pid
  for f in nginx php-fpm; do
    if [ -f "$dir/$f.launcher" ]; then
      pid=$(cat "$dir/$f.launcher")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$dir/$f.launcher"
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
