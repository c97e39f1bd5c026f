#!/usr/bin/env bash
# A private ClickHouse server on loopback for the shipping tests and the
# benchmark: its own configuration, data and logs under DIR, nothing of the
# system instance. Source this file, then:
#   clickhouse_available                 true when the server and client are installed
#   clickhouse_start DIR                 -> CLICKHOUSE_URL, CLICKHOUSE_HTTP_PORT, CLICKHOUSE_TCP_PORT
#   clickhouse_query SQL                 runs SQL as the default user, prints the answer
#   clickhouse_kill DIR                  SIGKILL, as a crash would
#   clickhouse_stop DIR
# Users: "default" without a password (the tests' own queries) and
# "shipper" with the password in DIR/shipper.password (what ombrix-ship uses).
# A restart after clickhouse_kill keeps the ports and the data. For a
# cluster: CLICKHOUSE_PORTS="HTTP TCP" chooses the ports, and
# CLICKHOUSE_CONFIG_EXTRA is XML added to the configuration (remote_servers);
# clickhouse_start_shards (below) starts two shards of one cluster.

clickhouse_server_bin() {
  local c
  for c in "$(command -v clickhouse-server 2>/dev/null)" /usr/sbin/clickhouse-server /usr/bin/clickhouse-server; do
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

clickhouse_available() {
  clickhouse_server_bin > /dev/null
}

clickhouse_free_port() {
  php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);'
}

clickhouse_start() {
  local dir=$1 server
  server=$(clickhouse_server_bin) || { echo "clickhouse: clickhouse-server not installed" >&2; return 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ ! -f "$dir/config.xml" ]; then
    local http tcp
    if [ -n "${CLICKHOUSE_PORTS:-}" ]; then
      read -r http tcp <<< "$CLICKHOUSE_PORTS"
    else
      http=$(clickhouse_free_port)
      tcp=$(clickhouse_free_port)
      while [ "$tcp" = "$http" ]; do tcp=$(clickhouse_free_port); done
    fi
    echo "$http $tcp" > "$dir/ports"
    echo "shipper-$$-$RANDOM" > "$dir/shipper.password"
    chmod 600 "$dir/shipper.password"
    cat > "$dir/config.xml" <<CONF
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/server.log</log><errorlog>$dir/server.err.log</errorlog><size>10M</size><count>1</count></logger>
  <http_port>$http</http_port>
  <tcp_port>$tcp</tcp_port>
  <listen_host>127.0.0.1</listen_host>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>268435456</mark_cache_size>
  <uncompressed_cache_size>268435456</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <mlock_executable>false</mlock_executable>
  ${CLICKHOUSE_CONFIG_EXTRA:-}
</yandex>
CONF
    cat > "$dir/users.xml" <<CONF
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>
  <users>
    <default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default>
    <shipper><password>$(cat "$dir/shipper.password")</password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></shipper>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
CONF
  fi
  read -r CLICKHOUSE_HTTP_PORT CLICKHOUSE_TCP_PORT < "$dir/ports"
  CLICKHOUSE_URL="http://127.0.0.1:$CLICKHOUSE_HTTP_PORT/"
  export CLICKHOUSE_URL CLICKHOUSE_HTTP_PORT CLICKHOUSE_TCP_PORT
  # Runs as the user who starts it (root in the test runs); the data are private.
  "$server" --config-file="$dir/config.xml" > "$dir/server.out" 2>&1 &
  echo $! > "$dir/server.pid"
  for _ in $(seq 1 150); do
    if curl -sf -o /dev/null "${CLICKHOUSE_URL}ping" 2>/dev/null; then
      return 0
    fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.2
  done
  echo "clickhouse: the server did not come up; logs in $dir" >&2
  tail -n 20 "$dir/server.out" "$dir/server.err.log" >&2 2>/dev/null
  return 1
}

clickhouse_query() {
  curl -sS --fail-with-body --data-binary "$1" "$CLICKHOUSE_URL" 2>&1 || { echo "clickhouse: query failed: $1" >&2; return 1; }
}

clickhouse_kill() {
  local dir=$1 pid
  [ -f "$dir/server.pid" ] || return 0
  pid=$(cat "$dir/server.pid")
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$dir/server.pid"
}

clickhouse_stop() {
  local dir=$1 pid
  [ -f "$dir/server.pid" ] || return 0
  pid=$(cat "$dir/server.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/server.pid"
}

# Two servers as the two shards of cluster NAME, each with the tables of
# `ombrix-ship --schema --cluster NAME --database DATABASE` (the shard's
# table and the Distributed one over both):
#   clickhouse_start_shards DIR1 DIR2 NAME DATABASE SHIP
#   -> CLICKHOUSE_SHARD_URLS=(URL1 URL2)
clickhouse_start_shards() {
  local dir1=$1 dir2=$2 name=$3 database=$4 ship=$5 p tcp extra
  local ports=()
  while [ ${#ports[@]} -lt 4 ]; do
    p=$(clickhouse_free_port)
    case " ${ports[*]} " in *" $p "*) ;; *) ports+=("$p") ;; esac
  done
  extra="<remote_servers><$name>
  <shard><replica><host>127.0.0.1</host><port>${ports[1]}</port></replica></shard>
  <shard><replica><host>127.0.0.1</host><port>${ports[3]}</port></replica></shard>
</$name></remote_servers>"
  CLICKHOUSE_SHARD_URLS=()
  CLICKHOUSE_PORTS="${ports[0]} ${ports[1]}" CLICKHOUSE_CONFIG_EXTRA=$extra clickhouse_start "$dir1" || return 1
  CLICKHOUSE_SHARD_URLS+=("$CLICKHOUSE_URL")
  CLICKHOUSE_PORTS="${ports[2]} ${ports[3]}" CLICKHOUSE_CONFIG_EXTRA=$extra clickhouse_start "$dir2" || return 1
  CLICKHOUSE_SHARD_URLS+=("$CLICKHOUSE_URL")
  for tcp in "${ports[1]}" "${ports[3]}"; do
    clickhouse-client --port "$tcp" --multiquery < <("$ship" --schema --database "$database" --cluster "$name") || return 1
  done
}

# The start of an end-to-end test of ombrix-ship: leaves the test (exit 0,
# "NAME: skipped (why)") where ClickHouse or the shipper is missing here;
# else sets `ship` (OMBRIX_SHIP, or the CMake build's under ROOT).
#   clickhouse_ship_test NAME ROOT
clickhouse_ship_test() {
  local name=$1 root=$2
  if ! clickhouse_available; then
    echo "$name: skipped (clickhouse-server is not installed here; it runs on the host)"
    exit 0
  fi
  ship=${OMBRIX_SHIP:-$root/out/core/ombrix-ship}
  if [ ! -x "$ship" ]; then
    echo "$name: skipped (ombrix-ship not built: cmake --build out/core --target ombrix-ship, needs libcurl)"
    exit 0
  fi
}
