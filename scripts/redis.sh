#!/usr/bin/env bash
# Runs a throw-away Redis on 127.0.0.1 for tests and local runs: no persistence, everything under DIR.
#
#   redis.sh start DIR PORT   start (or keep) the server of DIR on PORT and wait until it answers PING
#   redis.sh stop DIR         stop the server of DIR, if it is still ours
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

usage() {
  echo "usage: $0 start DIR PORT | $0 stop DIR" >&2
  exit 2
}

# Redis rewrites its command line to "redis-server HOST:PORT"; matching it keeps a reused PID from
# being taken for our server.
pattern_for() {
  echo "redis-server 127.0.0.1:$1"
}

answers_ping() {
  [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = "PONG" ]
}

start() {
  local dir=$1 port=$2 _
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "redis.sh: invalid port '$port'" >&2
    exit 2
  fi
  ensure_packages redis-server redis-tools
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local pidfile=$dir/redis.pid
  if [ -f "$dir/redis.port" ] && pid_alive "$pidfile" "$(pattern_for "$(cat "$dir/redis.port")")"; then
    echo "redis already running for $dir on port $(cat "$dir/redis.port")"
    return 0
  fi
  if answers_ping "$port"; then
    echo "redis.sh: port $port is already served by another Redis" >&2
    exit 1
  fi
  echo "$port" >"$dir/redis.port"
  redis-server --bind 127.0.0.1 --port "$port" --daemonize yes --dir "$dir" \
    --pidfile "$pidfile" --logfile "$dir/redis.log" --save "" --appendonly no
  for _ in $(seq 1 100); do
    if pid_alive "$pidfile" "$(pattern_for "$port")" && answers_ping "$port"; then
      echo "redis running for $dir on port $port (pid $(cat "$pidfile"))"
      return 0
    fi
    sleep 0.1
  done
  echo "redis.sh: redis-server on port $port did not come up; last lines of $dir/redis.log:" >&2
  tail -n 20 "$dir/redis.log" >&2 || true
  exit 1
}

stop() {
  local dir=$1
  [ -f "$dir/redis.port" ] || return 0
  stop_pid "$dir/redis.pid" "$(pattern_for "$(cat "$dir/redis.port")")"
}

case "${1:-}" in
  start)
    [ $# -eq 3 ] || usage
    start "$2" "$3"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    stop "$2"
    ;;
  *) usage ;;
esac
