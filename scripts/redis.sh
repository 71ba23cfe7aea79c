#!/usr/bin/env bash
# Runs a Redis on 127.0.0.1 for tests and local runs, everything under DIR. Without persistence (the
# tests' throw-away servers) unless OSS_REDIS_PERSIST=1: then an append-only file under DIR, fsync'd
# every second, so a restart keeps what was written up to a second before (scripts/run.sh).
#
#   redis.sh start DIR PORT   start (or keep) the server of DIR on PORT and wait until it answers PING
#   redis.sh stop DIR         stop the server of DIR, if it is still ours
#   redis.sh group DIR PORT   a fresh master on PORT (DIR/master), its replica on PORT+1 (DIR/replica) and
#                             three sentinels on PORT+2..PORT+4 (DIR/sentinel-1..3) watching it as
#                             "oss-master" (quorum 2, down after OSS_SENTINEL_DOWN_AFTER_MS, default
#                             1000 ms; OSS_SENTINEL_PASS: the sentinels' password); waits until every
#                             sentinel knows the replica and the other two; what DIR held is stopped first
#   redis.sh stop-group DIR   stop every server of a group
#   redis.sh rejoin DIR SIDE [HOST:PORT]
#                             start again the server of DIR/SIDE (master or replica) killed by a test, as a
#                             replica of the master at HOST:PORT when given (at once, instead of when the
#                             sentinels get round to reconfiguring it, which takes them 10 s or more)
# Debian's redis-sentinel package runs a sentinel of its own on port 26379; the group never uses it.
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

# start DIR PORT [OPTION...]: the options go to redis-server as they are (--replicaof HOST PORT).
start() {
  local dir=$1 port=$2
  shift 2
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
    --pidfile "$pidfile" --logfile "$dir/redis.log" --save "" "${persist[@]}" "$@" 8>&- 9>&-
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

readonly master_name=oss-master

# sentinel_cli PORT ARGS...: redis-cli on a sentinel, its password from OSS_SENTINEL_PASS, within 2 s.
sentinel_cli() {
  local port=$1
  shift
  REDISCLI_AUTH=${OSS_SENTINEL_PASS:-} timeout 2 redis-cli --no-auth-warning -h 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

# sentinel_up DIR PORT: the sentinel answering on PORT is the one DIR's pid file names.
sentinel_up() {
  pid_alive "$1/sentinel.pid" "127.0.0.1:$2" &&
    [ "$(sentinel_cli "$2" info server | tr -d '\r' | sed -n 's/^process_id://p')" = "$(cat "$1/sentinel.pid")" ]
}

# sentinel_ready PORT: the sentinel knows the master's replica (and it is not down) and both other sentinels.
sentinel_ready() {
  local port=$1 master
  master=$(sentinel_cli "$port" sentinel master "$master_name" | tr -d '\r' | paste - - | tr '\t' ' ')
  echo "$master" | grep -q "^num-slaves 1$" && echo "$master" | grep -q "^num-other-sentinels 2$" &&
    echo "$master" | grep -q "^flags master$"
}

# replica_online PORT: the master on PORT has a replica in sync (INFO replication, within 2 s).
replica_online() {
  timeout 2 redis-cli -h 127.0.0.1 -p "$1" info replication 2>/dev/null | tr -d '\r' | grep -q '^slave0:.*state=online'
}

start_sentinel() {
  local dir=$1 port=$2 master_port=$3
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir"
  # The sentinel rewrites its configuration file with what it learns: a fresh one per group.
  {
    echo "bind 127.0.0.1"
    echo "port $port"
    echo "daemonize yes"
    echo "pidfile $dir/sentinel.pid"
    echo "logfile $dir/sentinel.log"
    echo "dir $dir"
    [ -z "${OSS_SENTINEL_PASS:-}" ] || echo "requirepass ${OSS_SENTINEL_PASS}"
    echo "sentinel monitor $master_name 127.0.0.1 $master_port 2"
    echo "sentinel down-after-milliseconds $master_name ${OSS_SENTINEL_DOWN_AFTER_MS:-1000}"
    echo "sentinel failover-timeout $master_name 10000"
    echo "sentinel parallel-syncs $master_name 1"
  } >"$dir/sentinel.conf"
  chmod 600 "$dir/sentinel.conf"
  echo "$port" >"$dir/sentinel.port"
  redis-sentinel "$dir/sentinel.conf" 8>&- 9>&-
  if ! wait_until 100 sentinel_up "$dir" "$port"; then
    echo "redis.sh: redis-sentinel on port $port did not come up; last lines of $dir/sentinel.log:" >&2
    tail -n 20 "$dir/sentinel.log" >&2 || true
    exit 1
  fi
}

stop_sentinel() {
  local dir=$1
  [ -f "$dir/sentinel.port" ] || return 0
  stop_pid "$dir/sentinel.pid" "127.0.0.1:$(cat "$dir/sentinel.port")"
}

stop_group() {
  local dir=$1 i
  for i in 1 2 3; do stop_sentinel "$dir/sentinel-$i"; done
  stop "$dir/master"
  stop "$dir/replica"
}

group() {
  local dir=$1 port=$2 i
  ensure_packages redis-server redis-sentinel redis-tools
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_group "$dir"
  rm -rf "$dir/master" "$dir/replica" "$dir/sentinel-1" "$dir/sentinel-2" "$dir/sentinel-3"
  # A replica's full sync starts at once instead of after the master's default wait of 5 s for others.
  start "$dir/master" "$port" --repl-diskless-sync-delay 0
  start "$dir/replica" $((port + 1)) --replicaof 127.0.0.1 "$port" --repl-diskless-sync-delay 0
  for i in 1 2 3; do start_sentinel "$dir/sentinel-$i" $((port + 1 + i)) "$port"; done
  # Sentinels find the replica through the master and each other through its hello channel (every 2 s).
  for i in 1 2 3; do
    if ! wait_until 300 sentinel_ready $((port + 1 + i)); then
      echo "redis.sh: sentinel on port $((port + 1 + i)) did not learn the replica and the other sentinels" >&2
      tail -n 20 "$dir/sentinel-$i/sentinel.log" >&2 || true
      stop_group "$dir"
      exit 1
    fi
  done
  # The replica in sync with the master: writes that wait for one replica are acknowledged from now on.
  if ! wait_until 300 replica_online "$port"; then
    echo "redis.sh: the replica on port $((port + 1)) did not come in sync with the master on $port" >&2
    tail -n 20 "$dir/replica/redis.log" >&2 || true
    stop_group "$dir"
    exit 1
  fi
  echo "redis group running for $dir: master $port, replica $((port + 1)), sentinels $((port + 2))-$((port + 4))"
}

case "${1:-}" in
  group)
    [ $# -eq 3 ] || { echo "usage: $0 group DIR PORT" >&2; exit 2; }
    check_port redis.sh "$3"
    check_port redis.sh $(($3 + 4))
    group "$2" "$3"
    ;;
  stop-group)
    [ $# -eq 2 ] || { echo "usage: $0 stop-group DIR" >&2; exit 2; }
    stop_group "$2"
    ;;
  rejoin)
    if [ $# -lt 3 ] || [ $# -gt 4 ] || [ ! -f "$2/$3/redis.port" ]; then
      echo "usage: $0 rejoin DIR master|replica [HOST:PORT] (a side of a group)" >&2
      exit 2
    fi
    if [ $# -eq 4 ]; then
      start "$2/$3" "$(cat "$2/$3/redis.port")" --replicaof "${4%:*}" "${4##*:}" --repl-diskless-sync-delay 0
    else
      start "$2/$3" "$(cat "$2/$3/redis.port")" --repl-diskless-sync-delay 0
    fi
    ;;
  *) server_main "$@" ;;
esac
