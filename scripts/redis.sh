#!/usr/bin/env bash
# Runs a Redis on 127.0.0.1 for tests and local runs, everything under DIR. Without persistence (the
# tests' throw-away servers) unless OSS_REDIS_PERSIST=1: then an append-only file under DIR, fsync'd
# every second, so a restart keeps what was written up to a second before (scripts/run.sh).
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

# answers_ping PORT: a PONG within 2 s (a silent program on the port is a failure, not a hang).
answers_ping() {
  [ "$(timeout 2 redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = "PONG" ]
}

# reported_pid PORT: the process_id that the Redis on PORT reports, within 2 s.
reported_pid() {
  timeout 2 redis-cli -h 127.0.0.1 -p "$1" info server 2>/dev/null | tr -d '\r' | sed -n 's/^process_id://p'
}

# up DIR PORT: the Redis answering on PORT is the one DIR's pid file names (not another program's).
up() {
  pid_alive "$1/redis.pid" "$(pattern_for "$2")" && [ "$(reported_pid "$2")" = "$(cat "$1/redis.pid")" ]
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
  local persist=(--appendonly no)
  [ "${OSS_REDIS_PERSIST:-0}" != 1 ] || persist=(--appendonly yes --appendfsync everysec --appendfilename redis.aof)
  rm -f "$pidfile"
  # 8>&- 9>&-: the server must not keep a caller's lock files open.
  redis-server --bind 127.0.0.1 --port "$port" --daemonize yes --dir "$dir" \
    --pidfile "$pidfile" --logfile "$dir/redis.log" --save "" "${persist[@]}" 8>&- 9>&-
  if ! wait_until 100 up "$dir" "$port"; then
    echo "redis.sh: redis-server on port $port did not come up; last lines of $dir/redis.log:" >&2
    tail -n 20 "$dir/redis.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  echo "redis running for $dir on port $port (pid $(cat "$pidfile"))"
}

stop() {
  local dir=$1
  [ -f "$dir/redis.port" ] || return 0
  stop_pid "$dir/redis.pid" "$(pattern_for "$(cat "$dir/redis.port")")"
}

server_main "$@"
