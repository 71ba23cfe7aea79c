#!/usr/bin/env bash
# The test OTLP/HTTP receiver (tools/otlp-receiver) on 127.0.0.1.
#   otlp-receiver.sh start DIR PORT   installs node and the receiver's packages when missing, starts it
#                                     (pid file and log under DIR) and waits until it listens; idempotent
#   otlp-receiver.sh stop DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
app=$(cd "$here/../tools/otlp-receiver" && pwd)
pattern="otlp-receiver/server.js"

usage() {
  echo "usage: $0 start DIR PORT | stop DIR" >&2
  exit 2
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || usage
pidfile="$dir/otlp-receiver.pid"
logfile="$dir/otlp-receiver.log"

case "$cmd" in
  start)
    port=${3:-}
    [[ "$port" =~ ^[0-9]+$ ]] || usage
    mkdir -p "$dir"
    if pid_alive "$pidfile" "$pattern" && wait_port 127.0.0.1 "$port" 1; then
      echo "otlp-receiver already running (pid $(cat "$pidfile"), port $port)"
      exit 0
    fi
    stop_pid "$pidfile" "$pattern"
    command -v node >/dev/null && command -v npm >/dev/null || ensure_packages nodejs npm
    if [ ! -d "$app/node_modules/@opentelemetry/otlp-transformer" ]; then
      echo "installing the receiver's packages (npm ci)" >&2
      (cd "$app" && npm ci --no-audit --no-fund --loglevel=error >&2)
    fi
    nohup node "$app/server.js" --port "$port" >"$logfile" 2>&1 </dev/null &
    echo $! >"$pidfile"
    # Ready when it says so; a process that died (port taken, broken install) fails the start at once.
    for _ in $(seq 1 300); do
      if grep -q "listening on" "$logfile" 2>/dev/null; then
        wait_port 127.0.0.1 "$port" 10 && { echo "otlp-receiver started on 127.0.0.1:$port"; exit 0; }
      fi
      if ! pid_alive "$pidfile" "$pattern"; then
        echo "otlp-receiver failed to start:" >&2
        cat "$logfile" >&2 || true
        rm -f "$pidfile"
        exit 1
      fi
      sleep 0.1
    done
    echo "otlp-receiver did not come up on port $port within 30 s" >&2
    cat "$logfile" >&2 || true
    stop_pid "$pidfile" "$pattern"
    exit 1
    ;;
  stop)
    stop_pid "$pidfile" "$pattern"
    echo "otlp-receiver stopped"
    ;;
  *)
    usage
    ;;
esac
