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

usage() {
  echo "usage: $0 start DIR PORT | $0 stop DIR" >&2
  exit 2
}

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

start() {
  local dir=$1 port=$2 _
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "pg.sh: invalid port '$port'" >&2
    exit 2
  fi
  [ -x "$pgbin/postgres" ] || ensure_packages postgresql-15
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local data=$dir/data sock=$dir/sock pidfile=$dir/pg.pid
  # postmaster.pid holds more than the PID; pg.pid holds its first line for pid_alive.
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
  for _ in $(seq 1 100); do
    [ ! -f "$data/postmaster.pid" ] || head -n 1 "$data/postmaster.pid" >"$pidfile"
    if pid_alive "$pidfile" "$(pattern_for "$dir")" && ready "$port"; then
      echo "postgres running for $dir on port $port (pid $(cat "$pidfile"))"
      return 0
    fi
    sleep 0.1
  done
  echo "pg.sh: postgres on port $port did not come up; last lines of $dir/pg.log:" >&2
  tail -n 20 "$dir/pg.log" >&2 || true
  exit 1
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
  if pid_alive "$pidfile" "$(pattern_for "$dir")"; then
    local pid
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      running "$pid" || break
      sleep 0.1
    done
    running "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$pidfile"
  return 0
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
