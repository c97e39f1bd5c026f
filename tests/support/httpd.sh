#!/bin/sh
# Local HTTP peer for the outgoing-call tests and benchmarks: PHP's built-in
# web server with tests/support/fixtures/http_router.php on a loopback port the
# kernel picked.
#
#   tests/support/httpd.sh start DIR   start it; DIR keeps its pid, port, log
#   tests/support/httpd.sh url DIR     print its base URL (http://127.0.0.1:PORT)
#   tests/support/httpd.sh stop DIR    stop the server started in DIR
#
# Several workers (PHP_CLI_SERVER_WORKERS) answer in parallel, so curl_multi
# transfers overlap.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start|url|stop DIR" >&2; exit 2; }
php=${PHP:-php}

free_port() {
    "$php" -n -r '$s = stream_socket_server("tcp://127.0.0.1:0"); $n = stream_socket_get_name($s, false); echo substr($n, strrpos($n, ":") + 1);'
}

answers() {
    "$php" -n -r '$s = @fsockopen("127.0.0.1", (int) $argv[1], $e, $m, 0.2); exit($s ? 0 : 1);' "$1"
}

case "$cmd" in
start)
    mkdir -p "$dir"
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        PHP_CLI_SERVER_WORKERS=${OMBRIX_HTTPD_WORKERS:-4} \
            "$php" -n -S "127.0.0.1:$port" "$here/fixtures/http_router.php" >"$dir/httpd.log" 2>&1 &
        echo $! >"$dir/httpd.pid"
        echo "$port" >"$dir/httpd.port"
        i=0
        while [ $i -lt 50 ]; do
            if answers "$port"; then
                echo "http://127.0.0.1:$port"
                exit 0
            fi
            kill -0 "$(cat "$dir/httpd.pid")" 2>/dev/null || break
            sleep 0.1
            i=$((i + 1))
        done
        kill "$(cat "$dir/httpd.pid")" 2>/dev/null || true
    done
    echo "httpd.sh: server did not start; log:" >&2
    cat "$dir/httpd.log" >&2
    exit 1
    ;;
url)
    echo "http://127.0.0.1:$(cat "$dir/httpd.port")"
    ;;
stop)
    if [ -f "$dir/httpd.pid" ]; then
        pid=$(cat "$dir/httpd.pid")
        # the workers are children of the server process
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        rm -f "$dir/httpd.pid"
    fi
    ;;
*)
    echo "usage: $0 start|url|stop DIR" >&2
    exit 2
    ;;
esac
