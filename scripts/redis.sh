#!/usr/bin/env bash
# Runs a throw-away Redis on 127.0.0.1 for tests and local runs: no persistence, everything under DIR.
#
#   redis.sh start DIR PORT   start (or keep) the server of DIR on PORT and wait until it answers PING
#   redis.sh stop DIR         stop the server of DIR, if it is still ours
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

# Redis rewrites its command line to "redis-server HOST:PORT"; matching it keeps a reused PID from
# being taken for our server.
pattern_for() {
  echo "redis-server 127.0.0.1:$1"
}

answers_ping() {
  [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = "PONG" ]
}

up() {
  pid_alive "$1/redis.pid" "$(pattern_for "$2")" && answers_ping "$2"
}

start() {
  local dir=$1 port=$2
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
  wait_up "redis-server on port $port" "$dir/redis.log" up "$dir" "$port"
  echo "redis running for $dir on port $port (pid $(cat "$pidfile"))"
}

stop() {
  local dir=$1
  [ -f "$dir/redis.port" ] || return 0
  stop_pid "$dir/redis.pid" "$(pattern_for "$(cat "$dir/redis.port")")"
}

server_main "$@"
