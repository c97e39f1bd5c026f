#!/usr/bin/env bash
# Two PHP services behind one nginx, and a caller and a downstream server
# that are not ours, for the distributed-tracing tests. Source this file:
#
#   services_start DIR        the downstream server (Node), the apps of
#                             service A and B in DIR/a and DIR/b, nginx with
#                             one server per service on free loopback ports;
#                             sets SERVICES_A_URL, SERVICES_B_URL and
#                             SERVICES_DOWN_URL
#   services_fpm_start DIR on|off [php -d settings...]
#                             one php-fpm with the pools "a" and "b" (their
#                             own sockets; with "on" the extension,
#                             OMBRIX_SO, and each pool its own trace file,
#                             DIR/trace-a.jsonl and DIR/trace-b.jsonl)
#   services_fpm_stop DIR     stops php-fpm only: nginx, the ports and the
#                             downstream server stay, so a second run sends
#                             the same Host lines
#   services_stop DIR         stops everything started
#   services_node SCRIPT ARGS...
#                             runs tests/support/otel/SCRIPT with the pinned
#                             @opentelemetry packages (services_otel_modules)
#
# Service A (DIR/a/index.php): ?mode=ping answers with the traceparent and
# tracestate it received; ?mode=calls calls B with curl_exec, curl_multi (two
# transfers), file_get_contents twice through one stream context and, last,
# curl_exec with a traceparent and tracestate of its own, each with headers
# of its own, each tagged ?call=NAME; ?mode=dup calls B once with curl_exec.
# It answers with JSON: what it received, B's answers, and the stream
# context's options before and after. Service B (DIR/b/index.php) appends
# the header variables php-fpm gave it (DIR/b-seen.jsonl) and calls the
# downstream server with curl (?from=NAME), which appends what arrived and
# what the W3C propagator parsed (DIR/down-seen.jsonl;
# tests/support/otel/downstream.js). nginx copies each request to B to the
# downstream server too (url /mirror/?call=NAME): the header lines A sent,
# as sent.
#
# Needs node and npm (Node 18.19 or later); the packages come from the npm
# registry once, by `npm ci` from tests/support/otel/package-lock.json, into
# OMBRIX_OTEL_CACHE (default ~/.cache/ombrix) under the lock file's hash.

services_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

services_free_port() {
  php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

# The directory holding node_modules for the lock file; installs it on first
# use (under a lock: parallel runs share it).
services_otel_modules() {
  local src lock_hash cache dir
  src=$(services_root)/tests/support/otel
  lock_hash=$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -c1-16)
  cache=${OMBRIX_OTEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ombrix}
  dir=$cache/otel-$lock_hash
  if [ ! -f "$dir/.complete" ]; then
    command -v npm > /dev/null || { echo "services: npm not found (Debian: nodejs npm)" >&2; return 1; }
    mkdir -p "$cache"
    (
      flock -x 9
      if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir.new"
        mkdir -p "$dir.new"
        cp "$src/package.json" "$src/package-lock.json" "$dir.new/"
        (cd "$dir.new" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2 || exit 1
        touch "$dir.new/.complete"
        rm -rf "$dir"
        mv "$dir.new" "$dir"
      fi
    ) 9>> "$dir.lock" || { echo "services: npm ci failed" >&2; return 1; }
  fi
  echo "$dir"
}

services_node() {
  local script=$1 modules
  shift
  modules=$(services_otel_modules) || return 1
  NODE_PATH=$modules/node_modules "${OMBRIX_NODE:-node}" "$(services_root)/tests/support/otel/$script" "$@"
}

services_start() {
  local dir=$1
  command -v "${OMBRIX_NODE:-node}" > /dev/null || { echo "services: node not found (Debian: nodejs)" >&2; return 1; }
  local modules
  modules=$(services_otel_modules) || return 1
  mkdir -p "$dir/a" "$dir/b"
  : > "$dir/b-seen.jsonl"
  : > "$dir/down-seen.jsonl"
  rm -f "$dir/down.port"
  NODE_PATH=$modules/node_modules "${OMBRIX_NODE:-node}" "$(services_root)/tests/support/otel/downstream.js" \
      "$dir/down-seen.jsonl" "$dir/down.port" > "$dir/down.out" 2>&1 &
  echo $! > "$dir/down.launcher"
  local _
  for _ in $(seq 1 100); do
    [ -s "$dir/down.port" ] && break
    sleep 0.1
  done
  if [ ! -s "$dir/down.port" ]; then
    echo "services: the downstream server did not come up" >&2
    cat "$dir/down.out" >&2
    services_stop "$dir"
    return 1
  fi
  local port_a port_b
  port_a=$(services_free_port)
  port_b=$(services_free_port)
  SERVICES_A_URL="http://127.0.0.1:$port_a"
  SERVICES_B_URL="http://127.0.0.1:$port_b"
  SERVICES_DOWN_URL="http://127.0.0.1:$(cat "$dir/down.port")"
  export SERVICES_A_URL SERVICES_B_URL SERVICES_DOWN_URL
  services_apps "$dir"
  local nginx_user=""
  [ "$(id -u)" = 0 ] && nginx_user="user root;"
  # B's requests are also copied (nginx's mirror) to the downstream server
  # as /mirror/...: proxying passes the header lines as they came, names
  # in their case, repeated lines apart, where php-fpm sees HTTP_ variables.
  local server name port mirror
  for name in a b; do
    mirror=""
    if [ "$name" = a ]; then
      port=$port_a
    else
      port=$port_b
      mirror="
    location = /mirror {
      internal;
      proxy_pass $SERVICES_DOWN_URL/mirror\$request_uri;
      proxy_pass_request_body off;
    }"
    fi
    server+="
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $dir/$name;
    index index.php;
    location / {
      try_files \$uri /index.php\$is_args\$args;
    }
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$dir/fpm-$name.sock;${mirror:+
      mirror /mirror;}
    }$mirror
  }"
  done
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
$server
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' > "$dir/nginx.out" 2>&1 &
  echo $! > "$dir/nginx.launcher"
  for _ in $(seq 1 100); do
    # Up when it answers (502 while no php-fpm listens).
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$SERVICES_B_URL/" 2>/dev/null)" != 000 ] && return 0
    sleep 0.1
  done
  echo "services: nginx did not come up; logs in $dir" >&2
  cat "$dir/nginx.out" "$dir/nginx-error.log" >&2 2>/dev/null
  services_stop "$dir"
  return 1
}

# The two applications; the URLs they call and the files they write are
# constants in each one's config.php.
services_apps() {
  local dir=$1
  cat > "$dir/a/config.php" <<PHP
<?php
const B_URL = '$SERVICES_B_URL';
PHP
  cat > "$dir/b/config.php" <<PHP
<?php
const DOWN_URL = '$SERVICES_DOWN_URL';
const SEEN = '$dir/b-seen.jsonl';
PHP
  cat > "$dir/a/index.php" <<'PHP'
<?php
require __DIR__ . '/config.php';
$got = [
    'traceparent' => $_SERVER['HTTP_TRACEPARENT'] ?? null,
    'tracestate' => $_SERVER['HTTP_TRACESTATE'] ?? null,
];
$mode = $_GET['mode'] ?? 'ping';
if ($mode === 'ping') {
    echo json_encode(['received' => $got]);
    return;
}
/* The application's own header lines: what a filter by prefix or by case
 * would take for ours, a repeated name, spaces inside a value. */
const APP_HEADERS = [
    'Accept: application/json',
    'X-App-Token: a1b2c3',
    'Traceparent-Note: not ours',
    'X-Tracestate: not ours either',
    'X-Repeated: one',
    'X-Repeated: two',
    'X-Spaced: a  b   c',
];
function handle(string $call, array $headers) {
    $ch = curl_init(B_URL . "/?call=$call");
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    if ($headers) {
        curl_setopt($ch, CURLOPT_HTTPHEADER, $headers);
    }
    return $ch;
}
$answers = [];
if ($mode === 'dup') {
    $answers['dup'] = curl_exec(handle('dup', APP_HEADERS));
    echo json_encode(['received' => $got, 'answers' => $answers]);
    return;
}
$answers['curl'] = curl_exec(handle('curl', APP_HEADERS));

$mh = curl_multi_init();
$multi = ['multi1' => handle('multi1', APP_HEADERS), 'multi2' => handle('multi2', [])];
foreach ($multi as $h) {
    curl_multi_add_handle($mh, $h);
}
do {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 0.05);
} while ($running);
foreach ($multi as $call => $h) {
    $answers[$call] = curl_multi_getcontent($h);
    curl_multi_remove_handle($mh, $h);
}

/* One stream context for two fetches, as an application keeps one. */
$ctx = stream_context_create(['http' => [
    'method' => 'GET',
    'header' => "X-App-Ctx: reused\r\nAccept-Language: fr-CH, fr;q=0.9",
    'user_agent' => 'service-a',
]]);
$before = stream_context_get_options($ctx);
$answers['fgc1'] = file_get_contents(B_URL . '/?call=fgc1', false, $ctx);
$answers['fgc2'] = file_get_contents(B_URL . '/?call=fgc2', false, $ctx);
$after = stream_context_get_options($ctx);

/* A trace context the application sets itself. */
$answers['own'] = curl_exec(handle('own', array_merge(APP_HEADERS, [
    'traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01',
    'tracestate: app=own',
])));
echo json_encode(['received' => $got, 'answers' => $answers, 'context_before' => $before, 'context_after' => $after]);
PHP
  cat > "$dir/b/index.php" <<'PHP'
<?php
require __DIR__ . '/config.php';
$call = $_GET['call'] ?? null;
if ($call === null) {
    echo 'b';
    return;
}
/* The header lines as the web server passed them, in their order. */
$headers = [];
foreach ($_SERVER as $k => $v) {
    if (strncmp($k, 'HTTP_', 5) === 0) {
        $headers[] = [$k, $v];
    }
}
file_put_contents(SEEN, json_encode(['call' => $call, 'headers' => $headers]) . "\n", FILE_APPEND | LOCK_EX);
$ch = curl_init(DOWN_URL . '/?from=' . rawurlencode($call));
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Service: b']);
echo "b:$call:", curl_exec($ch);
PHP
}

services_fpm_start() {
  local dir=$1 trace=$2
  shift 2
  local fpm=${PHP_FPM:-}
  if [ -z "$fpm" ]; then
    local ver
    ver=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
    for fpm in "$(command -v "php-fpm$ver")" "/usr/sbin/php-fpm$ver" "$(command -v php-fpm)"; do
      [ -n "$fpm" ] && [ -x "$fpm" ] && break
    done
  fi
  local fpm_user="" fpm_flags=() ext=()
  if [ "$(id -u)" = 0 ]; then
    fpm_user="user = root"
    fpm_flags+=(-R)
  fi
  {
    cat <<CONF
[global]
pid = $dir/php-fpm.pid
error_log = $dir/php-fpm.log
daemonize = no
CONF
    local name
    for name in a b; do
      cat <<CONF

[$name]
$fpm_user
listen = $dir/fpm-$name.sock
listen.mode = 0666
pm = static
pm.max_children = 2
clear_env = yes
catch_workers_output = yes
php_admin_value[error_log] = $dir/php-errors-$name.log
CONF
      [ "$trace" = on ] && echo "php_admin_value[ombrix.output_path] = $dir/trace-$name.jsonl"
    done
  } > "$dir/php-fpm.conf"
  if [ "$trace" = on ]; then
    ext=(-d "extension=${OMBRIX_SO:-$(services_root)/modules/ombrix.so}" -d "ombrix.health_path=$dir/ombrix_health")
  fi
  rm -f "$dir/fpm-a.sock" "$dir/fpm-b.sock"
  "$fpm" "${fpm_flags[@]}" -y "$dir/php-fpm.conf" -F "${ext[@]}" "$@" > "$dir/php-fpm.out" 2>&1 &
  echo $! > "$dir/php-fpm.launcher"
  local _
  for _ in $(seq 1 100); do
    if [ -S "$dir/fpm-a.sock" ] && [ -S "$dir/fpm-b.sock" ] &&
        [ "$(curl -s "$SERVICES_A_URL/?mode=ping" 2>/dev/null | head -c 12)" = '{"received":' ] &&
        [ "$(curl -s "$SERVICES_B_URL/" 2>/dev/null)" = b ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "services: php-fpm did not come up; logs in $dir" >&2
  cat "$dir/php-fpm.out" "$dir/php-fpm.log" "$dir/nginx-error.log" >&2 2>/dev/null
  services_fpm_stop "$dir"
  return 1
}

services_stop_one() {  # dir name
  local pid
  [ -f "$1/$2.launcher" ] || return 0
  pid=$(cat "$1/$2.launcher")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$1/$2.launcher"
}

services_fpm_stop() { services_stop_one "$1" php-fpm; }

services_stop() {
  local name
  for name in nginx php-fpm down; do
    services_stop_one "$1" "$name"
  done
}
