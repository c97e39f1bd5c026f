#!/bin/sh
# Private MariaDB server for the SQL capture tests.
#
#   tests/support/mariadb.sh start    create (first time) and start the server
#   tests/support/mariadb.sh stop     stop it
#   tests/support/mariadb.sh status   exit 0 when it answers
#   tests/support/mariadb.sh env      print the variables the tests read
#
# The server runs as the current user on a Unix socket only (no TCP), with
# its data directory, socket, pid file and log under $OMBRIX_MARIADB_DIR
# (default /tmp/ombrix-mariadb-<uid>). It gets a database ombrix_test and a
# user ombrix / ombrix. Needs the Debian packages mariadb-server and
# mariadb-client.
set -eu

uid=$(id -u)
user=$(id -un)
dir=${OMBRIX_MARIADB_DIR:-/tmp/ombrix-mariadb-$uid}
data=$dir/data
sock=$dir/mysqld.sock
pidfile=$dir/mysqld.pid
log=$dir/error.log

find_tool() {
    for t in "$@"; do
        if command -v "$t" >/dev/null 2>&1; then
            command -v "$t"
            return 0
        fi
        for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
            if [ -x "$d/$t" ]; then
                echo "$d/$t"
                return 0
            fi
        done
    done
    echo "mariadb.sh: none of $* found (install mariadb-server mariadb-client)" >&2
    return 1
}

client() {
    "$(find_tool mariadb mysql)" --no-defaults --protocol=socket --socket="$sock" "$@"
}

answers() {
    [ -S "$sock" ] && "$(find_tool mariadb-admin mysqladmin)" --no-defaults \
        --protocol=socket --socket="$sock" -uroot ping >/dev/null 2>&1
}

start() {
    if answers; then
        echo "MariaDB already running on $sock"
        return 0
    fi
    server=$(find_tool mariadbd mysqld)
    mkdir -p "$dir"
    chmod 700 "$dir"
    if [ ! -d "$data/mysql" ]; then
        rm -rf "$data"
        "$(find_tool mariadb-install-db mysql_install_db)" --no-defaults \
            --datadir="$data" --user="$user" --auth-root-authentication-method=normal \
            --skip-test-db >"$dir/install.log" 2>&1 || {
            cat "$dir/install.log" >&2
            exit 1
        }
    fi
    rm -f "$sock" "$pidfile"
    "$server" --no-defaults --datadir="$data" --socket="$sock" --pid-file="$pidfile" \
        --log-error="$log" --skip-networking --user="$user" \
        --innodb-buffer-pool-size=32M --max-connections=50 >/dev/null 2>&1 &
    i=0
    while ! answers; do
        i=$((i + 1))
        if [ "$i" -gt 300 ]; then
            echo "mariadb.sh: server did not answer within 30 s; log follows" >&2
            cat "$log" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    client -uroot <<'SQL'
CREATE DATABASE IF NOT EXISTS ombrix_test;
CREATE USER IF NOT EXISTS 'ombrix'@'localhost' IDENTIFIED BY 'ombrix';
GRANT ALL PRIVILEGES ON ombrix_test.* TO 'ombrix'@'localhost';
FLUSH PRIVILEGES;
SQL
    echo "MariaDB running on $sock"
}

stop() {
    if answers; then
        "$(find_tool mariadb-admin mysqladmin)" --no-defaults --protocol=socket \
            --socket="$sock" -uroot shutdown
    fi
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        i=0
        while kill -0 "$pid" 2>/dev/null; do
            i=$((i + 1))
            if [ "$i" -gt 300 ]; then
                echo "mariadb.sh: server $pid still running" >&2
                exit 1
            fi
            sleep 0.1
        done
        rm -f "$pidfile"
    fi
    echo "MariaDB stopped"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
status) answers ;;
env) echo "OMBRIX_TEST_MYSQL_SOCKET=$sock" ;;
*)
    echo "usage: $0 start|stop|status|env" >&2
    exit 2
    ;;
esac
