#!/bin/sh
# Private Redis server for the Redis capture tests and benchmarks.
#
#   tests/support/redis.sh start    start the server
#   tests/support/redis.sh stop     stop it
#   tests/support/redis.sh status   exit 0 when it answers
#   tests/support/redis.sh socket   print its socket path
#
# The server runs as the current user on a Unix socket only (no TCP port),
# without persistence, with its socket, pid file and log under
# $OMBRIX_REDIS_DIR (default /tmp/ombrix-redis-<uid>). Needs the Debian
# package redis-server.
set -eu

uid=$(id -u)
dir=${OMBRIX_REDIS_DIR:-/tmp/ombrix-redis-$uid}
sock=$dir/redis.sock
pidfile=$dir/redis.pid
log=$dir/redis.log

server() {
    for t in redis-server /usr/bin/redis-server /usr/sbin/redis-server; do
        if command -v "$t" >/dev/null 2>&1; then
            command -v "$t"
            return 0
        fi
    done
    echo "redis.sh: redis-server not found (install redis-server)" >&2
    return 1
}

answers() {
    [ -S "$sock" ] && redis-cli -s "$sock" ping 2>/dev/null | grep -q PONG
}

start() {
    if answers; then
        echo "Redis already running on $sock"
        return 0
    fi
    mkdir -p "$dir"
    chmod 700 "$dir"
    rm -f "$sock"
    "$(server)" --port 0 --unixsocket "$sock" --unixsocketperm 700 --daemonize yes \
        --pidfile "$pidfile" --logfile "$log" --dir "$dir" --save '' --appendonly no
    i=0
    while [ $i -lt 100 ]; do
        if answers; then
            echo "Redis running on $sock"
            return 0
        fi
        sleep 0.1
        i=$((i + 1))
    done
    echo "redis.sh: server did not answer; log:" >&2
    cat "$log" >&2 || true
    return 1
}

stop() {
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        rm -f "$pidfile"
    fi
    rm -f "$sock"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
status) answers ;;
socket) echo "$sock" ;;
*) echo "usage: $0 start|stop|status|socket" >&2; exit 2 ;;
esac
