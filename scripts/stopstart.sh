#!/usr/bin/env bash
# Stop/start stress of the service executable, for hand runs under a sanitizer build: starts it RUNS
# times, sends SIGTERM at a random point after main has blocked it (some before the process listens,
# some with requests in flight: plain GETs, uploads that fail fast and heads that never end), now and
# then a second signal, and checks how each run ended. Every run must end with status 0 (1 after a
# second signal) and print no sanitizer report; the others are listed with the end of their output,
# and kept.
# Usage: scripts/stopstart.sh BIN [RUNS]   e.g. scripts/stopstart.sh build-test/bin/oss 100
# Settings (environment): PORT_BASE=21600 (first port tried), MAX_DELAY_MS=1500 (latest SIGTERM after
# main blocked it), KEEP=1 keeps every run's directory.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

bin=$(realpath "${1:?usage: stopstart.sh BIN [RUNS]}")
runs=${2:-100}
port_base=${PORT_BASE:-21600}
max_delay=${MAX_DELAY_MS:-1500}
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/oss-stopstart.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}

# load PORT UNTIL_PID: requests until the process has gone.
load() {
  local port=$1 pid=$2 boundary=stress-boundary body
  body=$(printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n\r\nabc\r\n--%s--\r\n' \
    "$boundary" "$boundary")
  while running "$pid"; do
    curl -s -m 3 -o /dev/null "http://127.0.0.1:$port/api.json" || true
    curl -s -m 3 -o /dev/null -H "Content-Type: multipart/form-data; boundary=$boundary" \
      -H 'X-User-Info: {"id":1,"userName":"a","tenantId":1}' --data-binary "$body" \
      "http://127.0.0.1:$port/file/uploadFile" || true
  done
}

# slow PORT: a head that never ends, held for a few seconds.
slow() {
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 0
  printf 'GET /api.json HTTP/1.1\r\n' >&3 2>/dev/null
  sleep 3
  exec 3>&-
}

failed=0
declare -A ends=()
for ((i = 1; i <= runs; i++)); do
  dir=$work/run-$i
  mkdir -p "$dir"
  port=$(free_port "$port_base")
  admin=$(free_port $((port + 1)))
  cat >"$dir/config.yaml" <<EOF
server:
  address: "127.0.0.1:$port"
  adminAddress: "127.0.0.1:$admin"
  shutdownTimeout: 1s
  handlerThreads: 4
  name: oss-stress
logger:
  level: info
gateway:
  trustedAddresses: "127.0.0.1"
EOF
  (cd "$dir" && exec "$bin" >"$dir/out.log" 2>&1) &
  pid=$!
  # A signal before main has blocked it ends any process; the delay counts from there.
  blocked=
  for _ in $(seq 1 1000); do
    blocked=$(awk '/^SigBlk:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ -n "$blocked" ] && (((16#$blocked >> 14) & 1)) && break
    running "$pid" || break
    sleep 0.005
  done
  mode=$((RANDOM % 4))  # 0: idle, 1: requests, 2: requests and slow heads, 3: as 2 and a second signal
  helpers=()
  if [ "$mode" -ge 1 ]; then
    for _ in 1 2 3; do
      (for _ in $(seq 1 100); do { (exec 3<>"/dev/tcp/127.0.0.1/$port"); } 2>/dev/null && break; sleep 0.02; done
        load "$port" "$pid") &
      helpers+=($!)
    done
  fi
  delay=$((RANDOM % max_delay))
  sleep "$(awk -v d="$delay" 'BEGIN { printf "%.3f", d / 1000 }')"
  if [ "$mode" -ge 2 ]; then
    for _ in 1 2; do slow "$port" & helpers+=($!); done
    sleep 0.05
  fi
  kill -TERM "$pid" 2>/dev/null
  if [ "$mode" -eq 3 ]; then
    sleep 0.$((RANDOM % 5))
    kill -INT "$pid" 2>/dev/null
  fi
  status=0
  for _ in $(seq 1 300); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    status=hang
  fi
  wait "$pid" 2>/dev/null
  rc=$?
  [ "$status" = hang ] || status=$rc
  for h in "${helpers[@]}"; do kill "$h" 2>/dev/null; done
  wait 2>/dev/null
  ok=0
  if [ "$status" = 0 ] || { [ "$mode" -eq 3 ] && [ "$status" = 1 ]; }; then ok=1; fi
  if grep -qE 'Sanitizer|runtime error|terminate called|Aborted' "$dir/out.log"; then ok=0; fi
  ends["mode $mode status $status"]=$((${ends["mode $mode status $status"]:-0} + 1))
  if [ "$ok" -eq 0 ]; then
    failed=$((failed + 1))
    echo "== run $i: mode $mode, SIGTERM after ${delay} ms, status $status (kept in $dir)"
    grep -E -m 20 'Sanitizer|runtime error|terminate|Abort|SUMMARY|#[0-9] ' "$dir/out.log" || tail -20 "$dir/out.log"
  elif [ -z "${KEEP:-}" ]; then
    rm -rf "$dir"
  fi
done
echo "== $runs runs, $failed bad"
for k in "${!ends[@]}"; do echo "  $k: ${ends[$k]}"; done | sort
[ "$failed" -eq 0 ] && [ -z "${KEEP:-}" ] && rm -rf "$work"
[ "$failed" -eq 0 ]
