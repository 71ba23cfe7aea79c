#!/usr/bin/env bash
# A test server written in Node (tools/NAME/server.js) on 127.0.0.1.
#   node-server.sh start NAME DIR PORT [ARGS...]   installs node and the tool's packages when missing, starts
#                                                it (pid file and log under DIR) and waits until it listens;
#                                                idempotent
#   node-server.sh stop NAME DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

usage() {
  echo "usage: $0 start NAME DIR PORT [ARGS...] | stop NAME DIR" >&2
  exit 2
}

cmd=${1:-}
name=${2:-}
dir=${3:-}
[ -n "$cmd" ] && [ -n "$name" ] && [ -n "$dir" ] || usage
[ -f "$here/../tools/$name/server.js" ] || { echo "no tool named $name" >&2; exit 2; }
app=$(cd "$here/../tools/$name" && pwd)
pattern="$name/server.js"
pidfile="$dir/$name.pid"
logfile="$dir/$name.log"

case "$cmd" in
  start)
    port=${4:-}
    [[ "$port" =~ ^[0-9]+$ ]] || usage
    shift 4
    mkdir -p "$dir"
    if pid_alive "$pidfile" "$pattern" && wait_port 127.0.0.1 "$port" 1; then
      echo "$name already running (pid $(cat "$pidfile"), port $port)"
      exit 0
    fi
    stop_pid "$pidfile" "$pattern"
    command -v node >/dev/null && command -v npm >/dev/null || ensure_packages nodejs npm
    if [ -f "$app/package-lock.json" ] && [ ! -f "$app/node_modules/.package-lock.json" ]; then
      echo "installing the packages of $name (npm ci)" >&2
      (cd "$app" && npm ci --no-audit --no-fund --loglevel=error >&2)
    fi
    nohup node "$app/server.js" --port "$port" "$@" >"$logfile" 2>&1 </dev/null 8>&- 9>&- &
    echo $! >"$pidfile"
    # Ready when it says so; a process that died (port taken, broken install) fails the start at once.
    # While it starts, a live PID is enough: until the forked shell has exec'd node, its command line
    # is this script's, so the server's name is looked for only once the log says it listens.
    for _ in $(seq 1 300); do
      if grep -q "listening on" "$logfile" 2>/dev/null && pid_alive "$pidfile" "$pattern"; then
        wait_port 127.0.0.1 "$port" 10 && { echo "$name started on 127.0.0.1:$port"; exit 0; }
      fi
      if ! ours_starting "$pidfile"; then
        echo "$name failed to start:" >&2
        cat "$logfile" >&2 || true
        rm -f "$pidfile"
        exit 1
      fi
      sleep 0.1
    done
    echo "$name did not come up on port $port within 30 s" >&2
    cat "$logfile" >&2 || true
    stop_pid "$pidfile" "$pattern"
    exit 1
    ;;
  stop)
    stop_pid "$pidfile" "$pattern"
    echo "$name stopped"
    ;;
  *)
    usage
    ;;
esac
