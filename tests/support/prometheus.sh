#!/usr/bin/env bash
# A private Prometheus server on loopback for the metrics tests: its own
# configuration, data and log under DIR, nothing of the system instance.
# Source this file, then:
#   prometheus_available                 true when Debian's prometheus is installed
#   prometheus_start DIR TARGETS...      scrapes each TARGET (HOST:PORT[=NAME]) every
#                                        second, with the label shipper="NAME"
#                                        -> PROMETHEUS_URL
#   prometheus_query PROMQL              the instant query's JSON answer
#   prometheus_stop DIR

prometheus_bin() {
  local c
  for c in "$(command -v prometheus 2>/dev/null)" /usr/bin/prometheus; do
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

prometheus_available() {
  prometheus_bin > /dev/null
}

prometheus_start() {
  local dir=$1 bin port t target name
  shift
  bin=$(prometheus_bin) || { echo "prometheus: not installed" >&2; return 1; }
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  port=$(php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo substr(strrchr(stream_socket_get_name($s, false), ":"), 1);')
  {
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "  scrape_timeout: 1s"
    echo "  evaluation_interval: 1s"
    echo "scrape_configs:"
    echo "  - job_name: ombrix"
    echo "    static_configs:"
    for t in "$@"; do
      target=${t%%=*}
      name=${t#*=}
      [ "$name" != "$t" ] || name=$target
      echo "      - targets: ['$target']"
      echo "        labels: {shipper: '$name'}"
    done
  } > "$dir/prometheus.yml"
  "$bin" --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" --storage.tsdb.retention.time=1d \
    --log.level=warn > "$dir/prometheus.log" 2>&1 &
  echo $! > "$dir/prometheus.pid"
  PROMETHEUS_URL="http://127.0.0.1:$port"
  export PROMETHEUS_URL
  for _ in $(seq 1 150); do
    if curl -sf -o /dev/null "$PROMETHEUS_URL/-/ready" 2>/dev/null; then
      return 0
    fi
    kill -0 "$(cat "$dir/prometheus.pid")" 2>/dev/null || break
    sleep 0.2
  done
  echo "prometheus: the server did not come up; log in $dir/prometheus.log" >&2
  tail -n 20 "$dir/prometheus.log" >&2
  return 1
}

prometheus_query() {
  curl -sS --fail-with-body -G --data-urlencode "query=$1" "$PROMETHEUS_URL/api/v1/query"
}

prometheus_stop() {
  local dir=$1 pid
  [ -f "$dir/prometheus.pid" ] || return 0
  pid=$(cat "$dir/prometheus.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/prometheus.pid"
}
