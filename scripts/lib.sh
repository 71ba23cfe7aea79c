#!/usr/bin/env bash
# Helpers shared by the scripts: package installation and PID-file based process control.
# Sourced, not run.

# ensure_packages PKG...: installs the Debian packages that are not installed yet, non-interactively.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -z "${OSS_APT_UPDATED:-}" ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq >&2
    export OSS_APT_UPDATED=1
  fi
  # Another apt or dpkg (an unattended upgrade on a fresh machine) is waited for, not a failure.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# running PID: true while PID is a process that has not exited (a zombie waiting to be reaped has).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# pid_alive PIDFILE PATTERN: true when PIDFILE names a live process whose command line contains PATTERN,
# so a stale file whose PID was reused by another program is never mistaken for ours.
pid_alive() {
  local pidfile=$1 pattern=$2 pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && running "$pid" && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$pattern"
}

# terminate PID: TERM, then KILL after 10 s.
terminate() {
  local pid=$1 _
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    running "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# stop_pid PIDFILE PATTERN: terminate, only if the process is ours (see pid_alive).
stop_pid() {
  local pidfile=$1 pattern=$2
  if pid_alive "$pidfile" "$pattern"; then
    terminate "$(cat "$pidfile")"
  fi
  rm -f "$pidfile"
}

# The command line of a server script (scripts/redis.sh, scripts/pg.sh): the script defines
# start DIR PORT and stop DIR, and ends with server_main "$@".
#   SCRIPT start DIR PORT   start (or keep) the server of DIR on PORT
#   SCRIPT stop DIR         stop the server of DIR, if it is still ours
server_main() {
  local script
  script=$(basename "$0")
  case "${1:-}" in
    start)
      if [ $# -eq 3 ]; then
        check_port "$script" "$3"
        start "$2" "$3"
        return
      fi
      ;;
    stop)
      if [ $# -eq 2 ]; then
        stop "$2"
        return
      fi
      ;;
  esac
  echo "usage: $0 start DIR PORT | $0 stop DIR" >&2
  exit 2
}

# check_port SCRIPT PORT: exits 2 with a message unless PORT is 1-65535.
check_port() {
  if ! [[ "$2" =~ ^[0-9]{1,5}$ ]] || [ "$2" -lt 1 ] || [ "$2" -gt 65535 ]; then
    echo "$1: invalid port '$2'" >&2
    exit 2
  fi
}

# wait_up WHAT LOG CHECK...: runs CHECK every 0.1 s until it succeeds, for up to 10 s; then gives up
# with the last lines of LOG and exits 1.
wait_up() {
  local what=$1 log=$2 _
  shift 2
  for _ in $(seq 1 100); do
    "$@" && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): $what did not come up; last lines of $log:" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

# wait_until TENTHS CHECK...: runs CHECK every 0.1 s until it succeeds (true) or TENTHS tries have
# failed (false). Each CHECK must bound its own time (a probe with a time-out).
wait_until() {
  local tries=$1 _
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# wait_port HOST PORT SECONDS: waits until a TCP connect succeeds.
wait_port() {
  local host=$1 port=$2 secs=$3 _
  for _ in $(seq 1 $((secs * 10))); do
    (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# lock_state DIR WHAT: takes an exclusive lock on DIR/.lock for the life of the calling shell (fd 8),
# or says that WHAT already runs on DIR and exits 1, touching nothing. Processes the shell starts
# inherit fd 8; servers that outlive it must be started with 8>&- so the lock goes with the shell.
lock_state() {
  local dir=$1 what=$2
  exec 8>"$dir/.lock"
  if ! flock -n 8; then
    echo "$(basename "$0"): $what already runs on $dir (it holds $dir/.lock); stop it first or use another state directory" >&2
    exit 1
  fi
}

# set_owned_addresses FILE PORT ADMIN_PORT REDIS_PORT S3_PORT PG_LINK: prints the development
# configuration FILE with the keys scripts/run.sh owns set from the ports (server.address,
# server.adminAddress, redis.default.address, minio.endpoint, filePrefix, database.default.link) and
# every other line as it is. The admin address goes right under "server:" (a configuration written
# before it existed gets it too).
set_owned_addresses() {
  awk -v port="$2" -v admin="$3" -v redis="$4" -v s3="$5" -v link="$6" '
    /^[^ #]/ { top = $1; sub(/:.*/, "", top); second = "" }
    /^  [^ #]/ { second = $1; sub(/:.*/, "", second) }
    top == "server" && /^  adminAddress:/ { next }
    top == "server" && /^  address:/ { print "  address: \"127.0.0.1:" port "\""; next }
    top == "redis" && second == "default" && /^    address:/ { print "    address: \"127.0.0.1:" redis "\""; next }
    top == "minio" && /^  endpoint:/ { print "  endpoint: \"127.0.0.1:" s3 "\""; next }
    /^filePrefix:/ { print "filePrefix: \"http://127.0.0.1:" s3 "\""; next }
    top == "database" && second == "default" && /^    link:/ { print "    link: \"" link "\""; next }
    { print }
    /^server:/ { print "  adminAddress: \"127.0.0.1:" admin "\"" }
  ' "$1"
}

# ours_starting PIDFILE PATTERN: like pid_alive, but a live PID whose command line does not show
# PATTERN yet counts too: right after a fork, until the child has exec'd the server's program, the
# command line is still the forking script's.
ours_starting() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && running "$pid"
}

# free_port FIRST: prints the first port from FIRST up on which nothing listens on 127.0.0.1, so a
# stray server of another run cannot make the tests talk to the wrong peer.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do
    p=$((p + 1))
  done
  echo "$p"
}

# free_port_pair FIRST: prints the first port P from FIRST up with P and P+1 both free (a server that
# takes the next port as well, like the Ceph monitor beside its gateway).
free_port_pair() {
  local p
  p=$(free_port "$1")
  while (exec 3<>"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null; do
    p=$(free_port $((p + 2)))
  done
  echo "$p"
}

# free_port_run FIRST N: prints the first port P from FIRST up with P..P+N-1 all free (servers on
# consecutive ports, like the Redis master, replica and sentinels of redis.sh group).
free_port_run() {
  local p=$1 n=$2 i
  for ((;;)); do
    p=$(free_port "$p")
    for ((i = 1; i < n; i++)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$((p + i))") 2>/dev/null; then break; fi
    done
    [ "$i" -lt "$n" ] || break
    p=$((p + i + 1))
  done
  echo "$p"
}
