#!/usr/bin/env bash
# Fault, load and soak runs of the service against real Redis, PostgreSQL and Ceph RGW, started here
# on 127.0.0.1 under a state directory of their own.
#
#   faults.sh [short|long]
#
# faults  while 32 clients upload through two instances (APP_NODE 1 and 2): Redis, PostgreSQL (the
#         postmaster and its backends) and radosgw each paused with SIGSTOP for 5 s, Redis restarted,
#         PostgreSQL restarted (the Ceph OSD is never stopped). Every request must get an answer within
#         its time-outs, both instances must serve again afterwards without a restart, and the ledger of
#         every tenant of the run must hold (see check_ledger).
# load    two instances, 64 clients, 32 tenants with small capacities: no tenant above its capacity,
#         the accepted bytes equal to the tenant's running total and to its rows.
# failover (long form only) on the deployment of scripts/cluster.sh: 16 clients through haproxy while
#         the Redis master is killed (the sentinels promote the replica), the PostgreSQL primary is
#         stopped and the standby promoted, a gateway is killed, an instance is killed; each run in the
#         table, with the failover's own time beside the ledger.
# soak    mixed uploads (1 KiB to 7 MiB) through one instance; resident memory, open fds and threads
#         sampled every 10 s (5 s in the short form). Long form: 10 minutes, after the first 2 minutes
#         the fitted RSS slope under 1 MB/min and fds and threads not growing. The short form prints
#         its series and checks fds and threads only. Fds are judged without the Redis and PostgreSQL
#         pools' connections (from /metrics, so a pool filling up on a fresh instance is no leak): at
#         the end at most a few per client (object-store handles made for calls at once) above the
#         count after the warm-up.
# proxy-random (long form) while 32 clients upload: for 5 s, at random points, the fault proxies in front
#         of Redis, PostgreSQL and the object store reset, stall (1.5 s) or refuse (0.8 s) connections, or
#         break the next request of a chosen kind (the total's SET, the lock's SET, the row's INSERT, the
#         object's PUT, its DELETE, ...) before it, at a byte of it, or after it with its reply lost.
#
# In the long form each fault and failover run has 8 more clients of 4 tenants of their own, which send
# every file under an Idempotency-Key of its own and send it again under that key until it is accepted;
# for their tenants the ledger is strict (no object without its row, the total exactly the accepted
# sizes), except after a Redis restart and in the Redis failover with waitReplicas 0, where a record can
# be lost. Their rows in the table end in "-key".
#
# In the long form the instances reach the servers only through those proxies (bin/oss-fault-proxy),
# which pass everything on outside the proxy-random run; the checks reach the servers directly.
#
# The short form (the test command's) keeps each run to seconds and paces the clients; the long form is
# for hand runs. Prints a table (run, requests, errors, unanswered, max latency, recovery, ledger) and
# exits non-zero when any check fails.
#
# Environment: OSS_FAULTS_BUILD (build directory with bin/oss, bin/oss-token, bin/oss-load; default:
# build/, made here as a Release build like scripts/run.sh does), OSS_FAULTS_STATE (default
# <build>/faults-state), OSS_FAULTS_PORT (first port to try, default 16600), OSS_FAULTS_RUNS (which of
# "faults load failover soak" to run, default all; failover only in the long form), OSS_FAULTS_KEYED
# (1: the clients retrying by key in the short form too; 0: not in the long form), OSS_JOBS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

form=${1:-short}
case $form in short | long) ;; *)
  echo "usage: $0 [short|long]" >&2
  exit 2
  ;;
esac

if [ -z "${OSS_FAULTS_BUILD:-}" ]; then
  "$root/scripts/deps.sh" run
  "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF -DOSS_BENCH=OFF
fi
build=$(cd "${OSS_FAULTS_BUILD:-$root/build}" && pwd)
bin=$build/bin
tools="oss oss-token oss-load"
[ "$form" = short ] || tools="$tools oss-fault-proxy"
for b in $tools; do
  [ -x "$bin/$b" ] || {
    echo "faults.sh: $bin/$b is missing" >&2
    exit 2
  }
done
state=${OSS_FAULTS_STATE:-$build/faults-state}
pgbin=${OSS_PG_BIN:-/usr/lib/postgresql/15/bin}
ensure_packages jq curl redis-tools postgresql-client-15

if [ "$form" = long ]; then
  fault_lead=5 fault_tail=10 fault_pause=0 fault_max=262144
  load_seconds=60 soak_seconds=600 soak_every=10 soak_warmup=120 soak_clients=4 soak_pause=1000
  store=bluestore store_size=20G
else
  fault_lead=2 fault_tail=3 fault_pause=150 fault_max=65536
  load_seconds=8 soak_seconds=25 soak_every=5 soak_warmup=5 soak_clients=2 soak_pause=300
  store=memstore store_size=1G
fi
handler_timeout_s=15
# A request unanswered this long counts as a hang.
client_timeout_ms=30000

mkdir -p "$state"
state=$(cd "$state" && pwd)
rm -rf "$state/run"
mkdir -p "$state/run"
run=$state/run

# Ports in a row from OSS_FAULTS_PORT up, each the first free one after the last.
redis_port=$(free_port "${OSS_FAULTS_PORT:-16600}")
pg_port=$(free_port $((redis_port + 1)))
s3_port=$(free_port_pair $((pg_port + 1)))
a_port=$(free_port $((s3_port + 2)))
a_admin=$(free_port $((a_port + 1)))
b_port=$(free_port $((a_admin + 1)))
b_admin=$(free_port $((b_port + 1)))

log() { echo "[faults $(date +%T)] $*" >&2; }

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
  for p in "${instance_pids[@]:-}"; do [ -z "$p" ] || kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids_proxy[@]:-}"; do [ -z "$p" ] || kill -TERM "$p" 2>/dev/null || true; done
  "$root/scripts/ceph-rgw.sh" stop "$state/s3" >/dev/null 2>&1 || true
  "$root/scripts/redis.sh" stop "$state/redis" >/dev/null 2>&1 || true
  "$root/scripts/pg.sh" stop "$state/pg" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# ---------------------------------------------------------------- servers
log "servers: Redis $redis_port, PostgreSQL $pg_port, Ceph RGW $s3_port ($store)"
"$root/scripts/redis.sh" start "$state/redis" "$redis_port" >/dev/null
"$root/scripts/pg.sh" start "$state/pg" "$pg_port" >/dev/null
pg_link="postgresql://postgres@127.0.0.1:$pg_port/oss"
psql_() { "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 "$pg_link" "$@"; }
if [ -z "$("$pgbin/psql" -X -At -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "SELECT 1 FROM pg_database WHERE datname = 'oss'")" ]; then
  "$pgbin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE oss"
fi
PGOPTIONS="-c client_min_messages=warning" psql_ -f "$root/oss/sql/schema.sql"
s3_access=faults-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
s3_secret=$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')
s3_region=us-east-1
S3_ACCESS_KEY=$s3_access S3_SECRET_KEY=$s3_secret S3_REGION=$s3_region CEPH_OBJECTSTORE=$store \
  CEPH_BLOCK_SIZE=$store_size "$root/scripts/ceph-rgw.sh" start "$state/s3" "$s3_port" >/dev/null 2>"$run/ceph.log" || {
  cat "$run/ceph.log" >&2
  exit 1
}
redis_() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }

# ---------------------------------------------------------------- proxies (long form)
declare -A proxy_fd=()
# start_proxy NAME LISTEN UPSTREAM PROTOCOL: commands go to it through a FIFO held open here.
start_proxy() {
  mkfifo "$run/$1.cmd"
  "$bin/oss-fault-proxy" --listen "$2" --upstream "$3" --protocol "$4" <"$run/$1.cmd" >"$run/$1-proxy.out" 2>&1 &
  pids_proxy+=($!)
  local fd
  exec {fd}>"$run/$1.cmd"
  proxy_fd[$1]=$fd
  local i
  for i in $(seq 1 100); do
    grep -q "^listening on" "$run/$1-proxy.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "faults.sh: the $1 proxy did not start: $(cat "$run/$1-proxy.out")" >&2
  exit 1
}
proxy_cmd() { echo "$2" >&"${proxy_fd[$1]}"; }
pids_proxy=()
redis_via=$redis_port pg_via=$pg_port s3_via=$s3_port
if [ "$form" = long ]; then
  redis_via=$(free_port $((b_admin + 1)))
  pg_via=$(free_port $((redis_via + 1)))
  s3_via=$(free_port $((pg_via + 1)))
  start_proxy redis "$redis_via" "$redis_port" redis
  start_proxy pg "$pg_via" "$pg_port" postgres
  start_proxy s3 "$s3_via" "$s3_port" http
  log "proxies: Redis via $redis_via, PostgreSQL via $pg_via, Ceph RGW via $s3_via"
fi

# ---------------------------------------------------------------- instances
hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
token_prefix="faults:tok:"
token_encrypt=$(hex 16) token_iv=$(hex 8) token_sign=$(hex 16)
write_config() { # FILE PORT ADMIN
  cat >"$1" <<YAML
server:
  address: "127.0.0.1:$2"
  adminAddress: "127.0.0.1:$3"
  name: "oss"
  handlerTimeout: "${handler_timeout_s}s"
logger:
  level: "info"
redis:
  default:
    address: "127.0.0.1:$redis_via"
token:
  keyPrefix: "$token_prefix"
  encryptKey: "$token_encrypt"
  iv: "$token_iv"
  signKey: "$token_sign"
minio:
  endpoint: "127.0.0.1:$s3_via"
  accessKey: "$s3_access"
  secretKey: "$s3_secret"
  region: "$s3_region"
filePrefix: "http://127.0.0.1:$s3_port"
oss:
  capacitySize: 1048576
database:
  default:
    link: "postgresql://postgres@127.0.0.1:$pg_via/oss"
YAML
  chmod 600 "$1"
}
write_config "$run/a.yaml" "$a_port" "$a_admin"
write_config "$run/b.yaml" "$b_port" "$b_admin"

instance_pids=()
start_instance() { # NAME NODE CONFIG ADMIN
  (cd "$run" && APP_NODE=$2 APP_CONFIG=$3 exec "$bin/oss" >>"$run/$1.out" 2>>"$run/$1.log") &
  instance_pids+=($!)
  local i
  for i in $(seq 1 300); do
    [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$4/readyz")" = 200 ] && return 0
    kill -0 "${instance_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "faults.sh: instance $1 did not become ready; last lines of $run/$1.log:" >&2
  tail -n 20 "$run/$1.log" >&2
  exit 1
}
start_instance a 1 "$run/a.yaml" "$a_admin"
start_instance b 2 "$run/b.yaml" "$b_admin"
pid_a=${instance_pids[0]} pid_b=${instance_pids[1]}
url_a="http://127.0.0.1:$a_port/file/uploadFile"
url_b="http://127.0.0.1:$b_port/file/uploadFile"
log "instances: a (node 1) on $a_port, b (node 2) on $b_port"

# logins FILE TENANT...: a login token for one user of each tenant, as "tenant<TAB>token" lines.
logins() {
  local file=$1 t
  shift
  : >"$file"
  for t in "$@"; do
    printf '%s\t%s\n' "$t" "$("$bin/oss-token" --config "$run/a.yaml" --user "u$t" --tenant "$t" --ttl 7200)" >>"$file"
  done
}

# ---------------------------------------------------------------- faults
children_of() { ps -o pid= --ppid "$1" | tr -d ' '; }
pause_redis() { pause "$(cat "$state/redis/redis.pid")"; }
# The postmaster and its backends.
pause_pg() {
  local pm
  pm=$(cat "$state/pg/pg.pid")  # the postmaster (pg.sh keeps it beside the cluster, wherever that lies)
  mapfile -t backends < <(children_of "$pm")
  pause "$pm" "${backends[@]}"
}
pause_rgw() { pause "$(cat "$state/s3/run/client.rgw.a.pid")"; }
pause() { # PIDS...: SIGSTOP for 5 s
  pids=("$@")
  kill -STOP "${pids[@]}"
  sleep 5
  kill -CONT "${pids[@]}"
  pids=()
}
# The login records live in Redis and go with it: kept aside and written back once it is up again, as
# the login service's users would log in again.
restart_redis() {
  local t saved=()
  for t in "${tenants[@]}"; do saved+=("$(redis_ -n 1 GET "${token_prefix}u$t")"); done
  "$root/scripts/redis.sh" stop "$state/redis"
  "$root/scripts/redis.sh" start "$state/redis" "$redis_port" >/dev/null
  restarted_ms=$(date +%s%3N)
  local i=0
  for t in "${tenants[@]}"; do
    redis_ -n 1 SET "${token_prefix}u$t" "${saved[$i]}" EX 7200 >/dev/null
    i=$((i + 1))
  done
}
restart_pg() {
  "$root/scripts/pg.sh" stop "$state/pg"
  "$root/scripts/pg.sh" start "$state/pg" "$pg_port" >/dev/null
}

# ---------------------------------------------------------------- ledger
# objects TENANT: "key<TAB>size" of every object in the tenant's bucket, by signed ListObjectsV2 pages
# (each from after the last key of the one before; keys are plain ASCII).
empty_sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
objects() {
  local bucket=tenantid-$1 after="" xml page
  while :; do
    local q="list-type=2&max-keys=1000"
    [ -z "$after" ] || q="$q&start-after=$(printf '%s' "$after" | jq -sRr @uri)"
    xml=$(curl -s -m 30 --aws-sigv4 "aws:amz:$s3_region:s3" --user "$s3_access:$s3_secret" \
      -H "x-amz-content-sha256: $empty_sha256" "http://127.0.0.1:$s3_port/$bucket?$q")
    case $xml in *NoSuchBucket*) return 0 ;; *ListBucketResult*) ;; *)
      echo "faults.sh: listing $bucket failed: $xml" >&2
      return 1
      ;;
    esac
    page=$(printf '%s' "$xml" | sed 's/<Contents>/\n/g' | sed -n 's|.*<Key>\([^<]*\)</Key>.*<Size>\([0-9]*\)</Size>.*|\1\t\2|p')
    [ -z "$page" ] || printf '%s\n' "$page"
    case $xml in *"<IsTruncated>true</IsTruncated>"*) ;; *) return 0 ;; esac
    after=$(printf '%s\n' "$page" | tail -n 1 | cut -f1)
  done
}

# check_ledger NAME JOURNAL [ACCEPTED_FROM_MS]: the ledger of every tenant of the journal, from the
# journal (what the clients were told), the file rows, the running totals (Redis, else the tenant's row),
# the bucket listings and the instances' logs (uploads logged as uncertain, by trace id):
#   - every accepted upload has its row and its object, and no row lacks its object;
#   - the running total is not below the sum of the accepted sizes;
#   - the excess is at most the sizes of the uploads that failed;
#   - objects without a row are no more than the uploads logged as uncertain.
# With ACCEPTED_FROM_MS (Redis restarted then, its totals lost) only uploads sent from then on count
# towards the total, and those sent before may make up the excess. An accepted file counts once however
# many answers named it (a replay under its key names the first one's object).
# With "strict" as the fourth argument (a journal of oss-load --retry-by-key, whose every file was sent
# again under its key until it was accepted) nothing may be left uncertain: every file of the journal
# accepted, under one object key whatever the attempts, every row and every object one of those, and
# the running total exactly the accepted sizes.
# Prints "ok" or the violations; returns 1 on a violation.
check_ledger() {
  local name=$1 journal=$2 from=${3:-0} strict=${4:-} dir=$run/ledger-$1
  mkdir -p "$dir"
  rm -f "$dir/violations"
  local list
  list=$(tail -n +2 "$journal" | cut -f4 | sort -un | paste -sd,)
  psql_ -F $'\t' -c "SELECT tenant_id, file_url, file_size FROM file WHERE tenant_id IN ($list)" >"$dir/rows"
  psql_ -F $'\t' -c "SELECT tenant_id, used_oss_size FROM tenant_oss_total WHERE tenant_id IN ($list)" >"$dir/flushed"
  : >"$dir/objects" && : >"$dir/totals"
  local t
  for t in ${list//,/ }; do
    objects "$t" >"$dir/listing" || echo "listing failed" >>"$dir/violations"
    sed "s/^/$t\t/" "$dir/listing" >>"$dir/objects"
    printf '%s\t%s\n' "$t" "$(redis_ GET "oss:total:tenantId-$t" | jq -r '.usedOssSize // empty' 2>/dev/null)" >>"$dir/totals"
  done
  # The trace ids of the lines that report an uncertain outcome, with the object key when named.
  grep -h -e '上传结果不确定' -e '文件记录写入结果不确定' "${ledger_logs[@]}" 2>/dev/null |
    sed -n 's/^[^{]*{\([0-9a-f]\{32\}\)}.*/\1/p' | sort -u >"$dir/uncertain" || true
  awk -F'\t' -v from="$from" -v strict="$([ "$strict" = strict ] && echo 1 || echo 0)" -v out="$dir/violations" '
    FILENAME ~ /uncertain$/ { uncertain[$1] = 1; next }
    FILENAME ~ /rows$/ { k = $2; sub(/^\//, "", k); row[$1, k] = 1; rows[$1]++; rowlist[$1] = rowlist[$1] " " k; next }
    FILENAME ~ /objects$/ { obj[$1, $2] = 1; objlist[$1] = objlist[$1] " " $2; next }
    FILENAME ~ /flushed$/ { flushed[$1] = $2; next }
    FILENAME ~ /totals$/ { total[$1] = $2; next }
    FNR == 1 { next }
    {
      t = $4; tenants[t] = 1
      # The idempotency key of a journal of oss-load --retry-by-key ("-" or absent: none).
      id = (NF >= 11 && $11 != "-") ? $11 : ""
      if (id != "") { keylist[t] = keylist[t] " " id; last[t, id] = $6 " " $7 " " $10 }
      if ($6 == 200 && $7 == "0") {
        k = $9; sub(/^\//, "", k)
        if (!((t, k) in accepted)) { if ($1 >= from) sum[t] += $5; else before[t] += $5 }
        accepted[t, k] = 1
        if (!((t, k) in row)) bad[t] = bad[t] "accepted " k " has no row; "
        if (!((t, k) in obj)) bad[t] = bad[t] "accepted " k " has no object; "
        if (id != "") {
          if ((t, id) in keyurl && keyurl[t, id] != k) bad[t] = bad[t] "one key accepted as " keyurl[t, id] " and " k "; "
          keyurl[t, id] = k
        }
      } else if ($10 !~ /存储服务内存不足/) {
        failed[t] += $5
        if ($8 in uncertain) nuncertain[t]++
      } else if (id != "") {
        refused[t, id] = 1
      }
    }
    END {
      violations = 0
      for (t in tenants) {
        n = split(rowlist[t], rk, " ")
        for (i = 1; i <= n; i++) if (!((t, rk[i]) in obj)) bad[t] = bad[t] "row " rk[i] " has no object; "
        n = split(objlist[t], ok, " ")
        orphans = 0
        for (i = 1; i <= n; i++) if (!((t, ok[i]) in row)) orphans++
        tot = (t in total && total[t] != "") ? total[t] : ((t in flushed) ? flushed[t] : 0)
        if (tot < sum[t] + 0) bad[t] = bad[t] "total " tot " below accepted " (sum[t] + 0) "; "
        if (strict) {
          if (orphans > 0) bad[t] = bad[t] orphans " objects without a row; "
          n = split(rowlist[t], rk, " ")
          for (i = 1; i <= n; i++) if (!((t, rk[i]) in accepted)) bad[t] = bad[t] "row " rk[i] " accepted by no answer; "
          if (tot != sum[t] + 0) bad[t] = bad[t] "total " tot " != accepted " (sum[t] + 0) "; "
          n = split(keylist[t], kk, " ")
          for (i = 1; i <= n; i++) {
            id = kk[i]
            if (!((t, id) in keyurl) && !((t, id) in refused) && !((t, id) in told)) {
              told[t, id] = 1
              bad[t] = bad[t] "a file never accepted (last answer: " last[t, id] "); "
            }
          }
        } else {
          if (orphans > nuncertain[t] + 0) bad[t] = bad[t] orphans " objects without a row, " (nuncertain[t] + 0) " uploads logged uncertain; "
          if (tot - sum[t] > failed[t] + before[t]) bad[t] = bad[t] "excess " (tot - sum[t]) " above failed " (failed[t] + before[t]) "; "
        }
        if (t in bad) { violations++; print "tenant " t ": " bad[t] >> out }
      }
      exit violations > 0
    }' "$dir/uncertain" "$dir/rows" "$dir/objects" "$dir/flushed" "$dir/totals" "$journal" || true
  [ ! -s "$dir/violations" ]
}

# ---------------------------------------------------------------- runs
runs=" ${OSS_FAULTS_RUNS:-faults load failover soak} "
# The instances' logs that check_ledger reads for uploads logged as uncertain.
ledger_logs=("$run/a.log" "$run/b.log")
wanted() { [[ $runs == *" $1 "* ]]; }
results=()
failures=0
# record NAME JOURNAL RECOVERY LEDGER: one table row from the journal.
record() {
  local row
  row=$(tail -n +2 "$2" | awk -F'\t' -v n="$1" -v rec="$3" -v led="$4" '
    { r++; if (!($6 == 200 && $7 == "0") && $10 !~ /存储服务内存不足/) e++; if ($6 == 0) u++; if ($2 > m) m = $2 }
    END { printf "%-22s %9d %7d %10d %9.2f s %9s  %s", n, r, e, u, m / 1000, rec, led }')
  results+=("$row")
}
alive() {
  kill -0 "$pid_a" 2>/dev/null && kill -0 "$pid_b" 2>/dev/null
}

# recover JOURNAL: until one upload through each instance succeeds (at most 30 s), then five more through
# each must all succeed. Prints the seconds it took; returns 1 when the service does not serve again.
recover() {
  local journal=$1 t0 url probe=$run/probe.tsv
  t0=$(date +%s%3N)
  for url in "$url_a" "$url_b"; do
    local ok=0 i
    for i in $(seq 1 60); do
      "$bin/oss-load" --target "$url" --tokens "$run/logins" --clients 1 --count 1 --seconds 10 --out "$probe" \
        --max-size 4096 --timeout-ms "$client_timeout_ms" --seed "$RANDOM" 2>/dev/null || true
      tail -n +2 "$probe" >>"$journal"
      if [ "$(tail -n +2 "$probe" | cut -f6,7)" = $'200\t0' ]; then
        ok=1
        break
      fi
      sleep 0.5
    done
    [ "$ok" = 1 ] || return 1
  done
  for url in "$url_a" "$url_b"; do
    "$bin/oss-load" --target "$url" --tokens "$run/logins" --clients 1 --count 5 --seconds 30 --out "$probe" \
      --max-size 4096 --timeout-ms "$client_timeout_ms" --seed "$RANDOM" 2>/dev/null || true
    tail -n +2 "$probe" >>"$journal"
    [ "$(tail -n +2 "$probe" | awk -F'\t' '$6 == 200 && $7 == "0"' | wc -l)" = 5 ] || return 1
  done
  awk -v a="$t0" -v b="$(date +%s%3N)" 'BEGIN { printf "%.1f s", (b - a) / 1000 }'
}

tenant_base=$((1000000 + RANDOM * 100))
phase=0
# Beside the clients of each fault and failover run (long form; OSS_FAULTS_KEYED=1 in the short form
# too): 8 clients of 4 tenants of their own that send every file under an Idempotency-Key of its own and
# send it again under that key until it is accepted (oss-load --retry-by-key, for up to key_retry_s:
# past the in-progress record of a holder that died, which stands for the handler time-out and 20 s
# more). Their tenants' ledger is checked strictly: once the retries are done nothing is uncertain.
keyed=${OSS_FAULTS_KEYED:-$([ "$form" = long ] && echo 1 || echo 0)}
key_retry_s=$((3 * (handler_timeout_s + 20)))
# start_keyed NAME LOGINS SECONDS SEED TARGET...: starts them; their journal is $run/NAME-key.tsv.
start_keyed() {
  local name=$1 logins_file=$2 seconds=$3 seed=$4 target targets=()
  shift 4
  for target in "$@"; do targets+=(--target "$target"); done
  "$bin/oss-load" "${targets[@]}" --tokens "$logins_file" --clients 8 --seconds "$seconds" \
    --out "$run/$name-key.tsv" --min-size 1024 --max-size "$fault_max" --pause-ms "$fault_pause" \
    --timeout-ms "$client_timeout_ms" --retry-by-key "$key_retry_s" --seed "$seed" 2>>"$run/load.log" &
  keyed_load=$!
}
# judge_keyed NAME FROM_MS STRICT [LATE_MS]: waits for them, checks their ledger (FROM_MS as for
# check_ledger; strictly unless STRICT is "no": a record may have gone with Redis) and adds their row to
# the table. Files whose last attempt had
# no answer, and attempts answered after LATE_MS (default: the handler's time-out and 5 s; 0: none),
# count as hangs.
judge_keyed() {
  local name=$1-key journal=$run/$1-key.tsv ledger late lim=${4:-$(((handler_timeout_s + 5) * 1000))}
  wait "$keyed_load" || true
  local mode=strict
  [ "$3" != no ] || mode=""
  if check_ledger "$name" "$journal" "$2" $mode; then
    ledger=ok
    [ -n "$mode" ] || ledger="ok (not strict: a record may go with Redis)"
  else
    ledger="VIOLATED (see $run/ledger-$name/violations)"
  fi
  record "$name" "$journal" "-" "$ledger"
  late=$(tail -n +2 "$journal" | awk -F'\t' -v lim="$lim" '
    { final[$11] = $6 } lim > 0 && $6 != 0 && $2 > lim { n++ }
    END { for (k in final) if (final[k] == 0) n++; print n + 0 }')
  if [[ $ledger != ok* ]] || [ "$late" != 0 ]; then
    failures=$((failures + 1))
    [ "$late" = 0 ] || log "$name: $late files unanswered or attempts answered after the handler time-out"
    [[ $ledger == ok* ]] || head -n 20 "$run/ledger-$name/violations" >&2
  fi
}
# fault NAME ACTION...: 32 clients through both instances; the action runs after the lead time.
fault() {
  local name=$1
  shift
  phase=$((phase + 1))
  tenants=()
  local k
  for k in $(seq 0 7); do tenants+=($((tenant_base + phase * 100 + k))); done
  logins "$run/logins" "${tenants[@]}"
  local journal=$run/$name.tsv seconds=$((fault_lead + 5 + fault_tail))
  log "$name: 32 clients for ${seconds}s$([ "$keyed" = 1 ] && echo ", 8 more retrying by key")"
  "$bin/oss-load" --target "$url_a" --target "$url_b" --tokens "$run/logins" --clients 32 --seconds "$seconds" \
    --out "$journal" --min-size 1024 --max-size "$fault_max" --pause-ms "$fault_pause" \
    --timeout-ms "$client_timeout_ms" --seed "$phase" 2>>"$run/load.log" &
  local load=$!
  if [ "$keyed" = 1 ]; then
    local keyed_tenants=()
    for k in $(seq 50 53); do keyed_tenants+=($((tenant_base + phase * 100 + k))); done
    logins "$run/logins-key" "${keyed_tenants[@]}"
    # restart_redis writes their login records back too.
    tenants+=("${keyed_tenants[@]}")
    start_keyed "$name" "$run/logins-key" "$seconds" $((phase + 1000)) "$url_a" "$url_b"
  fi
  sleep "$fault_lead"
  restarted_ms=0
  "$@"
  wait "$load" || true
  local recovery="-" ledger
  if ! alive; then
    recovery="crashed"
  elif ! recovery=$(recover "$journal"); then
    recovery="not serving"
  fi
  if check_ledger "$name" "$journal" "$restarted_ms"; then ledger="ok"; else ledger="VIOLATED (see $run/ledger-$name/violations)"; fi
  record "$name" "$journal" "$recovery" "$ledger"
  [ "$keyed" != 1 ] || judge_keyed "$name" "$restarted_ms" "$([ "$restarted_ms" = 0 ] && echo yes || echo no)"
  # Answers past the handler's time-out and requests without an answer count as hangs.
  local late
  late=$(tail -n +2 "$journal" | awk -F'\t' -v lim=$(((handler_timeout_s + 5) * 1000)) '$6 == 0 || $2 > lim' | wc -l)
  if [ "$ledger" != ok ] || [ "$late" != 0 ] || [[ $recovery != *" s" ]]; then
    failures=$((failures + 1))
    [ "$late" = 0 ] || log "$name: $late requests unanswered or answered after the handler time-out"
    [ "$ledger" = ok ] || head -n 20 "$run/ledger-$name/violations" >&2
  fi
}

# The long form starts with a run without a fault, as the reference of the table.
nothing() { sleep 5; }
# For 5 s, every 0.2 to 0.6 s, one fault at a random proxy; then every armed fault is taken back, so
# that the recovery's uploads meet none.
random_proxy_faults() {
  local redis_faults=("reset" "stall 1500" "refuse 800" "arm after reset SET oss:total:" "arm before reset SET oss:total:"
    "arm before reset SET oss:lock:" "arm after close SET oss:lock:" "arm after reset GET oss:total:" "arm before reset SCAN"
    "arm after reset EVALSHA")
  local pg_faults=("reset" "stall 1500" "refuse 800" "arm before reset INSERT" "arm after reset INSERT"
    "arm byte=12 reset INSERT" "arm after close SELECT" "arm before reset SELECT")
  local s3_faults=("reset" "stall 1500" "refuse 800" "arm after close PUT /" "arm byte=3000 reset PUT /"
    "arm before reset PUT /" "arm before reset DELETE /" "arm after close DELETE /" "arm after reset HEAD /"
    "arm after close GET /")
  local end=$(($(date +%s%3N) + 5000)) n=0 f
  while [ "$(date +%s%3N)" -lt "$end" ]; do
    case $((RANDOM % 3)) in
      0) f=${redis_faults[RANDOM % ${#redis_faults[@]}]} && proxy_cmd redis "$f" && echo "redis: $f" ;;
      1) f=${pg_faults[RANDOM % ${#pg_faults[@]}]} && proxy_cmd pg "$f" && echo "pg: $f" ;;
      *) f=${s3_faults[RANDOM % ${#s3_faults[@]}]} && proxy_cmd s3 "$f" && echo "s3: $f" ;;
    esac >>"$run/proxy-faults.log"
    n=$((n + 1))
    sleep "0.$((RANDOM % 5 + 2))"
  done
  for f in redis pg s3; do proxy_cmd "$f" disarm; done
  sleep 2  # the timed stalls and refusals end
  log "proxy-random: $n faults (list in $run/proxy-faults.log)"
}
if wanted faults; then
  [ "$form" = short ] || fault "none" nothing
  fault "redis-sigstop" pause_redis
  fault "pg-sigstop" pause_pg
  fault "rgw-sigstop" pause_rgw
  fault "redis-restart" restart_redis
  fault "pg-restart" restart_pg
  [ "$form" = short ] || fault "proxy-random" random_proxy_faults
fi

# ---------------------------------------------------------------- load
load_run() {
  tenants=()
  local k
  for k in $(seq 0 31); do tenants+=($((tenant_base + 9000 + k))); done
  logins "$run/logins" "${tenants[@]}"
  # Small capacities (64 KiB to 1 MiB) in the tenants' rows: the quota check starts from them.
  local values=() t
  for t in "${tenants[@]}"; do
    values+=("($t, $t, 'faults', now(), 0, $(((RANDOM % 16 + 1) * 65536)))")
  done
  psql_ -c "INSERT INTO tenant_oss_total (id, tenant_id, creator, created_at, used_oss_size, total_oss_size) VALUES $(
    IFS=,
    echo "${values[*]}"
  )"
  local journal=$run/load.tsv
  log "load: 64 clients, 32 tenants for ${load_seconds}s"
  "$bin/oss-load" --target "$url_a" --target "$url_b" --tokens "$run/logins" --clients 64 --seconds "$load_seconds" \
    --out "$journal" --min-size 1024 --max-size 65536 --pause-ms "$fault_pause" --timeout-ms "$client_timeout_ms" \
    --seed 99 2>>"$run/load.log" || true
  local ledger=ok dir=$run/ledger-load
  check_ledger load "$journal" || ledger="VIOLATED (see $dir/violations)"
  # No faults here: the accepted bytes are exactly the running total, and within the capacity.
  psql_ -F $'\t' -c "SELECT tenant_id, total_oss_size FROM tenant_oss_total WHERE tenant_id IN ($(
    IFS=,
    echo "${tenants[*]}"
  ))" >"$dir/capacity"
  if ! awk -F'\t' -v out="$dir/violations" '
    FILENAME ~ /capacity$/ { cap[$1] = $2; next }
    FILENAME ~ /totals$/ { total[$1] = $2; next }
    FNR == 1 { next }
    $6 == 200 && $7 == "0" { sum[$4] += $5 }
    END {
      bad = 0
      for (t in cap) {
        if (sum[t] + 0 > cap[t]) { print "tenant " t ": accepted " sum[t] " above capacity " cap[t] >> out; bad++ }
        if (total[t] != "" && total[t] != sum[t] + 0) { print "tenant " t ": total " total[t] " != accepted " (sum[t] + 0) >> out; bad++ }
      }
      exit bad > 0
    }' "$dir/capacity" "$dir/totals" "$journal"; then
    ledger="VIOLATED (see $dir/violations)"
  fi
  local refused
  refused=$(tail -n +2 "$journal" | awk -F'\t' '$10 ~ /存储服务内存不足/' | wc -l)
  record "load" "$journal" "-" "$ledger; $refused refused by capacity"
  if [ "$ledger" != ok ] || ! alive; then
    failures=$((failures + 1))
    [ "$ledger" = ok ] || head -n 20 "$dir/violations" >&2
  fi
}
! wanted load || load_run

# ---------------------------------------------------------------- failovers (long form)
# On the deployment of scripts/cluster.sh (three instances behind haproxy, Redis with a replica and
# three sentinels, PostgreSQL with a standby, two gateways): 16 clients through haproxy while one piece
# fails over; the same table columns and the same ledger, read from the deployment's own servers.
failover_run() {
  local cport cdir=$state/cluster
  cport=$(free_port_run $((${OSS_FAULTS_PORT:-16600} + 100)) 54)
  export OSS_CLUSTER_PORT=$cport OSS_CLUSTER_DIR=$cdir OSS_BIN=$bin/oss OSS_CLUSTER_CAPACITY_MIB=1048576
  export OSS_CLUSTER_TOKEN_PREFIX=$token_prefix OSS_CLUSTER_TOKEN_KEY=$token_encrypt OSS_CLUSTER_TOKEN_IV=$token_iv
  export OSS_CLUSTER_TOKEN_SIGN=$token_sign
  "$root/scripts/cluster.sh" stop >/dev/null 2>&1 || true
  rm -rf "$cdir"
  if ! "$root/scripts/cluster.sh" start >"$run/cluster.log" 2>&1; then
    tail -n 20 "$run/cluster.log" >&2
    failures=$((failures + 1))
    return
  fi
  # The ledger reads the deployment's servers: the master the sentinels name, the primary, the S3 front.
  local saved_redis=$redis_port saved_link=$pg_link saved_s3=$s3_port saved_access=$s3_access saved_secret=$s3_secret
  pg_link="postgresql://postgres@127.0.0.1:$((cport + 10)),127.0.0.1:$((cport + 11))/oss?target_session_attrs=read-write"
  s3_port=$((cport + 30)) s3_access=oss-cluster-access s3_secret=oss-cluster-secret
  ledger_logs=("$cdir"/oss-*/oss.log)
  local cluster_token=$run/cluster-token.yaml what k
  # The deployment's instances keep the default handler time-out (60 s): their holders' expiry is 80 s.
  local key_retry_s=$((3 * (60 + 20)))
  cp "$cdir/oss-1/config.yaml" "$cluster_token"
  for what in redis pg gateway instance; do
    phase=$((phase + 1))
    tenants=()
    for k in $(seq 0 7); do tenants+=($((tenant_base + phase * 100 + k))); done
    : >"$run/logins"
    for k in "${tenants[@]}"; do
      printf '%s\t%s\n' "$k" "$("$bin/oss-token" --config "$cluster_token" --user "u$k" --tenant "$k" --ttl 7200)" >>"$run/logins"
    done
    local journal=$run/failover-$what.tsv seconds=$((fault_lead + 10 + fault_tail))
    log "failover-$what: 16 clients through haproxy for ${seconds}s$([ "$keyed" = 1 ] && echo ", 8 more retrying by key")"
    "$bin/oss-load" --target "http://127.0.0.1:$((cport + 40))/file/uploadFile" --tokens "$run/logins" --clients 16 \
      --seconds "$seconds" --out "$journal" --min-size 1024 --max-size "$fault_max" --pause-ms "$fault_pause" \
      --timeout-ms "$client_timeout_ms" --seed "$phase" 2>>"$run/load.log" &
    local load=$!
    if [ "$keyed" = 1 ]; then
      : >"$run/logins-key"
      for k in $(seq 50 53); do
        k=$((tenant_base + phase * 100 + k))
        printf '%s\t%s\n' "$k" "$("$bin/oss-token" --config "$cluster_token" --user "u$k" --tenant "$k" --ttl 7200)" >>"$run/logins-key"
      done
      start_keyed "failover-$what" "$run/logins-key" "$seconds" $((phase + 1000)) "http://127.0.0.1:$((cport + 40))/file/uploadFile"
    fi
    sleep "$fault_lead"
    local t0 said
    t0=$(date +%s%3N)
    said=$("$root/scripts/cluster.sh" failover "$what" 2>&1 | tail -n 1) || said="failover failed: $said"
    wait "$load" || true
    redis_port=$(REDISCLI_AUTH=oss-cluster-sentinel timeout 2 redis-cli --no-auth-warning -h 127.0.0.1 -p $((cport + 2)) \
      sentinel get-master-addr-by-name oss-master | sed -n 2p | tr -d '\r')
    # Uploads succeed again: the answer of the first accepted upload after the last failed one, from the
    # failover's start.
    local recovery
    recovery=$(tail -n +2 "$journal" | sort -n | awk -F'\t' -v t0="$t0" '
      $1 + $2 >= t0 && !($6 == 200 && $7 == "0") && $10 !~ /存储服务内存不足/ { e = $1 + $2; ok = 0 }
      $1 + $2 >= t0 && $6 == 200 && $7 == "0" && !ok { ok = $1 + $2 }
      END { if (ok) printf "%.1f s", (e ? ok - t0 : 0) / 1000; else print "never" }')
    local ledger late
    if check_ledger "failover-$what" "$journal"; then ledger="ok"; else ledger="VIOLATED (see $run/ledger-failover-$what/violations)"; fi
    record "failover-$what" "$journal" "$recovery" "$ledger; ${said#*] }"
    late=$(tail -n +2 "$journal" | awk -F'\t' '$6 == 0' | wc -l)
    if [ "$ledger" != ok ] || [ "$late" != 0 ] || [ "$recovery" = never ]; then failures=$((failures + 1)); fi
    # With waitReplicas 0 a record written just before the Redis master died may be lost with it, and a
    # retry under its key is then an upload of its own.
    if [ "$keyed" = 1 ]; then
      local strict=yes
      [ "$what" != redis ] || [ "${OSS_CLUSTER_WAIT_REPLICAS:-0}" != 0 ] || strict=no
      judge_keyed "failover-$what" 0 "$strict" 0
    fi
    # Back to a whole deployment for the next run.
    "$root/scripts/cluster.sh" start >>"$run/cluster.log" 2>&1 || true
  done
  redis_port=$saved_redis pg_link=$saved_link s3_port=$saved_s3 s3_access=$saved_access s3_secret=$saved_secret
  ledger_logs=("$run/a.log" "$run/b.log")
  "$root/scripts/cluster.sh" stop >>"$run/cluster.log" 2>&1 || true
}
[ "$form" = short ] || ! wanted failover || failover_run

# ---------------------------------------------------------------- soak
# Through instance a alone, instance b stopped first so it takes nothing of the machine.
kill -TERM "$pid_b" 2>/dev/null || true
exit_b=0
wait "$pid_b" || exit_b=$?
if [ "$exit_b" != 0 ]; then
  log "instance b exited with $exit_b after SIGTERM"
  failures=$((failures + 1))
fi
soak_status="ok"
soak_run() {
  tenants=()
  local k
  for k in $(seq 0 3); do tenants+=($((tenant_base + 9500 + k))); done
  logins "$run/logins" "${tenants[@]}"
  local journal=$run/soak.tsv samples=$run/soak-samples.tsv
  log "soak: $soak_clients clients through instance a for ${soak_seconds}s, sampled every ${soak_every}s"
  "$bin/oss-load" --target "$url_a" --tokens "$run/logins" --clients "$soak_clients" --seconds "$soak_seconds" \
    --out "$journal" --min-size 1024 --max-size $((7 * 1048576)) --pause-ms "$soak_pause" \
    --timeout-ms "$client_timeout_ms" --seed 7 2>>"$run/load.log" &
  local load=$! t0=$SECONDS
  printf 't_s\trss_kb\tfds\tthreads\tpooled\n' >"$samples"
  while kill -0 "$load" 2>/dev/null; do
    # The fds first: the scrape's own connection is not among them.
    local fds
    fds=$(find "/proc/$pid_a/fd" -mindepth 1 -maxdepth 1 | wc -l)
    printf '%s\t%s\t%s\t%s\t%s\n' $((SECONDS - t0)) "$(awk '/^VmRSS/ {print $2}' "/proc/$pid_a/status")" \
      "$fds" "$(awk '/^Threads/ {print $2}' "/proc/$pid_a/status")" \
      "$(curl -s -m 2 "http://127.0.0.1:$a_admin/metrics" |
        awk '/^(redis|pg)_pool_connections_open[{ ]/ { s += $NF } END { print s + 0 }')" >>"$samples"
    sleep "$soak_every"
  done
  wait "$load" || true
  local ledger=ok
  check_ledger soak "$journal" || ledger="VIOLATED (see $run/ledger-soak/violations)"
  record "soak" "$journal" "-" "$ledger"
  [ "$ledger" = ok ] || failures=$((failures + 1))
  echo "== soak series (instance a, $(basename "$(dirname "$bin")"))"
  awk -F'\t' '{ printf "%6s %10s %5s %8s %7s\n", $1, $2, $3, $4, $5 }' "$samples"
  # Least-squares slope of RSS over the samples after the warm-up; threads must not be higher in the
  # second half of that window than in its first. Fds without the pooled connections: at the end no more
  # than the allowance above the first sample after the warm-up (each client's calls at once, and the
  # readiness checker's, may add an object-store handle: its connection and its wake-up pair).
  soak_status=$(awk -F'\t' -v w="$soak_warmup" -v judge_rss="$([ "$form" = long ] && echo 1 || echo 0)" \
    -v allowance=$((3 * (soak_clients + 1))) '
    NR == 1 || $1 < w { next }
    { n++; x[n] = $1 / 60; r[n] = $2 / 1024; f[n] = $3 - $5; th[n] = $4 }
    END {
      if (n < 4) { print "too few samples"; exit }
      for (i = 1; i <= n; i++) { sx += x[i]; sr += r[i] }
      mx = sx / n; mr = sr / n
      for (i = 1; i <= n; i++) { num += (x[i] - mx) * (r[i] - mr); den += (x[i] - mx) ^ 2 }
      slope = num / den
      h = int(n / 2)
      for (i = 1; i <= n; i++) {
        if (i <= h) { if (th[i] > t1) t1 = th[i] }
        else { if (th[i] > t2) t2 = th[i] }
      }
      verdict = "ok"
      if (judge_rss && slope >= 1) verdict = "RSS GROWS"
      if (f[n] > f[1] + allowance) verdict = verdict " FDS GROW"
      if (t2 > t1) verdict = verdict " THREADS GROW"
      printf "RSS slope %.3f MB/min after %d s; fds without pooled connections %d then %d (allowance %d); threads max %d then %d: %s\n", slope, w, f[1], f[n], allowance, t1, t2, verdict
    }' "$samples")
  echo "$soak_status"
  case $soak_status in *": ok") ;; *) failures=$((failures + 1)) ;; esac
}
! wanted soak || soak_run

# ---------------------------------------------------------------- metrics
metrics_status=ok
curl -s -m 5 "http://127.0.0.1:$a_admin/metrics" >"$run/metrics.txt"
if ! promtool check metrics <"$run/metrics.txt" >"$run/promtool.out" 2>&1; then
  metrics_status="promtool: $(head -n 3 "$run/promtool.out")"
fi
for m in usage_flush_runs_total usage_flush_failures_total usage_flush_duration_seconds_count uploads_total \
  upload_bytes_total lock_attempts_total redis_calls_total pg_calls_total s3_calls_total \
  process_resident_memory_bytes process_open_fds process_threads; do
  grep -q "^$m" "$run/metrics.txt" || metrics_status="missing $m"
done
[ "$metrics_status" = ok ] || failures=$((failures + 1))

# ---------------------------------------------------------------- end
kill -TERM "$pid_a" 2>/dev/null || true
exit_a=0
wait "$pid_a" || exit_a=$?
instance_pids=()
[ "$exit_a" = 0 ] || {
  log "instance a exited with $exit_a after SIGTERM"
  failures=$((failures + 1))
}

# Sanitizer reports of either instance (a sanitizer build) fail the run.
if grep -l -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'runtime error:' "$run/a.log" "$run/b.log" >&2; then
  log "sanitizer reports in the instance logs above"
  failures=$((failures + 1))
fi

echo "== faults.sh $form ($(basename "$build"))"
printf '%-22s %9s %7s %10s %11s %9s  %s\n' run requests errors unanswered "max latency" recovery ledger
printf '%s\n' "${results[@]}"
echo "soak: $soak_status"
echo "metrics: $metrics_status"
echo "instance logs: $run/a.log $run/b.log"
if [ "$failures" -ne 0 ]; then
  echo "faults.sh: $failures checks failed" >&2
  exit 1
fi
