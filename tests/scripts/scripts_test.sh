#!/usr/bin/env bash
# The local scripts themselves, in a throw-away directory under OSS_TEST_STATE: a readiness probe
# against a silent port, Redis persistence across a restart, the addresses run.sh owns, run.sh itself
# from a clone in a directory of mode 700 (as root: the cluster outside it) with the test build's
# executables and the fixture's object store (its state lock, its ports, its modes, an upload), and the
# modes and bucket limit of the object store's state (the fixture's Ceph, started once for every
# suite). Servers on ports of their own; only processes started here are stopped.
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
  if [ -n "${run_pid:-}" ]; then stop_run; fi
  if [ -n "${state:-}" ]; then
    "$root/scripts/redis.sh" stop "$state/redis" >/dev/null 2>&1 || true
    "$root/scripts/pg.sh" stop "$state/pg" >/dev/null 2>&1 || true
    if [ -f "$state/pg/pg.path" ]; then rm -rf "$(dirname "$(cat "$state/pg/pg.path")")"; fi
  fi
  "$root/scripts/redis.sh" stop "$work/redis" >/dev/null 2>&1 || true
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

# 5. run.sh itself, from a clone inside a directory of mode 700 (root's home, as root), with the test
#    build's executables and the fixture's object store: it starts and serves an upload; .state and its
#    secrets have their modes; a second run beside it is refused and leaves it serving; a later run with
#    other OSS_PORT / OSS_ADMIN_PORT listens there, keeps a hand edit, and finds the login record and
#    the running total of the first in Redis.
home=$work/home
mkdir -m 700 "$home"
clone=$home/oss
mkdir -p "$clone/oss"
cp -r "$root/scripts" "$clone/"
cp -r "$root/oss/sql" "$clone/oss/"
state=$clone/.state
bin=${OSS_BIN_DIR:?}
rport=$(port)
pport=$(port)
run_pid=
# start_run LOG PORT ADMIN_PORT: run.sh in the background; run_pid is its shell.
start_run() {
  OSS_PORT=$2 OSS_ADMIN_PORT=$3 OSS_REDIS_PORT=$rport OSS_PG_PORT=$pport OSS_S3_PORT=${OSS_TEST_S3_ENDPOINT##*:} \
    OSS_S3_EXTERNAL=1 S3_ACCESS_KEY=${OSS_TEST_S3_ACCESS_KEY:?} S3_SECRET_KEY=${OSS_TEST_S3_SECRET_KEY:?} \
    S3_REGION=${OSS_TEST_S3_REGION:?} OSS_RUN_SKIP_BUILD=1 OSS_RUN_BIN=$bin OSS_PG_ROOT_BASE=$work/oss-dev \
    bash "$clone/scripts/run.sh" >"$1" 2>&1 &
  run_pid=$!
}
# The service under the run's shell.
service_pid() { ps -o pid=,comm= --ppid "$run_pid" 2>/dev/null | awk '$2 == "oss" { print $1 }'; }
# ready ADMIN_PORT: readiness says every dependency answers, within 60 s.
ready() {
  wait_until 600 sh -c "curl -s -m 2 http://127.0.0.1:$1/readyz | grep -q '\"status\":\"ready\"'"
}
# stop_run: SIGTERM to the service; its exit ends the run, whose exit trap stops Redis and PostgreSQL.
stop_run() {
  local pid
  pid=$(service_pid)
  [ -z "$pid" ] || kill -TERM "$pid"
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}
# upload PORT TOKEN: the envelope of one upload.
upload() { curl -s -m 10 -H "Authorization: Bearer $2" -F "file=@$clone/scripts/lib.sh" "http://127.0.0.1:$1/file/uploadFile"; }
tenant=$((900000000 + RANDOM * 1000 + $$ % 1000))
total_key="oss:total:tenantId-$tenant"
port1=$(port)
admin1=$(port)
start_run "$work/run-1.log" "$port1" "$admin1"
if ! ready "$admin1"; then
  fail "run.sh from a mode-700 directory did not get ready: $(tail -n 20 "$work/run-1.log")"
else
  token=$(APP_CONFIG=$state/config.yaml "$bin/oss-token" --user alice --tenant "$tenant")
  answer=$(upload "$port1" "$token")
  prefix=$(printf '%s' "$answer" | sed -n 's/.*"fileAddressPrefix":"\([^"]*\)".*/\1/p')
  key=$(printf '%s' "$answer" | sed -n 's/.*"fileURL":"\([^"]*\)".*/\1/p')
  if [[ $answer == '{"code":0,'* ]] && [ "$(curl -s -m 10 "$prefix$key")" = "$(cat "$clone/scripts/lib.sh")" ]; then
    pass "run.sh from a clone in a mode-700 directory serves an upload, readable at its address"
  else
    fail "the upload through run.sh: $answer"
  fi
  # The modes of the state and of its secrets; as root, the cluster outside the clone.
  modes="$(stat -c '%a' "$state") $(stat -c '%a' "$state/token.env" "$state/s3.env" "$state/config.yaml" | tr '\n' ' ')"
  if [ "$modes" = "700 600 600 600 " ]; then
    pass ".state is 700 and its secret files 600"
  else
    fail ".state, token.env, s3.env, config.yaml: $modes"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    cluster=$(cat "$state/pg.path")
    if [[ $cluster == "$work/oss-dev/"*/pg ]] && [ "$(stat -c '%U %a' "$cluster")" = "postgres 700" ]; then
      pass "as root, the cluster lies at $cluster (postgres, 700)"
    else
      fail "the cluster directory ${cluster:-?}: $(stat -c '%U %a' "$cluster" 2>&1)"
    fi
  fi

  # A second run on the same state, other ports: refused at once, the first one untouched.
  config_before=$(sha256sum <"$state/config.yaml")
  if out=$(OSS_STATE=$state OSS_PORT=$(port) OSS_ADMIN_PORT=$(port) OSS_RUN_SKIP_BUILD=1 timeout 30 \
    bash "$clone/scripts/run.sh" 2>&1); then
    fail "a second run on a running state went on: $out"
  elif [[ $out != *"already runs on $state"* ]]; then
    fail "the refusal does not say why: $out"
  elif [ "$(sha256sum <"$state/config.yaml")" != "$config_before" ] || ! ready "$admin1" ||
    [ "$(redis-cli -p "$rport" ping)" != PONG ] || [[ $(upload "$port1" "$token") != '{"code":0,'* ]]; then
    fail "the refused run touched the first one's state or servers"
  else
    pass "a second run beside the first is refused and the first keeps serving: $out"
  fi
  total=$(redis-cli -p "$rport" get "$total_key")
  stop_run
  # A hand edit of a key the script does not own.
  sed -i 's/^  name: "oss"$/  name: "edited by hand"/' "$state/config.yaml"

  # The next run, on other service ports, with the state of the first.
  port2=$(port)
  admin2=$(port)
  start_run "$work/run-2.log" "$port2" "$admin2"
  if ! ready "$admin2"; then
    fail "the second run did not get ready on its ports: $(tail -n 20 "$work/run-2.log")"
  else
    kept_total=$(redis-cli -p "$rport" get "$total_key")
    if grep -q "^  address: \"127.0.0.1:$port2\"$" "$state/config.yaml" &&
      grep -q "^  adminAddress: \"127.0.0.1:$admin2\"$" "$state/config.yaml" &&
      grep -q '^  name: "edited by hand"$' "$state/config.yaml" && ! wait_port 127.0.0.1 "$port1" 1; then
      pass "OSS_PORT and OSS_ADMIN_PORT of the next run are what runs; the hand edit stays"
    else
      fail "the next run's configuration: $(head -n 8 "$state/config.yaml")"
    fi
    if [ -n "$total" ] && [ "$kept_total" = "$total" ] && [[ $(upload "$port2" "$token") == '{"code":0,'* ]]; then
      pass "the Redis restart kept the running total and the login record (the first run's token still works)"
    else
      fail "after the restart: total '$kept_total' (was '$total')"
    fi
  fi
  stop_run
fi
[ -z "$run_pid" ] || stop_run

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
