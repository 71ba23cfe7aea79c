#!/usr/bin/env bash
# The deployment of deploy/ on this machine, every server on 127.0.0.1: three service instances behind
# haproxy (health checked on each instance's admin port with GET /readyz), Redis with one replica and
# three sentinels, PostgreSQL with one streaming standby, two RADOS Gateways of one Ceph cluster behind
# the same haproxy. Everything lives under OSS_CLUSTER_DIR (default .cluster, mode 700; key and
# configuration files 600); a second run on the same directory says so and exits 1.
#
#   cluster.sh start                     start (or keep) every server and wait until each answers
#   cluster.sh stop                      stop them all
#   cluster.sh status                    one line per server
#   cluster.sh failover redis            kill the Redis master; wait for the sentinels' switch; start the
#                                        killed server again as a replica of the new master
#   cluster.sh failover pg               stop the primary and promote the standby (pg_ctl promote)
#   cluster.sh failover gateway          kill the first running gateway; haproxy sends S3 to the other
#   cluster.sh failover instance         kill the first running instance; haproxy sends uploads to the rest
# (`start` again brings back what a failover stopped, except a promoted PostgreSQL pair: `stop` and
# `start` make a fresh pair.)
#
# Ports from OSS_CLUSTER_PORT (default 18600): +0 Redis master, +1 replica, +2..+4 sentinels; +10 and
# +11 PostgreSQL primary and standby; +20 gateway a (+21 the Ceph monitor), +22 gateway b; +30 haproxy's
# S3 front; +39 haproxy's statistics (/stats); +40 haproxy's upload front; +41..+43 the instances, +51..+53 their admin listeners.
# The binary is OSS_BIN (default build/bin/oss); OSS_CLUSTER_TOKEN_PREFIX, _KEY, _IV and _SIGN give the
# instances the login service's token settings, OSS_CLUSTER_WAIT_REPLICAS their redis.default.waitReplicas. Debian's redis-sentinel package starts a sentinel of
# its own on 26379; this one never uses that port.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

base=${OSS_CLUSTER_PORT:-18600}
check_port cluster.sh "$base"
check_port cluster.sh $((base + 53))
dir=${OSS_CLUSTER_DIR:-$root/.cluster}
bin=${OSS_BIN:-$root/build/bin/oss}
sentinel_pass=${OSS_CLUSTER_SENTINEL_PASS:-oss-cluster-sentinel}
access_key=oss-cluster-access
secret_key=oss-cluster-secret
instances=(1 2 3)

log() { echo "[cluster $(date +%T.%3N)] $*" >&2; }
die() {
  log "ERROR: $*"
  exit 1
}
now_ms() { date +%s%3N; }

mkdir -p "$dir"
chmod 700 "$dir"
dir=$(cd "$dir" && pwd)
lock_state "$dir" "cluster.sh"

# sentinel_master: host:port of the master as the first sentinel that answers names it (2 s each).
sentinel_master() {
  local i out
  for i in 2 3 4; do
    out=$(REDISCLI_AUTH=$sentinel_pass timeout 2 redis-cli --no-auth-warning -h 127.0.0.1 -p $((base + i)) \
      sentinel get-master-addr-by-name oss-master 2>/dev/null | tr -d '\r' | paste -sd: -) || true
    if [ -n "$out" ]; then
      echo "$out"
      return 0
    fi
  done
  return 1
}

# ready PORT: the admin listener of an instance answers /readyz with 200 within 2 s.
ready() { [ "$(curl -s -o /dev/null -w '%{http_code}' -m 2 "http://127.0.0.1:$1/readyz")" = 200 ]; }

# balanced NAME: haproxy's health check has server NAME up (its statistics as CSV, within 2 s).
balanced() { curl -s -m 2 "http://127.0.0.1:$((base + 39))/stats;csv" | grep -q "^[a-z]*,$1,.*,UP,"; }

# s3_answers PORT: a gateway (or haproxy's S3 front) answers an anonymous GET / within 2 s.
s3_answers() { curl -s -D - -o /dev/null -m 2 "http://127.0.0.1:$1/" 2>/dev/null | grep -qi '^x-amz-request-id:'; }

instance_config() {
  local n=$1
  cat <<EOF
server:
  address: "127.0.0.1:$((base + 40 + n))"
  adminAddress: "127.0.0.1:$((base + 50 + n))"
  name: oss-$n
  shutdownTimeout: 10s
logger:
  level: info
redis:
  default:
    sentinels: "127.0.0.1:$((base + 2)),127.0.0.1:$((base + 3)),127.0.0.1:$((base + 4))"
    masterName: oss-master
    sentinelPass: "$sentinel_pass"
    readTimeout: 5s
    waitReplicas: ${OSS_CLUSTER_WAIT_REPLICAS:-0}
database:
  default:
    link: "postgresql://postgres@127.0.0.1:$((base + 10)),127.0.0.1:$((base + 11))/oss?connect_timeout=2"
gateway:
  trustedAddresses: "127.0.0.1"
minio:
  endpoint: "127.0.0.1:$((base + 30))"
  accessKey: "$access_key"
  secretKey: "$secret_key"
  secure: false
  region: us-east-1
filePrefix: "http://127.0.0.1:$((base + 30))"
oss:
  capacitySize: ${OSS_CLUSTER_CAPACITY_MIB:-1024}
EOF
  # The login service's token settings, when a caller (scripts/faults.sh) names callers by token.
  if [ -n "${OSS_CLUSTER_TOKEN_KEY:-}" ]; then
    printf 'token:\n  keyPrefix: "%s"\n  encryptKey: "%s"\n  iv: "%s"\n  signKey: "%s"\n' \
      "$OSS_CLUSTER_TOKEN_PREFIX" "$OSS_CLUSTER_TOKEN_KEY" "$OSS_CLUSTER_TOKEN_IV" "$OSS_CLUSTER_TOKEN_SIGN"
  fi
}

haproxy_config() {
  cat <<EOF
global
  pidfile $dir/haproxy/haproxy.pid
  maxconn 4096
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  option redispatch
  retries 2
frontend stats
  bind 127.0.0.1:$((base + 39))
  stats enable
  stats uri /stats
frontend uploads
  bind 127.0.0.1:$((base + 40))
  default_backend instances
backend instances
  balance roundrobin
  option httpchk GET /readyz
  # Five failed checks a second apart: longer than a Redis or PostgreSQL failover, during which every
  # instance's /readyz fails at once; a dead instance refuses connections, which haproxy redispatches.
  default-server inter 1s fall 5 rise 2
$(for i in "${instances[@]}"; do echo "  server oss-$i 127.0.0.1:$((base + 40 + i)) check port $((base + 50 + i))"; done)
frontend s3
  bind 127.0.0.1:$((base + 30))
  default_backend gateways
backend gateways
  balance roundrobin
  option httpchk GET /
  default-server inter 500ms fall 2 rise 2
  server rgw-a 127.0.0.1:$((base + 20)) check
  server rgw-b 127.0.0.1:$((base + 22)) check
EOF
}

start_pg() {
  if ! { [ -f "$dir/pg/primary/pg.port" ] && timeout 3 pg_isready -q -h 127.0.0.1 -p $((base + 10)) -t 2; }; then
    bash "$here/pg.sh" pair "$dir/pg" $((base + 10)) >&2
  fi
  local psql=(timeout 30 psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $((base + 10)) -U postgres)
  if [ "$("${psql[@]}" -d postgres -Atc "SELECT 1 FROM pg_database WHERE datname = 'oss'")" != 1 ]; then
    "${psql[@]}" -d postgres -c 'CREATE DATABASE oss' >/dev/null
    "${psql[@]}" -d oss -f "$root/oss/sql/schema.sql" >/dev/null
  fi
}

start_gateways() {
  # A killed gateway holds up the other's bucket creations until the OSD drops its watch: 10 s, not 30.
  S3_ACCESS_KEY=$access_key S3_SECRET_KEY=$secret_key CEPH_WATCH_TIMEOUT=10 \
    bash "$here/ceph-rgw.sh" start "$dir/ceph" $((base + 20)) >&2
  # The second gateway of the same cluster.
  bash "$here/ceph-rgw.sh" gateway "$dir/ceph" b $((base + 22)) >&2
}

start_haproxy() {
  mkdir -p "$dir/haproxy"
  chmod 700 "$dir/haproxy"
  haproxy_config >"$dir/haproxy/haproxy.cfg"
  chmod 600 "$dir/haproxy/haproxy.cfg"
  if pid_alive "$dir/haproxy/haproxy.pid" "$dir/haproxy/haproxy.cfg"; then return 0; fi
  command -v haproxy >/dev/null || ensure_packages haproxy
  haproxy -c -q -f "$dir/haproxy/haproxy.cfg" || die "haproxy refuses $dir/haproxy/haproxy.cfg"
  haproxy -D -f "$dir/haproxy/haproxy.cfg" 8>&- 9>&-
  wait_until 50 s3_answers $((base + 30)) || die "haproxy's S3 front on $((base + 30)) did not answer"
}

start_instance() {
  local n=$1
  local d=$dir/oss-$n
  mkdir -p "$d"
  chmod 700 "$d"
  # The configuration holds the store's secret key: for the owner alone.
  instance_config "$n" >"$d/config.yaml"
  chmod 600 "$d/config.yaml"
  if pid_alive "$d/oss.pid" "$bin" && ready $((base + 50 + n)); then return 0; fi
  [ -x "$bin" ] || die "$bin is not built (scripts/build.sh build)"
  # Every instance that shares the database needs a node number of its own for the row ids.
  (cd "$d" && APP_NODE=$n exec "$bin" >>"$d/oss.log" 2>&1 </dev/null 8>&- 9>&-) &
  echo $! >"$d/oss.pid"
  wait_until 300 ready $((base + 50 + n)) || {
    tail -n 20 "$d/oss.log" >&2
    die "instance $n did not become ready on $((base + 50 + n))"
  }
  # Uploads reach it once the balancer's check has seen it ready (rise 2, every second).
  wait_until 100 balanced "oss-$n" || die "haproxy does not see instance $n up"
}

start_all() {
  ensure_packages redis-server redis-sentinel redis-tools haproxy curl
  sentinel_master >/dev/null || OSS_SENTINEL_PASS=$sentinel_pass bash "$here/redis.sh" group "$dir/redis" "$base" >&2
  start_pg
  start_gateways
  start_haproxy
  for n in "${instances[@]}"; do start_instance "$n"; done
  log "uploads: http://127.0.0.1:$((base + 40))/file/uploadFile; S3: 127.0.0.1:$((base + 30)); Redis master $(sentinel_master)"
}

stop_all() {
  local n
  for n in "${instances[@]}"; do stop_pid "$dir/oss-$n/oss.pid" "$bin"; done
  stop_pid "$dir/haproxy/haproxy.pid" "$dir/haproxy/haproxy.cfg"
  [ ! -d "$dir/ceph" ] || bash "$here/ceph-rgw.sh" stop "$dir/ceph" >&2
  [ ! -d "$dir/pg" ] || bash "$here/pg.sh" stop-pair "$dir/pg" >&2
  [ ! -d "$dir/redis" ] || bash "$here/redis.sh" stop-group "$dir/redis" >&2
}

status() {
  local n
  echo "redis master: $(sentinel_master || echo none)"
  for n in 10 11; do
    printf 'postgres %s: %s\n' $((base + n)) "$(timeout 3 pg_isready -h 127.0.0.1 -p $((base + n)) -t 2 2>&1 || true)"
  done
  for n in 20 22 30; do printf 's3 %s: %s\n' $((base + n)) "$(s3_answers $((base + n)) && echo up || echo down)"; done
  for n in "${instances[@]}"; do
    printf 'instance %s: %s\n' "$n" "$(ready $((base + 50 + n)) && echo ready || echo 'not ready')"
  done
}

failover() {
  local t0 t1 t2
  case "$1" in
    redis)
      local before side pid
      before=$(sentinel_master) || die "no sentinel names a master"
      side=master
      [ "$before" = "127.0.0.1:$base" ] || side=replica
      pid=$(cat "$dir/redis/$side/redis.pid")
      t0=$(now_ms)
      kill -KILL "$pid"
      wait_until 300 bash -c "[ \"\$(REDISCLI_AUTH=$sentinel_pass timeout 2 redis-cli --no-auth-warning -h 127.0.0.1 -p $((base + 2)) sentinel get-master-addr-by-name oss-master | tr -d '\r' | paste -sd: -)\" != $before ]" ||
        die "the sentinels did not switch within 30 s"
      t1=$(now_ms)
      bash "$here/redis.sh" rejoin "$dir/redis" "$side" "$(sentinel_master)" >&2
      log "redis: master $before killed; sentinels switched to $(sentinel_master) after $((t1 - t0)) ms; the killed server runs again"
      ;;
    pg)
      t0=$(now_ms)
      bash "$here/pg.sh" stop "$dir/pg/primary" >&2
      bash "$here/pg.sh" promote "$dir/pg/standby" >&2
      t1=$(now_ms)
      log "postgres: primary $((base + 10)) stopped, standby $((base + 11)) promoted after $((t1 - t0)) ms"
      ;;
    gateway)
      local name
      if s3_answers $((base + 20)); then name=client.rgw.a; else name=client.rgw.b; fi
      t0=$(now_ms)
      kill -KILL "$(cat "$dir/ceph/run/$name.pid")"
      wait_until 100 s3_answers $((base + 30)) || die "haproxy's S3 front did not answer after the kill"
      t1=$(now_ms)
      log "gateway $name killed; the S3 front answered again after $((t1 - t0)) ms"
      ;;
    instance)
      local n
      for n in "${instances[@]}"; do ready $((base + 50 + n)) && break; done
      t0=$(now_ms)
      kill -KILL "$(cat "$dir/oss-$n/oss.pid")"
      wait_until 100 bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' -m 2 http://127.0.0.1:$((base + 40))/api.json)\" = 200 ]" ||
        die "haproxy's upload front did not answer after the kill"
      t2=$(now_ms)
      log "instance $n killed; the upload front answered after $((t2 - t0)) ms"
      ;;
    *)
      echo "usage: $0 failover redis|pg|gateway|instance" >&2
      exit 2
      ;;
  esac
}

case "${1:-}" in
  start) start_all ;;
  stop) stop_all ;;
  status) status ;;
  failover)
    [ $# -eq 2 ] || { echo "usage: $0 failover redis|pg|gateway|instance" >&2; exit 2; }
    failover "$2"
    ;;
  *)
    echo "usage: $0 start|stop|status|failover redis|pg|gateway|instance" >&2
    exit 2
    ;;
esac
