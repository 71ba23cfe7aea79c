#!/usr/bin/env bash
# The local scripts themselves, in a throw-away directory under OSS_TEST_STATE: a readiness probe
# against a silent port, Redis persistence across a restart, the state lock of run.sh, the addresses
# run.sh owns, PostgreSQL from a directory of mode 700 (as root: the cluster outside it) and the modes
# of the object store's state (the fixture's Ceph, started once for every suite). Servers on ports of
# their own; only processes started here are stopped.
set -euo pipefail
root=${OSS_SOURCE_DIR:?}
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
work=$(mktemp -d "${OSS_TEST_STATE:-/tmp}/scripts-test-XXXXXX")
# Traversable, as /var/lib is: the cluster of step 5 lies below it and belongs to postgres.
chmod 755 "$work"
failed=0
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/scripts/redis.sh" stop "$work/redis" >/dev/null 2>&1 || true
  "$root/scripts/pg.sh" stop "$work/locked/pg" >/dev/null 2>&1 || true
  if [ -f "$work/locked/pg/pg.path" ]; then rm -rf "$(dirname "$(cat "$work/locked/pg/pg.path")")"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
pass() { echo "ok: $*"; }

# A port of this run: held by a bound socket until the server takes it (python keeps it bound).
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# 1. A readiness probe against a silent port: a time-out and a failure, never a success.
silent=$(port)
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
time.sleep(600)' "$silent" &
pids+=($!)
wait_port 127.0.0.1 "$silent" 10 || fail "the silent listener did not start"
t0=$SECONDS
if "$root/scripts/redis.sh" start "$work/silent" "$silent" >"$work/silent.out" 2>&1; then
  fail "redis.sh reported a server up on a port held by a silent program: $(cat "$work/silent.out")"
elif ((SECONDS - t0 > 25)); then
  fail "redis.sh took $((SECONDS - t0)) s to give up on a silent port"
else
  pass "a silent port fails the start in $((SECONDS - t0)) s"
fi

# 2. The persistent Redis keeps a login record and a running total across a restart.
rport=$(port)
OSS_REDIS_PERSIST=1 "$root/scripts/redis.sh" start "$work/redis" "$rport" >/dev/null
redis-cli -p "$rport" set "dev:tok:alice" '{"id":1}' >/dev/null
redis-cli -p "$rport" set "oss:tenant:12:used" 4096 >/dev/null
# The append-only file is fsync'd every second: the restart comes after that.
sleep 1.5
"$root/scripts/redis.sh" stop "$work/redis"
OSS_REDIS_PERSIST=1 "$root/scripts/redis.sh" start "$work/redis" "$rport" >/dev/null
if [ "$(redis-cli -p "$rport" get "dev:tok:alice")" = '{"id":1}' ] && [ "$(redis-cli -p "$rport" get "oss:tenant:12:used")" = 4096 ]; then
  pass "a Redis restart keeps the login record and the running total"
else
  fail "the keys did not survive the restart"
fi

# 3. A second run on the same state is refused at once, and touches nothing of the first.
mkdir -p "$work/state"
exec 7>"$work/state/.lock"
flock -n 7
echo "first run's marker" >"$work/state/marker"
if out=$(OSS_STATE="$work/state" OSS_RUN_SKIP_BUILD=1 timeout 30 bash "$root/scripts/run.sh" 2>&1); then
  fail "a second run on a locked state went on"
elif [[ $out != *"already runs on $work/state"* ]]; then
  fail "the refusal does not say why: $out"
elif [ "$(cat "$work/state/marker")" != "first run's marker" ] || [ -e "$work/state/redis" ]; then
  fail "the refused run touched the state"
else
  pass "a second run on the same state is refused: $out"
fi
exec 7>&-

# 4. The addresses run.sh owns follow the ports of each run; other keys and edits stay.
cat >"$work/config.yaml" <<'YAML'
server:
  address: "127.0.0.1:8000"
  name: "edited by hand"
redis:
  default:
    address: "127.0.0.1:6380"
    db: 3
minio:
  endpoint: "127.0.0.1:7480"
  secretKey: "kept"
filePrefix: "http://127.0.0.1:7480"
database:
  default:
    link: "postgresql://postgres@127.0.0.1:5433/oss"
YAML
set_owned_addresses "$work/config.yaml" 9100 9101 9102 9103 "postgresql://postgres@127.0.0.1:9104/oss" >"$work/config.new"
want='server:
  adminAddress: "127.0.0.1:9101"
  address: "127.0.0.1:9100"
  name: "edited by hand"
redis:
  default:
    address: "127.0.0.1:9102"
    db: 3
minio:
  endpoint: "127.0.0.1:9103"
  secretKey: "kept"
filePrefix: "http://127.0.0.1:9103"
database:
  default:
    link: "postgresql://postgres@127.0.0.1:9104/oss"'
if [ "$(cat "$work/config.new")" = "$want" ]; then
  pass "the owned addresses follow the ports, the rest is kept"
else
  fail "the rewritten configuration: $(diff <(echo "$want") "$work/config.new")"
fi

# 5. PostgreSQL from inside a directory of mode 700 (a clone in root's home).
mkdir -p "$work/locked"
chmod 700 "$work/locked"
pport=$(port)
if OSS_PG_ROOT_BASE="$work/oss-dev" "$root/scripts/pg.sh" start "$work/locked/pg" "$pport" >"$work/pg.out" 2>&1 &&
  [ "$(timeout 10 psql -h 127.0.0.1 -p "$pport" -U postgres -Atc 'SELECT 1' 2>/dev/null)" = 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    home=$(cat "$work/locked/pg/pg.path")
    if [ "$(stat -c '%U %a' "$home")" = "postgres 700" ] && [[ $home == "$work/oss-dev/"*/pg ]]; then
      pass "as root, the cluster of a mode-700 directory lies at $home (postgres, 700)"
    else
      fail "the cluster directory $home is $(stat -c '%U %a' "$home")"
    fi
  else
    pass "PostgreSQL starts from a mode-700 directory"
  fi
else
  fail "pg.sh in a mode-700 directory: $(cat "$work/pg.out")"
fi

# 6. The object store's state: the directory 700, keyrings and key files 600; the user's buckets unbounded.
s3=${OSS_TEST_STATE:?}/s3
if [ -d "$s3" ]; then
  bad=$(find "$s3" -maxdepth 2 \( -name '*keyring' -o -name cluster.env \) ! -perm 600 -print)
  if [ "$(stat -c '%a' "$s3")" != 700 ] || [ -n "$bad" ]; then
    fail "object store state: $(stat -c '%a' "$s3") $s3; not 600: $bad"
  else
    pass "the object store's state is 700 and its keyrings 600"
  fi
  buckets=$(timeout 60 radosgw-admin -c "$s3/ceph.conf" -n client.admin -k "$s3/client.admin.keyring" user info --uid=oss 2>/dev/null |
    sed -n 's/.*"max_buckets": \(-\?[0-9]*\).*/\1/p')
  [ "$buckets" = 0 ] && pass "the object store's user may own any number of buckets" ||
    fail "max_buckets of the object store's user: '$buckets'"
else
  fail "no object store state at $s3"
fi

exit "$failed"
