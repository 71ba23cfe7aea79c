#!/usr/bin/env bash
# Runs a throw-away PostgreSQL 15 on 127.0.0.1 for tests and local runs: trust authentication, fsync
# off, a private socket directory, everything under DIR.
#
#   pg.sh start DIR PORT   start (or keep) the server of DIR on PORT and wait until pg_isready says so;
#                          the cluster is made on first start and kept by later starts of the same DIR
#   pg.sh stop DIR         stop the server of DIR, if it is still ours
#   pg.sh standby DIR PORT PRIMARY_PORT
#                          start (or keep) on PORT a streaming standby of the server on PRIMARY_PORT,
#                          made on first start with pg_basebackup (-R: it follows the primary)
#   pg.sh promote DIR      promote the standby of DIR (pg_ctl promote) and wait until it takes writes
#   pg.sh pair DIR PORT    a fresh primary on PORT (DIR/primary) and its standby on PORT+1 (DIR/standby);
#                          whatever DIR held before is stopped and removed
#   pg.sh stop-pair DIR    stop both servers of a pair
#
# PostgreSQL refuses to run as root: under root the cluster belongs to the unprivileged user
# "postgres" (made by Debian's package) and every server command runs as that user. That user may not
# reach DIR (a clone in root's home, mode 700), so under root the cluster, its socket directory and its
# log live at /var/lib/oss-dev/<hash of DIR's path>/pg (owned by postgres, mode 700; OSS_PG_ROOT_BASE
# moves /var/lib/oss-dev), and DIR/pg.path names that directory. A non-root user keeps them in DIR.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

pgbin=${OSS_PG_BIN:-/usr/lib/postgresql/15/bin}

# as_owner CMD...: runs CMD as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# cluster_dir DIR: where the cluster of DIR lives (see above); made when missing.
cluster_dir() {
  local dir=$1 home
  if [ "$(id -u)" -ne 0 ]; then
    echo "$dir"
    return
  fi
  home=${OSS_PG_ROOT_BASE:-/var/lib/oss-dev}/$(printf '%s' "$dir" | sha256sum | cut -c1-16)/pg
  mkdir -p "$home"
  chown postgres: "$home"
  chmod 700 "$home"
  echo "$home" >"$dir/pg.path"
  echo "$home"
}

# The postmaster's command line names its data directory; matching it keeps a reused PID from being
# taken for our server.
pattern_for() {
  echo "-D $1/data"
}

# ready PORT: pg_isready within 2 s.
ready() {
  timeout 3 "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$1" -t 2 >/dev/null 2>&1
}

# up DIR HOME PORT: the postmaster of HOME's data directory (its pid in postmaster.pid, copied to
# DIR/pg.pid for pid_alive) is ours, listens on PORT (postmaster.pid's fourth line) and answers.
up() {
  local pidfile=$2/data/postmaster.pid
  [ -f "$pidfile" ] || return 1
  head -n 1 "$pidfile" >"$1/pg.pid"
  pid_alive "$1/pg.pid" "$(pattern_for "$2")" && [ "$(sed -n 4p "$pidfile")" = "$3" ] && ready "$3"
}

start() {
  local dir=$1 port=$2
  [ -x "$pgbin/postgres" ] || ensure_packages postgresql-15
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local home
  home=$(cluster_dir "$dir")
  local data=$home/data sock=$home/sock pidfile=$dir/pg.pid
  [ ! -f "$data/postmaster.pid" ] || head -n 1 "$data/postmaster.pid" >"$pidfile"
  if [ -f "$dir/pg.port" ] && pid_alive "$pidfile" "$(pattern_for "$home")"; then
    echo "postgres already running for $dir on port $(cat "$dir/pg.port")"
    return 0
  fi
  if ready "$port"; then
    echo "pg.sh: port $port is already served by another PostgreSQL" >&2
    exit 1
  fi
  as_owner mkdir -p "$sock"
  if [ ! -f "$data/PG_VERSION" ]; then
    as_owner rm -rf "$data"
    as_owner "$pgbin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 || {
      echo "pg.sh: initdb failed; last lines of $dir/initdb.log:" >&2
      tail -n 20 "$dir/initdb.log" >&2
      exit 1
    }
  fi
  # A postmaster killed hard leaves its pid file; pg_ctl and the postmaster cope with a stale one.
  echo "$port" >"$dir/pg.port"
  as_owner touch "$home/pg.log" 2>/dev/null || true
  as_owner "$pgbin/pg_ctl" -D "$data" -l "$home/pg.log" -s -w -t 30 start \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    >/dev/null 2>&1 8>&- 9>&- || true
  if ! wait_until 100 up "$dir" "$home" "$port"; then
    echo "pg.sh: postgres on port $port did not come up; last lines of $home/pg.log:" >&2
    tail -n 20 "$home/pg.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  echo "postgres running for $dir on port $port (pid $(cat "$pidfile"))"
}

stop() {
  local dir=$1
  [ -f "$dir/pg.port" ] || return 0
  dir=$(cd "$dir" && pwd)
  local home=$dir pidfile=$dir/pg.pid
  [ ! -f "$dir/pg.path" ] || home=$(cat "$dir/pg.path")
  [ ! -f "$home/data/postmaster.pid" ] || head -n 1 "$home/data/postmaster.pid" >"$pidfile"
  if pid_alive "$pidfile" "$(pattern_for "$home")"; then
    as_owner "$pgbin/pg_ctl" -D "$home/data" -s -m fast -w -t 20 stop >/dev/null 2>&1 || true
  fi
  # Still there (pg_ctl gave up): the generic TERM, then KILL.
  stop_pid "$pidfile" "$(pattern_for "$home")"
}

standby() {
  local dir=$1 port=$2 primary_port=$3
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local home
  home=$(cluster_dir "$dir")
  if [ ! -f "$home/data/PG_VERSION" ]; then
    as_owner rm -rf "$home/data"
    # A fast checkpoint and no fsync: a throw-away copy made in about a second.
    as_owner "$pgbin/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U postgres -D "$home/data" -R -X stream \
      -c fast --no-sync >"$dir/basebackup.log" 2>&1 || {
      echo "pg.sh: pg_basebackup from port $primary_port failed; last lines of $dir/basebackup.log:" >&2
      tail -n 20 "$dir/basebackup.log" >&2
      exit 1
    }
  fi
  start "$dir" "$port"
}

promote() {
  local dir home
  dir=$(cd "$1" && pwd)
  home=$dir
  [ ! -f "$dir/pg.path" ] || home=$(cat "$dir/pg.path")
  as_owner "$pgbin/pg_ctl" -D "$home/data" -s -w -t 30 promote >/dev/null
  local port
  port=$(cat "$dir/pg.port")
  # pg_ctl -w returns once the server left recovery; a write proves it.
  wait_up "promoted postgres on port $port" "$home/pg.log" \
    as_owner timeout 10 "$pgbin/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -Atqc \
    "SELECT 1 WHERE NOT pg_is_in_recovery()" -o /dev/null
}

pair() {
  local dir=$1 port=$2
  stop "$dir/primary"
  stop "$dir/standby"
  local side
  for side in primary standby; do
    [ ! -f "$dir/$side/pg.path" ] || rm -rf "$(cat "$dir/$side/pg.path")"
  done
  rm -rf "$dir/primary" "$dir/standby"
  start "$dir/primary" "$port"
  standby "$dir/standby" $((port + 1)) "$port"
}

case "${1:-}" in
  standby)
    [ $# -eq 4 ] || { echo "usage: $0 standby DIR PORT PRIMARY_PORT" >&2; exit 2; }
    check_port pg.sh "$3"
    check_port pg.sh "$4"
    standby "$2" "$3" "$4"
    ;;
  promote)
    [ $# -eq 2 ] || { echo "usage: $0 promote DIR" >&2; exit 2; }
    promote "$2"
    ;;
  pair)
    [ $# -eq 3 ] || { echo "usage: $0 pair DIR PORT" >&2; exit 2; }
    check_port pg.sh "$3"
    check_port pg.sh $(($3 + 1))
    pair "$2" "$3"
    ;;
  stop-pair)
    [ $# -eq 2 ] || { echo "usage: $0 stop-pair DIR" >&2; exit 2; }
    stop "$2/primary"
    stop "$2/standby"
    ;;
  *) server_main "$@" ;;
esac
