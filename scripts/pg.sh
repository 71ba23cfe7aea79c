#!/usr/bin/env bash
# Runs a throw-away PostgreSQL 15 on 127.0.0.1 for tests and local runs: trust authentication, fsync
# off, a private socket directory, everything under DIR.
#
#   pg.sh start DIR PORT   start (or keep) the server of DIR on PORT and wait until pg_isready says so;
#                          the cluster is made on first start and kept by later starts of the same DIR
#   pg.sh stop DIR         stop the server of DIR, if it is still ours
#
# PostgreSQL refuses to run as root: under root the cluster belongs to the unprivileged user
# "postgres" (made by Debian's package) and every server command runs as that user.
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

# The postmaster's command line names its data directory; matching it keeps a reused PID from being
# taken for our server.
pattern_for() {
  echo "-D $1/data"
}

ready() {
  "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$1" -t 1 >/dev/null 2>&1
}

# up DIR PORT: the postmaster of DIR is ours and answers on PORT. postmaster.pid holds more than the
# PID; pg.pid holds its first line for pid_alive.
up() {
  [ ! -f "$1/data/postmaster.pid" ] || head -n 1 "$1/data/postmaster.pid" >"$1/pg.pid"
  pid_alive "$1/pg.pid" "$(pattern_for "$1")" && ready "$2"
}

start() {
  local dir=$1 port=$2
  [ -x "$pgbin/postgres" ] || ensure_packages postgresql-15
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local data=$dir/data sock=$dir/sock pidfile=$dir/pg.pid
  [ ! -f "$data/postmaster.pid" ] || head -n 1 "$data/postmaster.pid" >"$pidfile"
  if [ -f "$dir/pg.port" ] && pid_alive "$pidfile" "$(pattern_for "$dir")"; then
    echo "postgres already running for $dir on port $(cat "$dir/pg.port")"
    return 0
  fi
  if ready "$port"; then
    echo "pg.sh: port $port is already served by another PostgreSQL" >&2
    exit 1
  fi
  mkdir -p "$sock"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$dir" "$sock"
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    as_owner "$pgbin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 || {
      echo "pg.sh: initdb failed; last lines of $dir/initdb.log:" >&2
      tail -n 20 "$dir/initdb.log" >&2
      exit 1
    }
  fi
  # A postmaster killed hard leaves its pid file; pg_ctl and the postmaster cope with a stale one.
  echo "$port" >"$dir/pg.port"
  as_owner touch "$dir/pg.log" 2>/dev/null || true
  as_owner "$pgbin/pg_ctl" -D "$data" -l "$dir/pg.log" -s -w -t 30 start \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    >/dev/null 2>&1 || true
  wait_up "postgres on port $port" "$dir/pg.log" up "$dir" "$port"
  echo "postgres running for $dir on port $port (pid $(cat "$pidfile"))"
}

stop() {
  local dir=$1
  [ -f "$dir/pg.port" ] || return 0
  dir=$(cd "$dir" && pwd)
  local pidfile=$dir/pg.pid
  if pid_alive "$pidfile" "$(pattern_for "$dir")"; then
    as_owner "$pgbin/pg_ctl" -D "$dir/data" -s -m fast -w -t 20 stop >/dev/null 2>&1 || true
  fi
  # Still there (pg_ctl gave up): the generic TERM, then KILL.
  stop_pid "$pidfile" "$(pattern_for "$dir")"
}

server_main "$@"
