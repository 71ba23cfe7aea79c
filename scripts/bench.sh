#!/usr/bin/env bash
# Benchmarks of the HTTP front, each printed as a ratio against a reference measured in the same run:
#   1. the service stack (envelope, tracing middleware) on GET /bench/hello against nginx serving the
#      same bytes as a static file, with as many nginx workers as our server has I/O threads; beside
#      it the same handler on the handler pool (GET /bench/pooled), as routes that may block run;
#   2. tracing on against off on the pooled route (TRACE_PATH), the kind uploads use: the spans exported
#      over OTLP/HTTP to the test receiver (counting only), against a server with tracing off, same run;
#   3. memory and threads of our server idle and holding IDLE_CONNECTIONS keep-alive connections
#      (nginx beside it for the same connections);
#   2c. memory of request bodies held in flight, bounded by the body budget, against the idle RSS;
#   2b. memory with the collector down: POSTs of large JSON bodies (recorded on their spans) against the
#      server's idle RSS in the same run;
#   4. the multipart parser against memcpy, the span benchmark, and the process-local cache against a
#      std::unordered_map under one mutex;
#   5. the data-access layer against a throw-away PostgreSQL and Redis: the select rewrite and digest
#      against MD5 of the same text, a read from the process result cache against the same read from
#      PostgreSQL, an insert through the layer against the bare driver call on one connection (with an
#      empty Redis and with 100,000 unrelated keys; and both in alternation, so machine load falls on
#      both alike).
#   6. uploads at the object store, on a throw-away Ceph RGW (bluestore) started for the run, with its
#      tcp_nodelay at 1 and then unset (S3_NODELAY): for each of S3_SIZES, interleaved rounds of the
#      service (bin/oss of this build, oss.bucketCheckInterval 0, a throw-away Redis and PostgreSQL,
#      one tenant per client) against the same requests sent directly by the project's S3 client (the
#      bucket check and the policy read together, then the PUT, or the multipart upload above a part),
#      a second instance with the interval at 60 s against a bare PUT; median of the per-round ratios
#      and their spread, against the targets; and beside them (tcp_nodelay=1) the upload servers of
#      tools/upload-peers (express + multer + multer-s3 as one process and as a cluster of as many
#      workers as the service has I/O threads; @tus/server + @tus/s3-store), with the peak memory of
#      each side's processes; uploadowed and putowed, direct and put with the work the service owes an
#      upload besides the store's done directly on its Redis and PostgreSQL (login record, lock, total,
#      row, cache drop), the references that count that work; the service with an Idempotency-Key of
#      its own on every upload (keyed) against the same uploads without one (target at 1 MiB: 0.95).
#   7. the caller identity on the login-token path against a bare GET of the same record on the same
#      connection of a throw-away Redis.
#   8. the cost of acknowledged writes: uploads through two instances of the service on one Redis group
#      (master, one replica, three sentinels; scripts/redis.sh group), one with redis.default.waitReplicas
#      1 and one with 0, same PostgreSQL and gateway (memstore), in interleaved rounds; the median of the
#      per-round ratios of uploads per second (1 against 0) and their spread, with the machine's load.
# All traffic goes to 127.0.0.1; every run is bounded in time and stops by itself.
#
# Settings (environment):
#   DURATION=10          seconds of each wrk measurement (a 2 s warm-up precedes each)
#   ROUNDS=2             measurements of each side, in alternating order; the best of each is compared
#   CONNECTIONS=64       wrk connections
#   WRK_THREADS          wrk threads (default: 4, at most the number of cores)
#   IO_THREADS           I/O threads of our server = nginx worker processes (default: 2, 1 below 4 cores)
#   HANDLER_THREADS=4    handler pool of our server (the route does not block)
#   IDLE_CONNECTIONS=10000  keep-alive connections held for the memory figures
#   PIN=0                1: pin each server to the first IO_THREADS cores and wrk to the others; in the
#                        data-access section, the benchmark, Redis and PostgreSQL to cores of their own
#   SPAN_POSTS=200 SPAN_POST_MIB=4 SPAN_POST_PARALLEL=16   the POSTs of section 2b
#   BODY_CONNECTIONS=300 BODY_MIB=8 BODY_BUDGET_MIB=256   section 2c: connections holding unfinished
#                        bodies of BODY_MIB MiB minus one byte, with server.maxInflightBodyBytes at BODY_BUDGET_MIB
#   SECTIONS="http trace spanmem bodymem memory micro db s3 identity ack"   which parts to run
#   TRACE_PATH=/bench/pooled   the route of section 2 (/bench/hello runs on the I/O threads)
#   DB_PG_PORT, DB_REDIS_PORT   first ports tried for the data-access section's servers (25432, 26379)
#   S3_SIZES="65536 1048576 16777216"   file sizes of section 6 (S3_SIZE: one size); 1073741824 is
#                        affordable with S3_LARGE_SECONDS of 20 or so
#   S3_CLIENTS=32, S3_LARGE_CLIENTS=8   clients up to 1 MiB, and above it; S3_HUGE_CLIENTS (1) from 256 MiB
#                        (S3_SIZES=268435456 S3_HUGE_CLIENTS=16: sixteen concurrent uploads of 256 MiB)
#   S3_ROUNDS=3, S3_SECONDS=5, S3_LARGE_SECONDS=10   rounds of section 6, and seconds of each side in
#                        each (one warm-up second before), up to 1 MiB and above it
#   S3_NODELAY="1 unset"  the gateway's tcp_nodelay in turn; S3_PEERS=0 leaves the upload servers out
#   S3_MODES             the sides of section 6 (default "service keyed upload uploadowed service60 put
#                        putowed slowack" and the peers; e.g. "service keyed" for the key's cost alone)
#   S3_OBJECTSTORE=bluestore, S3_BLOCK_SIZE=10G   the gateway's store (memstore: in RAM, for a machine
#                        short of disk) and its size
#   S3_IO_THREADS        the services' server.ioThreads = the cluster's workers (default: cores, at most 8)
#   S3_PORT=18500, OSS_PORT=18600   first ports tried for section 6's gateway, services and peers
#   ACK_ROUNDS=5, ACK_SECONDS=5, ACK_CLIENTS=16, ACK_SIZE=32768   section 8: rounds, seconds of each side
#                        in each (one warm-up second before), clients (a tenant each) and file size
#   ACK_PORT=18700       first port tried for section 8's servers
#   BUILD_DIR=build-bench, SKIP_BUILD=1 to use an existing build, KEEP_STATE=1 to keep logs
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

cores=$(nproc)
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-$((cores < 4 ? cores : 4))}
if [ -z "${IO_THREADS:-}" ]; then
  IO_THREADS=$((cores >= 4 ? 2 : 1))
fi
HANDLER_THREADS=${HANDLER_THREADS:-4}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
PIN=${PIN:-0}
ROUNDS=${ROUNDS:-2}
SECTIONS=${SECTIONS:-"http trace spanmem bodymem memory micro db s3 identity ack"}
BODY_CONNECTIONS=${BODY_CONNECTIONS:-300}
BODY_MIB=${BODY_MIB:-8}
BODY_BUDGET_MIB=${BODY_BUDGET_MIB:-256}
TRACE_PATH=${TRACE_PATH:-/bench/pooled}
SPAN_POSTS=${SPAN_POSTS:-200}
SPAN_POST_MIB=${SPAN_POST_MIB:-4}
SPAN_POST_PARALLEL=${SPAN_POST_PARALLEL:-16}
S3_CLIENTS=${S3_CLIENTS:-32}
BUILD_DIR=${BUILD_DIR:-$root/build-bench}
bin=$BUILD_DIR/bin

for v in DURATION CONNECTIONS WRK_THREADS IO_THREADS HANDLER_THREADS IDLE_CONNECTIONS ROUNDS SPAN_POSTS SPAN_POST_MIB \
  SPAN_POST_PARALLEL S3_CLIENTS BODY_CONNECTIONS BODY_MIB BODY_BUDGET_MIB; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive integer, not '${!v}'" >&2; exit 2; }
done
[ "$WRK_THREADS" -le "$CONNECTIONS" ] || WRK_THREADS=$CONNECTIONS
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

# ---------------------------------------------------------------------------------------------------
# Build

if [ -z "${SKIP_BUILD:-}" ]; then
  "$root/scripts/deps.sh" bench
  echo "== building (Release) in $BUILD_DIR"
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF -DOSS_BENCH=ON >/dev/null
  targets=(http_bench_server idle_connections multipart_bench cache_bench db_bench s3_bench identity_bench oss oss-token)
  # The span benchmark is built when its module is there.
  if cmake --build "$BUILD_DIR" --target help 2>/dev/null | grep -q '^trace_bench:'; then targets+=(trace_bench); fi
  jobs=${OSS_JOBS:-$((cores < 8 ? cores : 8))}
  cmake --build "$BUILD_DIR" -j "$jobs" --target "${targets[@]}" >"$BUILD_DIR/bench-build.log" 2>&1 || {
    tail -40 "$BUILD_DIR/bench-build.log" >&2
    exit 1
  }
fi
for b in http_bench_server idle_connections; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b (build first or unset SKIP_BUILD)" >&2; exit 1; }
done
for t in wrk nginx; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "missing $t (scripts/deps.sh bench)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# ---------------------------------------------------------------------------------------------------
# State, processes and clean-up

state=$(mktemp -d "${TMPDIR:-/tmp}/oss-bench.XXXXXX")
otlp_dir=$state/otlp
s3_dir=$state/ceph
cleanup() {
  local f
  for f in "$state"/*.pid; do
    [ -e "$f" ] || continue
    case "$(basename "$f")" in
      nginx.pid) stop_pid "$f" nginx ;;
      idle*.pid | bodymem-client.pid) stop_pid "$f" idle_connections ;;
      oss*.pid) stop_pid "$f" "$bin/oss" ;;
      peer-*.pid) stop_pid "$f" server.js ;;
      *) stop_pid "$f" http_bench_server ;;
    esac
  done
  if [ -d "$otlp_dir" ]; then "$root/scripts/otlp-receiver.sh" stop "$otlp_dir" >/dev/null 2>&1 || true; fi
  if [ -d "$state/pg" ]; then "$root/scripts/pg.sh" stop "$state/pg" >/dev/null 2>&1 || true; fi
  if [ -d "$state/id-redis" ]; then "$root/scripts/redis.sh" stop "$state/id-redis" >/dev/null 2>&1 || true; fi
  if [ -d "$state/redis" ]; then "$root/scripts/redis.sh" stop "$state/redis" >/dev/null 2>&1 || true; fi
  if [ -d "$state/oss-pg" ]; then "$root/scripts/pg.sh" stop "$state/oss-pg" >/dev/null 2>&1 || true; fi
  if [ -d "$state/oss-redis" ]; then "$root/scripts/redis.sh" stop "$state/oss-redis" >/dev/null 2>&1 || true; fi
  if [ -d "$s3_dir" ]; then "$root/scripts/ceph-rgw.sh" purge "$s3_dir" >/dev/null 2>&1 || true; fi
  if [ -d "$state/ack/ceph" ]; then "$root/scripts/ceph-rgw.sh" purge "$state/ack/ceph" >/dev/null 2>&1 || true; fi
  if [ -d "$state/ack/pg" ]; then "$root/scripts/pg.sh" stop "$state/ack/pg" >/dev/null 2>&1 || true; fi
  if [ -d "$state/ack/redis" ]; then "$root/scripts/redis.sh" stop-group "$state/ack/redis" >/dev/null 2>&1 || true; fi
  if [ -n "${KEEP_STATE:-}" ]; then echo "state kept in $state"; else rm -rf "$state"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Descriptors for the idle connections: the client and the servers inherit this limit.
need_fd=$((IDLE_CONNECTIONS + 512))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_fd" ]; then
  ulimit -n "$need_fd" 2>/dev/null || ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
fi
fd_limit=$(ulimit -n)
if [ "$fd_limit" != unlimited ] && [ "$fd_limit" -lt "$need_fd" ]; then
  echo "note: open-file limit is $fd_limit; holding $((fd_limit - 512)) idle connections instead of $IDLE_CONNECTIONS"
  IDLE_CONNECTIONS=$((fd_limit - 512))
fi

server_cpus=""
wrk_cpus=""
if [ "$PIN" = 1 ]; then
  if [ "$cores" -gt "$IO_THREADS" ] && command -v taskset >/dev/null; then
    server_cpus="0-$((IO_THREADS - 1))"
    wrk_cpus="$IO_THREADS-$((cores - 1))"
  else
    echo "note: PIN=1 needs taskset and more cores than IO_THREADS; not pinning"
  fi
fi
# For a background job only ("exec_on_server_cpus CMD... &"): the job becomes the server, so $! is its PID.
exec_on_server_cpus() { if [ -n "$server_cpus" ]; then exec taskset -c "$server_cpus" "$@"; else exec "$@"; fi; }
on_wrk_cpus() { if [ -n "$wrk_cpus" ]; then taskset -c "$wrk_cpus" "$@"; else "$@"; fi; }

clk_tck=$(getconf CLK_TCK)

# start_ours NAME ARGS...: starts the bench server on a free port; sets PORT and PID.
start_ours() {
  local name=$1
  shift
  exec_on_server_cpus "$bin/http_bench_server" --port 0 --io-threads "$IO_THREADS" --handler-threads "$HANDLER_THREADS" \
    "$@" >"$state/$name.out" 2>"$state/$name.err" </dev/null &
  echo $! >"$state/$name.pid"
  PID=$!
  for _ in $(seq 1 100); do
    PORT=$(sed -n 's/^listening port=\([0-9]*\).*/\1/p' "$state/$name.out")
    [ -n "$PORT" ] && return 0
    running "$PID" || break
    sleep 0.1
  done
  echo "bench server $name did not start:" >&2
  cat "$state/$name.err" >&2
  exit 1
}

# stop_ours NAME: SIGTERM, then KILL after 10 s.
stop_ours() { stop_pid "$state/$1.pid" http_bench_server; }

NGINX_PORT=""
start_nginx() {
  local dir=$state/nginx
  mkdir -p "$dir/www/bench" "$dir/logs" "$dir/tmp"
  cp "$state/hello.body" "$dir/www/bench/hello"
  # Started as root, nginx's workers run as an unprivileged user that must read the file.
  chmod 755 "$state" "$dir" "$dir/www" "$dir/www/bench"
  chmod 644 "$dir/www/bench/hello"
  NGINX_PORT=$(free_port 18480)
  local conns=$((IDLE_CONNECTIONS + CONNECTIONS + 256))
  cat >"$dir/nginx.conf" <<EOF
# Throw-away reference instance for scripts/bench.sh.
worker_processes $IO_THREADS;
daemon off;
master_process on;
pid $state/nginx.pid;
error_log $dir/logs/error.log warn;
worker_rlimit_nofile $((conns + 64));
events { worker_connections $conns; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  open_file_cache max=16 inactive=60s;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $dir/www;
    etag off;
    location = /bench/hello { default_type application/json; }
  }
}
EOF
  exec_on_server_cpus "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" \
    >"$dir/logs/stdout.log" 2>&1 </dev/null &
  wait_port 127.0.0.1 "$NGINX_PORT" 10 || {
    echo "nginx did not start:" >&2
    cat "$dir/logs/error.log" "$dir/logs/stdout.log" >&2 || true
    exit 1
  }

  for _ in $(seq 1 50); do [ -s "$state/nginx.pid" ] && break; sleep 0.1; done
}

# The processes of a server: the process and its children (nginx's workers).
family() {
  echo "$1"
  awk -v p="$1" '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null || true
}
cpu_ticks() {  # utime + stime of the processes given
  local total=0 p t
  for p in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
rss_kb() {  # VmRSS summed over the processes given
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "n/a" && r + 0 >= t) ? "meets" : "MISSES" }'; }

# fetch PORT PATH: the raw response of one request (Connection: close), through bash's /dev/tcp.
fetch() {
  local port=$1 path=$2
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$path" >&3
  timeout 5 cat <&3 || true
  exec 3<&-
}
body_of() { awk 'body { print; next } /^\r?$/ { body = 1 }' | tr -d '\n'; }
content_type_of() { tr -d '\r' | awk -F': *' 'tolower($1) == "content-type" { print $2; exit }'; }

# run_wrk NAME PORT PATH PIDS...: warm-up, then the measured run; sets RPS, P99_MS, CPU_US (CPU per
# request, summed over PIDS) and SENT (requests answered, the warm-up's included).
run_wrk() {
  local name=$1 port=$2 path=$3
  shift 3
  local url="http://127.0.0.1:$port$path"
  on_wrk_cpus wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "$url" >"$state/wrk-$name-warm.txt"
  local c0 c1
  c0=$(cpu_ticks "$@")
  on_wrk_cpus wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$url" >"$state/wrk-$name.txt"
  c1=$(cpu_ticks "$@")
  local out=$state/wrk-$name.txt
  RPS=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  P99_MS=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.2f", v }' "$out")
  local n errors
  n=$(awk '/requests in/ { print $1 }' "$out")
  SENT=$(($(awk '/requests in/ { print $1 }' "$state/wrk-$name-warm.txt") + n))
  CPU_US=$(awk -v t=$((c1 - c0)) -v hz="$clk_tck" -v n="$n" 'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "n/a" }')
  errors=$(grep -E "Non-2xx|Socket errors" "$out" | tr -s ' ' | tr '\n' ';' || true)
  if [ -n "$errors" ]; then echo "   warning ($name): $errors"; fi
  if [ -z "$RPS" ] || [ -z "$P99_MS" ]; then
    echo "wrk gave no figures for $name:" >&2
    cat "$out" >&2
    exit 1
  fi
}

# keep PREFIX LABEL PORT PATH PIDS...: one measured run, printed; PREFIX_rps, PREFIX_p99 and PREFIX_cpu keep
# the round with the most requests/s, the one least disturbed by whatever else the machine runs.
keep() {
  local prefix=$1 label=$2
  shift 2
  run_wrk "$prefix-$round" "$@"
  printf '   round %d  %-30s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "$round" "$label" "$RPS" "$P99_MS" "$CPU_US"
  local best=${prefix}_rps
  if [ -z "${!best:-}" ] || awk -v a="$RPS" -v b="${!best}" 'BEGIN { exit !(a > b) }'; then
    printf -v "${prefix}_rps" %s "$RPS"
    printf -v "${prefix}_p99" %s "$P99_MS"
    printf -v "${prefix}_cpu" %s "$CPU_US"
  fi
}

# hold_idle NAME PORT PATH: opens the idle connections, one request each, and waits until they are all
# up; sets IDLE_OPEN.
hold_idle() {
  local name=$1 port=$2 path=$3
  "$bin/idle_connections" --port "$port" --path "$path" --count "$IDLE_CONNECTIONS" --hold 120 \
    >"$state/$name.out" 2>"$state/$name.err" </dev/null &
  echo $! >"$state/$name.pid"
  local pid=$!
  IDLE_OPEN=""
  for _ in $(seq 1 600); do
    IDLE_OPEN=$(sed -n 's/^ready open=\([0-9]*\) failed=\([0-9]*\).*/\1 (\2 failed)/p' "$state/$name.out")
    [ -n "$IDLE_OPEN" ] && break
    running "$pid" || break
    sleep 0.1
  done
  if [ -z "$IDLE_OPEN" ]; then
    echo "idle connection client failed:" >&2
    cat "$state/$name.err" >&2
    exit 1
  fi
  sleep 1  # let the server settle: freed request buffers, idle sessions shrunk
}
release_idle() { stop_pid "$state/$1.pid" idle_connections; }

echo "== setup: $cores cores; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s; our server: $IO_THREADS I/O threads," \
  "$HANDLER_THREADS handler threads; nginx: worker_processes $IO_THREADS (same I/O parallelism)"
if [ -n "$server_cpus" ]; then
  echo "   pinned: servers on CPUs $server_cpus, wrk on CPUs $wrk_cpus"
else
  echo "   not pinned (PIN=1 pins each server to $IO_THREADS cores); CPU per request is shown beside each figure"
fi
echo "   load average now: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------------------------------------------
# 1. Our HTTP front against nginx

start_ours plain
ours_port=$PORT
ours_pid=$PID
fetch "$ours_port" /bench/hello >"$state/ours.response"
body_of <"$state/ours.response" >"$state/hello.body"
ours_type=$(content_type_of <"$state/ours.response")
echo "   our response: $(cat "$state/hello.body") ($ours_type)"
if [ "$(cat "$state/hello.body")" != '{"code":0,"message":"OK","data":{"hello":"world"}}' ]; then
  echo "unexpected response from the bench server:" >&2
  cat "$state/ours.response" >&2
  exit 1
fi

idle_fresh_rss=$(rss_kb "$ours_pid")
idle_fresh_threads=$(threads_of "$ours_pid")

if want http || want memory; then
  start_nginx
  nginx_pids=$(family "$(cat "$state/nginx.pid")")
  fetch "$NGINX_PORT" /bench/hello >"$state/nginx.response"
  if [ "$(body_of <"$state/nginx.response")" != "$(cat "$state/hello.body")" ] ||
    [ "$(content_type_of <"$state/nginx.response")" != "$ours_type" ]; then
    echo "nginx does not serve the same body and type:" >&2
    cat "$state/nginx.response" >&2
    exit 1
  fi
fi

if want http; then
  echo
  echo "== HTTP front vs nginx: GET /bench/hello, identical body and Content-Type"
  nginx_rps="" nginx_p99="" nginx_cpu="" ours_rps="" ours_p99="" ours_cpu="" pooled_rps="" pooled_p99="" pooled_cpu=""
  for round in $(seq 1 "$ROUNDS"); do
    # Alternate the order so that a drift in the machine's load does not favour one side.
    if [ $((round % 2)) -eq 1 ]; then
      # shellcheck disable=SC2086
      keep nginx "nginx" "$NGINX_PORT" /bench/hello $nginx_pids
      keep ours "ours /bench/hello" "$ours_port" /bench/hello "$ours_pid"
      keep pooled "ours /bench/pooled" "$ours_port" /bench/pooled "$ours_pid"
    else
      keep pooled "ours /bench/pooled" "$ours_port" /bench/pooled "$ours_pid"
      keep ours "ours /bench/hello" "$ours_port" /bench/hello "$ours_pid"
      # shellcheck disable=SC2086
      keep nginx "nginx" "$NGINX_PORT" /bench/hello $nginx_pids
    fi
  done
  r=$(ratio "$ours_rps" "$nginx_rps")
  echo "   best of $ROUNDS:"
  printf '   %-38s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "nginx ($IO_THREADS workers)" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
  printf '   %-38s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "ours, on the I/O threads" "$ours_rps" "$ours_p99" "$ours_cpu"
  printf '   %-38s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "ours, on $HANDLER_THREADS handler threads" "$pooled_rps" "$pooled_p99" "$pooled_cpu"
  echo "   ratio ours/nginx requests/s: $r (target >= 0.7: $(verdict "$r" 0.7)); p99 ours/nginx: $(ratio "$ours_p99" "$nginx_p99")"
  rp=$(ratio "$pooled_rps" "$nginx_rps")
  echo "   ratio ours on the handler pool/nginx requests/s: $rp (target >= 0.7: $(verdict "$rp" 0.7));" \
    "the hand-off to the pool and back costs $(awk -v a="$pooled_cpu" -v b="$ours_cpu" 'BEGIN { printf "%.1f", a - b }') us of CPU per request"
fi

# ---------------------------------------------------------------------------------------------------
# 3. Memory and threads (our server already warm from the runs above, or warmed here)

if want memory; then
  echo
  echo "== memory and threads: idle, then $IDLE_CONNECTIONS idle keep-alive connections"
  if ! want http; then
    on_wrk_cpus wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$ours_port/bench/hello" >/dev/null
    on_wrk_cpus wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$ours_port/bench/pooled" >/dev/null
  fi
  sleep 1
  warm_rss=$(rss_kb "$ours_pid")
  warm_threads=$(threads_of "$ours_pid")
  # Through the handler pool, so that thousands of requests could show a pool that grows with them.
  hold_idle idle-ours "$ours_port" /bench/pooled
  held_rss=$(rss_kb "$ours_pid")
  held_threads=$(threads_of "$ours_pid")
  ours_open=$IDLE_OPEN
  release_idle idle-ours
  sleep 1
  after_rss=$(rss_kb "$ours_pid")
  after_threads=$(threads_of "$ours_pid")
  delta=$((held_rss - warm_rss))

  on_wrk_cpus wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$NGINX_PORT/bench/hello" >/dev/null
  sleep 1
  # shellcheck disable=SC2086
  ngx_idle_rss=$(rss_kb $nginx_pids)
  hold_idle idle-nginx "$NGINX_PORT" /bench/hello
  # shellcheck disable=SC2086
  ngx_held_rss=$(rss_kb $nginx_pids)
  nginx_open=$IDLE_OPEN
  release_idle idle-nginx
  ngx_delta=$((ngx_held_rss - ngx_idle_rss))

  printf '   ours  fresh idle     RSS %7s MB   threads %s   (target < 30 MB: %s)\n' "$(mb "$idle_fresh_rss")" \
    "$idle_fresh_threads" "$(awk -v k="$idle_fresh_rss" 'BEGIN { print k < 30 * 1024 ? "meets" : "MISSES" }')"
  printf '   ours  after load     RSS %7s MB   threads %s\n' "$(mb "$warm_rss")" "$warm_threads"
  printf '   ours  holding %s RSS %7s MB   threads %s   (+%s MB, %s B/connection; target < 200 MB: %s)\n' \
    "$ours_open" "$(mb "$held_rss")" "$held_threads" "$(mb "$delta")" \
    "$(awk -v d="$delta" -v n="${ours_open%% *}" 'BEGIN { if (n > 0) printf "%.0f", d * 1024 / n; else print "n/a" }')" \
    "$(awk -v d="$delta" 'BEGIN { print d < 200 * 1024 ? "meets" : "MISSES" }')"
  printf '   ours  released       RSS %7s MB   threads %s\n' "$(mb "$after_rss")" "$after_threads"
  if [ "$held_threads" -eq "$warm_threads" ]; then
    echo "   threads: $warm_threads after load, $held_threads holding the connections (no extra threads: meets)"
  else
    echo "   threads: $warm_threads after load, $held_threads holding the connections (extra threads: MISSES)"
  fi
  printf '   nginx idle (%s workers + master) RSS %7s MB; holding %s RSS %7s MB (+%s MB)\n' "$IO_THREADS" \
    "$(mb "$ngx_idle_rss")" "$nginx_open" "$(mb "$ngx_held_rss")" "$(mb "$ngx_delta")"
  echo "   ratio of the per-connection cost ours/nginx: $(ratio "$delta" "$ngx_delta")" \
    "(nginx RSS sums its processes; pages they share count once per process)"
fi
if want http || want memory; then
  stop_pid "$state/nginx.pid" nginx
fi

# ---------------------------------------------------------------------------------------------------
# 2. Tracing on against off

if want trace; then
  echo
  echo "== tracing: GET $TRACE_PATH exporting every request's spans over OTLP/HTTP vs tracing off"
  otlp_port=$(free_port 18490)
  # The receiver decodes every request but keeps only counts: the spans of a run would take gigabytes.
  # Pinned, it runs beside wrk, away from the servers' cores.
  on_wrk_cpus "$root/scripts/otlp-receiver.sh" start "$otlp_dir" "$otlp_port" --count-only >/dev/null
  start_ours traced --jaeger "127.0.0.1:$otlp_port"
  traced_port=$PORT
  traced_pid=$PID
  on_rps="" on_p99="" on_cpu="" off_rps="" off_p99="" off_cpu=""
  traced_sent=0
  for round in $(seq 1 "$ROUNDS"); do
    for side in $([ $((round % 2)) -eq 1 ] && echo on off || echo off on); do
      if [ "$side" = on ]; then
        keep on "tracing on" "$traced_port" "$TRACE_PATH" "$traced_pid"
        traced_sent=$((traced_sent + SENT))
      else
        keep off "tracing off" "$ours_port" "$TRACE_PATH" "$ours_pid"
      fi
    done
  done
  stop_ours traced  # flushes what is still queued
  spans=$( (exec 3<>"/dev/tcp/127.0.0.1/$otlp_port" &&
    printf 'GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 && timeout 5 cat <&3) 2>/dev/null |
    grep -o '"spans":[0-9]*' | head -1 | cut -d: -f2 || true)
  "$root/scripts/otlp-receiver.sh" stop "$otlp_dir" >/dev/null
  r=$(ratio "$on_rps" "$off_rps")
  p=$(ratio "$on_p99" "$off_p99")
  echo "   best of $ROUNDS:"
  printf '   %-38s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "tracing off" "$off_rps" "$off_p99" "$off_cpu"
  printf '   %-38s %11s req/s   p99 %8s ms   CPU %6s us/req\n' "tracing on" "$on_rps" "$on_p99" "$on_cpu"
  echo "   ratio on/off requests/s: $r (target >= 0.9: $(verdict "$r" 0.9));" \
    "p99 on/off: $p (target <= 1.5: $(awk -v p="$p" 'BEGIN { print (p != "n/a" && p + 0 <= 1.5) ? "meets" : "MISSES" }'))"
  # Two spans per request: the framework's server span and the route's.
  echo "   spans that reached the receiver: ${spans:-unknown} of about $((2 * traced_sent)) made" \
    "($(ratio "${spans:-0}" $((2 * traced_sent))); the queue drops what the exporter cannot keep up with)"
fi

# ---------------------------------------------------------------------------------------------------
# 2b. Span memory with the collector down

if want spanmem; then
  echo
  echo "== memory with the collector down: $SPAN_POSTS POSTs of $SPAN_POST_MIB MiB JSON, $SPAN_POST_PARALLEL at a time"
  command -v curl >/dev/null || { echo "missing curl (scripts/deps.sh bench)" >&2; exit 1; }
  # Nothing listens on the collector's port: every export fails and the spans wait in the queue.
  down_port=$(free_port 18500)
  start_ours spanmem --jaeger "127.0.0.1:$down_port"
  spanmem_port=$PORT
  spanmem_pid=$PID
  awk -v n=$((SPAN_POST_MIB * 1024 * 1024 - 12)) 'BEGIN {
    printf "{\"data\":\""; s = "0123456789abcdef"; while (length(s) < 65536) s = s s
    for (; n >= 65536; n -= 65536) printf "%s", s; printf "%s\"}", substr(s, 1, n) }' >"$state/span-post.json"
  sleep 1
  spanmem_idle=$(rss_kb "$spanmem_pid")
  seq 1 "$SPAN_POSTS" | xargs -P "$SPAN_POST_PARALLEL" -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 \
    -H 'Content-Type: application/json' --data-binary @"$state/span-post.json" \
    "http://127.0.0.1:$spanmem_port/bench/echo" >"$state/span-post.codes" || true
  sleep 1
  spanmem_after=$(rss_kb "$spanmem_pid")
  spanmem_peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$spanmem_pid/status")
  ok_posts=$(grep -c '^200$' "$state/span-post.codes" || true)
  stop_ours spanmem
  added=$((spanmem_peak - spanmem_idle))
  printf '   idle RSS %s MB; after the POSTs %s MB; peak %s MB (%s of %s answered 200)\n' "$(mb "$spanmem_idle")" \
    "$(mb "$spanmem_after")" "$(mb "$spanmem_peak")" "$ok_posts" "$SPAN_POSTS"
  printf '   added at the peak: %s MB; ratio to the 300 MB limit: %s (target < 300 MB: %s)\n' "$(mb "$added")" \
    "$(ratio "$added" $((300 * 1024)))" "$(awk -v d="$added" 'BEGIN { print d < 300 * 1024 ? "meets" : "MISSES" }')"
fi

# ---------------------------------------------------------------------------------------------------
# 2c. Request bodies held in flight

if want bodymem; then
  echo
  echo "== bodies in flight: $BODY_CONNECTIONS connections each holding $BODY_MIB MiB minus one byte," \
    "maxInflightBodyBytes $BODY_BUDGET_MIB MiB"
  start_ours bodymem --max-inflight-body-mib "$BODY_BUDGET_MIB"
  bodymem_port=$PORT
  bodymem_pid=$PID
  sleep 1
  bodymem_idle=$(rss_kb "$bodymem_pid")
  "$bin/idle_connections" --port "$bodymem_port" --path /bench/echo --count "$BODY_CONNECTIONS" \
    --body $((BODY_MIB * 1024 * 1024 - 1)) --hold 120 >"$state/bodymem-client.out" 2>"$state/bodymem-client.err" </dev/null &
  echo $! >"$state/bodymem-client.pid"
  body_open=""
  for _ in $(seq 1 1200); do
    body_open=$(sed -n 's/^ready open=\([0-9]*\) failed=\([0-9]*\).*/\1 held, \2 refused/p' "$state/bodymem-client.out")
    [ -n "$body_open" ] && break
    sleep 0.1
  done
  sleep 1
  bodymem_held=$(rss_kb "$bodymem_pid")
  bodymem_peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$bodymem_pid/status")
  stop_pid "$state/bodymem-client.pid" idle_connections
  stop_ours bodymem
  added=$((bodymem_peak - bodymem_idle))
  printf '   idle RSS %s MB; holding the bodies %s MB; peak %s MB (%s)\n' "$(mb "$bodymem_idle")" \
    "$(mb "$bodymem_held")" "$(mb "$bodymem_peak")" "${body_open:-client gave no figures}"
  printf '   added at the peak: %s MB; ratio to the 400 MB limit: %s (target < 400 MB: %s)\n' "$(mb "$added")" \
    "$(ratio "$added" $((400 * 1024)))" "$(awk -v d="$added" 'BEGIN { print d < 400 * 1024 ? "meets" : "MISSES" }')"
fi
stop_ours plain

# ---------------------------------------------------------------------------------------------------
# 4. Micro-benchmarks

if want micro; then
  echo
  if [ -x "$bin/multipart_bench" ]; then
    echo "== multipart parser against memcpy of the same body (GB/s)"
    "$bin/multipart_bench" --benchmark_format=csv 2>/dev/null >"$state/multipart.csv"
    awk -F, '
      NR > 1 {
        gsub(/"/, "", $1); split($1, p, "/"); gb[p[1], p[2]] = $NF; sizes[p[2]] = 1
      }
      END {
        for (s in sizes) {
          printf "   %5d KiB: memcpy %6.2f  memchr %6.2f  parse %6.2f  parse(text) %6.2f   ratio parse/memcpy %.2f, text %.2f\n",
            s / 1024, gb["BM_Memcpy", s], gb["BM_MemchrScan", s], gb["BM_Parse", s], gb["BM_ParseText", s],
            gb["BM_Parse", s] / gb["BM_Memcpy", s], gb["BM_ParseText", s] / gb["BM_Memcpy", s]
        }
      }' "$state/multipart.csv" | sort -n
  fi
  if [ -x "$bin/trace_bench" ]; then
    echo "== span benchmark (ns per operation; the default provider is the no-op reference)"
    "$bin/trace_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null >"$state/trace.csv" || true
    awk -F, '
      NR > 1 {
        gsub(/"/, "", $1); t[$1] = $3; order[++n] = $1
      }
      END {
        for (i = 1; i <= n; i++) printf "   %-48s %12.1f ns\n", order[i], t[order[i]]
        r = t["BM_StartEndRecording/real_time/threads:1"]; z = t["BM_StartEndDefaultProvider"]
        if (r > 0 && z > 0) printf "   recording span / no-op span: %.1f\n", r / z
      }' "$state/trace.csv"
  fi
  if [ -x "$bin/cache_bench" ]; then
    echo "== process-local cache (ns per call; reference: std::unordered_map under one std::mutex, no lifetimes)"
    "$bin/cache_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null >"$state/cache.csv" || true
    awk -F, '
      NR > 1 {
        gsub(/"/, "", $1); split($1, p, "/")
        op = p[1]; sub(/<.*/, "", op); kind = p[1]; sub(/.*</, "", kind); sub(/>/, "", kind)
        t[op, kind, p[3]] = $3; ops[op] = 1; threads[p[3]] = 1
      }
      END {
        for (o in ops) for (th in threads) {
          r = t[o, "Reference", th]
          if (r > 0) printf "   %-7s %-10s reference %7.1f  sharded %7.1f (%.2f)  one lock %7.1f (%.2f)\n", o, th, r,
            t[o, "Sharded", th], t[o, "Sharded", th] / r, t[o, "OneLock", th], t[o, "OneLock", th] / r
        }
      }' "$state/cache.csv" | sort
  fi
fi

# ---------------------------------------------------------------------------------------------------
# 5. Data access

if want db && [ -x "$bin/db_bench" ]; then
  echo
  echo "== data access against PostgreSQL 15 (fsync off) and Redis on 127.0.0.1"
  chmod 755 "$state"  # the cluster runs as the user postgres, which must reach its directory
  db_pg_port=$(free_port "${DB_PG_PORT:-25432}")
  db_redis_port=$(free_port "${DB_REDIS_PORT:-26379}")
  # Pinned, the benchmark, Redis and PostgreSQL (its backends inherit the postmaster's CPUs) each get
  # cores of their own, as on separate hosts. Unpinned, a loopback send wakes its peer with the hint
  # that the sender sleeps next, so the scheduler often queues the PostgreSQL backend behind the
  # benchmark on its core while the layer sends its Redis commands, and the figures swing by a third
  # between runs.
  db_client_cpus="" db_redis_cpus="" db_pg_cpus=""
  if [ -n "$server_cpus" ] && [ "$cores" -ge 5 ]; then
    db_client_cpus=0 db_redis_cpus=1 db_pg_cpus=2-3
    echo "   pinned: the benchmark on CPU $db_client_cpus, Redis on CPU $db_redis_cpus, PostgreSQL on CPUs $db_pg_cpus"
  else
    echo "   not pinned (PIN=1 on 5 or more cores gives the benchmark, Redis and PostgreSQL cores of their own)"
  fi
  on_cpus() {
    local cpus=$1
    shift
    if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
  }
  on_cpus "$db_pg_cpus" "$root/scripts/pg.sh" start "$state/pg" "$db_pg_port" >/dev/null
  on_cpus "$db_redis_cpus" "$root/scripts/redis.sh" start "$state/redis" "$db_redis_port" >/dev/null
  /usr/lib/postgresql/15/bin/psql -q -h 127.0.0.1 -p "$db_pg_port" -U postgres -d postgres -c "CREATE DATABASE oss_bench"
  OSS_BENCH_PG_LINK="postgresql://postgres@127.0.0.1:$db_pg_port/oss_bench" OSS_BENCH_REDIS_ADDR="127.0.0.1:$db_redis_port" \
    APP_NODE=1 on_cpus "$db_client_cpus" "$bin/db_bench" --benchmark_min_time=0.5 --benchmark_format=csv \
    --benchmark_filter='^BM_(Md5|Rewrite|Read|LocalDrop)' 2>/dev/null >"$state/db.csv" || true
  # The write path has counters of its own, which the CSV of the others would drop.
  OSS_BENCH_PG_LINK="postgresql://postgres@127.0.0.1:$db_pg_port/oss_bench" OSS_BENCH_REDIS_ADDR="127.0.0.1:$db_redis_port" \
    APP_NODE=1 on_cpus "$db_client_cpus" "$bin/db_bench" --benchmark_min_time=2 --benchmark_format=csv \
    --benchmark_filter='^BM_WritePath' 2>/dev/null >"$state/db-alternating.csv" || true
  awk -F, '
    NR > 1 { gsub(/"/, "", $1); t[$1] = $3; cpu[$1] = $4 }
    END {
      md5 = t["BM_Md5OfText"]; rw = t["BM_RewriteAndDigest"]
      pgr = t["BM_ReadFromPostgres/real_time"]; loc = t["BM_ReadFromLocalCache/real_time"]
      if (md5 > 0) printf "   select rewrite + digest %8.0f ns, MD5 of the text %8.0f ns: %.2f times (target at most 4)\n", rw, md5, rw / md5
      if (loc > 0) printf "   read: PostgreSQL %8.1f us, process cache %8.1f us: %.1f times faster (target at least 20)\n", pgr / 1000, loc / 1000, pgr / loc
      d0 = t["BM_LocalDrop/0"]; d1 = t["BM_LocalDrop/100000"]
      if (d0 > 0) printf "   a write'"'"'s drop from the process cache: %6.0f ns with nothing else cached, %6.0f ns with 100,000 unrelated entries: %.2f times (nothing scans the cache; the rest is memory traffic in the bigger tables)\n", d0, d1, d1 / d0
    }' "$state/db.csv"
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i } }
    NR > 1 && col["reference_us"] && col["layer_us"] {
      gsub(/"/, "", $1); split($1, p, "/")
      keys = p[2] == 0 ? "empty Redis" : "100,000 unrelated keys"; mode = p[3] == 0 ? "scan " : "index"
      b = $col["bare_us"]; r = $col["reference_us"]; l = $col["layer_us"]
      if (l > 0) printf "   insert, %s mode, %-22s: bare insert %7.1f us; bare insert + the same Redis work directly %7.1f us; through the layer %7.1f us: %.2f of the reference (target at least 0.8)\n", mode, keys, b, r, l, r / l
    }' "$state/db-alternating.csv"
fi

# ---------------------------------------------------------------------------------------------------
# 6. Uploads at the object store's speed

# s3_report TSV: the section's tables from its results (phase size round mode rate MiB/s p50 p99 idle
# peak errors clients, one line per mode and round).
s3_report() {
  awk -F'\t' '
    function sorted(list, a,   n, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j > 0 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n
    }
    function med(list,   a, n) { n = sorted(list, a); if (n == 0) return -1; return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function lo(list,   a) { return sorted(list, a) ? a[1] : -1 }
    function hi(list,   a, n) { n = sorted(list, a); return n ? a[n] : -1 }
    function human(b) { return b >= 1048576 ? (b / 1048576) " MiB" : (b / 1024) " KiB" }
    # The per-round ratios of rate a to rate b (p = "p50": of latencies) in phase ph, size sz.
    function ratios(ph, sz, x, y, field,   r, out, va, vb) {
      out = ""
      for (r = 1; r <= rounds; r++) {
        va = v[ph, sz, r, x, field]; vb = v[ph, sz, r, y, field]
        if (va > 0 && vb > 0) out = out " " (va / vb)
      }
      return out
    }
    function line(label, list, target, cmp,   m, verdict) {
      m = med(list)
      if (m < 0) { printf "     %-34s n/a\n", label; return }
      verdict = target == "" ? "" : sprintf("  target %s %s: %s", cmp, target, (cmp == ">=" ? m >= target : m <= target) ? "meets" : "MISSES")
      printf "     %-34s %5.2f  [%4.2f-%4.2f]%s\n", label, m, lo(list), hi(list), verdict
      summary[ph_now, sz_now, label] = m
    }
    {
      ph = $1; sz = $2; r = $3; m = $4
      v[ph, sz, r, m, "rate"] = $5; v[ph, sz, r, m, "mib"] = $6; v[ph, sz, r, m, "p50"] = $7; v[ph, sz, r, m, "p99"] = $8
      if ($9 != "") { if (!((ph, sz, m) in peak) || $10 > peak[ph, sz, m]) peak[ph, sz, m] = $10; idle[ph, sz, m] = $9 }
      errs[ph, sz, m] += $11; clients[sz] = $12
      if ($13 != "") { owedb[ph, sz, m] = owedb[ph, sz, m] " " $13; oweda[ph, sz, m] = oweda[ph, sz, m] " " $14 }
      if (r > rounds) rounds = r
      if (!((ph, sz) in seen)) { seen[ph, sz] = 1; order[++n] = ph SUBSEP sz }
      if (!((ph, sz, m) in has)) { has[ph, sz, m] = 1; modes[ph, sz] = modes[ph, sz] " " m }
      if (!(ph in phseen)) { phseen[ph] = 1; phases[++np] = ph }
      if (!(sz in szseen)) { szseen[sz] = 1; sizes[++ns] = sz }
    }
    END {
      for (k = 1; k <= n; k++) {
        split(order[k], key, SUBSEP); ph = key[1]; sz = key[2]; ph_now = ph; sz_now = sz
        printf "\n   tcp_nodelay %s, %s files, %d clients (medians of %d rounds; memory: the serving processes together)\n", ph == "1" ? "=1" : "unset", human(sz), clients[sz], rounds
        printf "     %-12s %10s %9s %9s %9s %14s %7s\n", "mode", "uploads/s", "MiB/s", "p50 ms", "p99 ms", "RSS idle/peak", "errors"
        cnt = split(modes[ph, sz], ms, " ")
        for (i = 1; i <= cnt; i++) {
          m = ms[i]; rl = ""; ml = ""; p5 = ""; p9 = ""
          for (r = 1; r <= rounds; r++) if ((ph, sz, r, m, "rate") in v) { rl = rl " " v[ph, sz, r, m, "rate"]; ml = ml " " v[ph, sz, r, m, "mib"]; p5 = p5 " " v[ph, sz, r, m, "p50"]; p9 = p9 " " v[ph, sz, r, m, "p99"] }
          mem = ((ph, sz, m) in peak) ? sprintf("%6.0f/%-6.0f", idle[ph, sz, m], peak[ph, sz, m]) : "      -      "
          printf "     %-12s %10.1f %9.1f %9.2f %9.2f %14s %7d\n", m == "upload" ? "direct" : m, med(rl), med(ml), med(p5), med(p9), mem, errs[ph, sz, m]
        }
        # The upload holds one window of a file ((partConcurrency + 1) x partSize = 40 MiB here) whatever
        # its size: from 16 MiB on, the peak of the service above its idle RSS against that bound.
        if (sz >= 16777216 && (ph, sz, "service") in peak) {
          added = peak[ph, sz, "service"] - idle[ph, sz, "service"]
          bound = (sz >= 1073741824 && clients[sz] == 1) ? 64 : clients[sz] * 40 + 64
          printf "     service peak RSS above idle: %.0f MiB for %d client(s) (target <= %d MiB: %s)\n", added, clients[sz], bound, added <= bound ? "meets" : "MISSES"
        }
        print "     median of per-round ratios [lowest-highest]:"
        line("service (interval 0) / direct", ratios(ph, sz, "service", "upload", "mib"), sz >= 268435456 ? 0.9 : 0.95, ">=")
        t = sz == 65536 ? 0.85 : sz == 1048576 ? 0.95 : ""
        line("service (interval 60 s) / bare PUT", ratios(ph, sz, "service60", "put", "mib"), t, ">=")
        line("service with a key / without", ratios(ph, sz, "keyed", "service", "mib"), sz == 1048576 ? 0.95 : "", ">=")
        line("p50 service (60 s) / bare PUT", ratios(ph, sz, "service60", "put", "p50"), t == "" ? "" : 1.5, "<=")
        line("direct / bare PUT", ratios(ph, sz, "upload", "put", "mib"), "", "")
        # Against references that also do the work the service owes an upload besides the store
        # (uploadowed, putowed: the Redis and PostgreSQL steps done directly).
        line("service (0) / direct + owed work", ratios(ph, sz, "service", "uploadowed", "mib"), "", "")
        line("service (60 s) / PUT + owed work", ratios(ph, sz, "service60", "putowed", "mib"), "", "")
        line("p50 service (60 s) / PUT + owed", ratios(ph, sz, "service60", "putowed", "p50"), "", "")
        if ((ph, sz, "putowed") in owedb)
          printf "     the owed work alone, by putowed (mean ms per upload, median of rounds): %.2f before the object (login record, lock, total read and written, release), %.2f after it (row insert, generation bump, SCAN)\n", med(owedb[ph, sz, "putowed"]), med(oweda[ph, sz, "putowed"])
        line("direct without quick ACK / direct", ratios(ph, sz, "slowack", "upload", "mib"), "", "")
        line("p50 direct without quick ACK / direct", ratios(ph, sz, "slowack", "upload", "p50"), "", "")
        split("multer cluster tus", peers, " ")
        for (q = 1; q <= 3; q++) if ((ph, sz, peers[q]) in has) {
          line("service (0) / " peers[q], ratios(ph, sz, "service", peers[q], "mib"), "", "")
          line("service (60 s) / " peers[q], ratios(ph, sz, "service60", peers[q], "mib"), "", "")
          line(peers[q] " / direct", ratios(ph, sz, peers[q], "upload", "mib"), "", "")
        }
      }
      if (np < 2) exit
      print "\n   tcp_nodelay unset against =1 (median ratio unset / median ratio set; target within 10 %):"
      split("service (interval 0) / direct|service (interval 60 s) / bare PUT|p50 service (60 s) / bare PUT", names, "|")
      for (j = 1; j <= ns; j++) for (q = 1; q <= 3; q++) {
        a = summary["unset", sizes[j], names[q]]; b = summary["1", sizes[j], names[q]]
        if (a > 0 && b > 0) printf "     %-8s %-34s %.2f against %.2f: %.2f (%s)\n", human(sizes[j]), names[q], a, b, a / b, (a / b >= 0.9 && a / b <= 1.1) ? "meets" : "MISSES"
      }
    }' "$1"
}

if want s3; then
  s3_sizes=${S3_SIZES:-${S3_SIZE:-65536 1048576 16777216}}
  s3_rounds=${S3_ROUNDS:-3}
  s3_seconds=${S3_SECONDS:-5}
  s3_large_seconds=${S3_LARGE_SECONDS:-10}
  s3_io=${S3_IO_THREADS:-$((cores < 8 ? cores : 8))}
  s3_nodelay=${S3_NODELAY:-1 unset}
  s3_peers=${S3_PEERS:-1}
  for v in s3_rounds s3_seconds s3_large_seconds s3_io S3_LARGE_CLIENTS; do
    [[ "${!v:-8}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive integer, not '${!v}'" >&2; exit 2; }
  done
  s3_max=0
  for size in $s3_sizes; do
    [[ "$size" =~ ^[1-9][0-9]*$ ]] || { echo "S3_SIZES: '$size' is not a size in bytes" >&2; exit 2; }
    [ "$size" -gt "$s3_max" ] && s3_max=$size
  done
  for nd in $s3_nodelay; do
    [ "$nd" = 1 ] || [ "$nd" = unset ] || { echo "S3_NODELAY: '$nd' is neither 1 nor unset" >&2; exit 2; }
  done
  echo
  echo "== uploads at the object store: sizes $s3_sizes; $s3_rounds interleaved rounds of ${s3_seconds}s per side" \
    "(${s3_large_seconds}s above 1 MiB);" \
    "gateway tcp_nodelay: $s3_nodelay; a client per tenant; the service with $s3_io I/O threads"
  echo "   sides: service (oss.bucketCheckInterval 0), direct (the same requests by the project's S3 client:" \
    "the two reads together, then the PUT or the multipart upload), service60 (interval 60 s), put (bare PUT)," \
    "slowack (direct by a client without the quick ACK, as other clients of the gateway are)," \
    "keyed (the service, interval 0, with an Idempotency-Key of its own on every upload)," \
    "uploadowed and putowed (direct and put with the Redis and PostgreSQL work the service owes an upload" \
    "done directly: login record, lock, total read and written, release; row insert, generation bump, SCAN)"
  for b in oss oss-token s3_bench; do
    [ -x "$bin/$b" ] || { echo "missing $bin/$b (build first or unset SKIP_BUILD)" >&2; exit 1; }
  done
  if [ "$s3_peers" = 1 ]; then
    "$root/scripts/node-tools.sh" install upload-peers >/dev/null
    echo "   peers (tcp_nodelay=1 only): multer (express + multer + multer-s3, one process), cluster (the same," \
      "$s3_io workers), tus (@tus/server + @tus/s3-store, the file in the creating POST); node $(node --version)"
  fi
  echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg), $cores cores"
  s3_port=$(free_port_pair "${S3_PORT:-18500}")
  # gateway NODELAY: (re)starts the throw-away gateway with tcp_nodelay=1 or unset; the data stays.
  gateway() {
    "$root/scripts/ceph-rgw.sh" stop "$s3_dir" >/dev/null 2>&1 || true
    local nodelay=()
    [ "$1" = 1 ] || nodelay=(CEPH_RGW_TCP_NODELAY=)
    # A daemon just stopped may not have let go of its port yet: a failed start is tried twice more.
    local attempt
    for attempt in 1 2 3; do
      env -u CEPH_RGW_TCP_NODELAY "${nodelay[@]}" S3_ACCESS_KEY=bench-access S3_SECRET_KEY=bench-secret-key \
        S3_REGION=us-east-1 CEPH_OBJECTSTORE="${S3_OBJECTSTORE:-bluestore}" CEPH_BLOCK_SIZE="${S3_BLOCK_SIZE:-10G}" \
        CEPH_RGW_GC_WAIT=0 \
        "$root/scripts/ceph-rgw.sh" start "$s3_dir" "$s3_port" >"$state/ceph-start.log" 2>&1 && break
      if [ "$attempt" = 3 ]; then
        cat "$state/ceph-start.log" >&2
        exit 1
      fi
      "$root/scripts/ceph-rgw.sh" stop "$s3_dir" >/dev/null 2>&1 || true
      sleep 5
    done
    echo "   gateway: $(grep '^rgw frontends' "$s3_dir/ceph.conf")"
  }
  # The services in front of the gateway: their own Redis and PostgreSQL (fsync off), the tables
  # applied, random token settings, a tenant per client with room for every upload of the run.
  chmod 755 "$state"  # the cluster runs as the user postgres, which must reach its directory
  oss_pg_port=$(free_port "${DB_PG_PORT:-25432}")
  oss_redis_port=$(free_port "${DB_REDIS_PORT:-26379}")
  "$root/scripts/pg.sh" start "$state/oss-pg" "$oss_pg_port" >/dev/null
  "$root/scripts/redis.sh" start "$state/oss-redis" "$oss_redis_port" >/dev/null
  psql_oss() { /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$oss_pg_port" -U postgres "$@"; }
  psql_oss -d postgres -c "CREATE DATABASE oss"
  PGOPTIONS="-c client_min_messages=warning" psql_oss -d oss -f "$root/oss/sql/schema.sql"
  hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
  token_settings="token:
  keyPrefix: \"bench:tok:\"
  encryptKey: \"$(hex 16)\"
  iv: \"$(hex 8)\"
  signKey: \"$(hex 8)\""
  body_budget=$((2 * s3_max * ${S3_LARGE_CLIENTS:-8}))
  [ "$body_budget" -ge 1073741824 ] || body_budget=1073741824
  # service_config NAME INTERVAL PORT: writes NAME's configuration.
  service_config() {
    mkdir -p "$state/$1"
    cat >"$state/$1/config.yaml" <<YAML
server:
  address: "127.0.0.1:$3"
  name: "oss-bench-$1"
  ioThreads: $s3_io
  clientMaxBodySize: $((s3_max + 1048576))
  maxInflightBodyBytes: $body_budget
logger:
  level: "info"
redis:
  default:
    address: "127.0.0.1:$oss_redis_port"
$token_settings
minio:
  endpoint: "127.0.0.1:$s3_port"
  accessKey: "bench-access"
  secretKey: "bench-secret-key"
  secure: false
  region: "us-east-1"
filePrefix: "http://127.0.0.1:$s3_port"
oss:
  capacitySize: 1048576
  bucketCheckInterval: "$2"
database:
  default:
    link: "postgresql://postgres@127.0.0.1:$oss_pg_port/oss"
YAML
  }
  # service NAME INTERVAL PORT: writes NAME's configuration and starts it; its pid file is oss-NAME.pid.
  service() {
    service_config "$@"
    (cd "$state/$1" && export APP_NODE=1 APP_CONFIG="$state/$1/config.yaml" &&
      exec_on_server_cpus "$bin/oss" >"$state/$1/out.log" 2>&1 </dev/null) &
    echo $! >"$state/oss-$1.pid"
    wait_port 127.0.0.1 "$3" 20 || { echo "the service $1 did not start:" >&2; tail -20 "$state/$1/out.log" >&2; exit 1; }
  }
  # peer NAME PORT MODE [WORKERS]: starts an upload server of tools/upload-peers; pid file peer-NAME.pid.
  peer() {
    local name=$1 port=$2 mode=$3 workers=${4:-1} i
    (export S3_ENDPOINT="127.0.0.1:$s3_port" S3_ACCESS_KEY=bench-access S3_SECRET_KEY=bench-secret-key \
      S3_REGION=us-east-1 S3_BUCKET="peers-$name" PART_SIZE=8388608 &&
      exec_on_server_cpus node "$root/tools/upload-peers/server.js" "$mode" "$port" "$workers" >"$state/peer-$name.log" 2>&1 </dev/null) &
    echo $! >"$state/peer-$name.pid"
    for i in $(seq 1 200); do
      grep -q '^listening' "$state/peer-$name.log" && return 0
      running "$(cat "$state/peer-$name.pid")" || break
      sleep 0.1
    done
    echo "the upload server $name did not start:" >&2
    tail -20 "$state/peer-$name.log" >&2
    exit 1
  }
  pids_of() { # PIDFILE: the process and its children, comma-separated
    local p
    p=$(cat "$1")
    echo "$p$(pgrep -P "$p" | sed 's/^/,/' | tr -d '\n')"
  }
  s3_max_clients=${S3_CLIENTS}
  : >"$state/oss-tokens"
  # Login tokens of the services' settings (both have the same, and the same Redis).
  service_config tokens 0 0
  for i in $(seq 1 "$s3_max_clients"); do
    APP_CONFIG="$state/tokens/config.yaml" "$bin/oss-token" --user "bench$i" --tenant $((7000 + i)) >>"$state/oss-tokens"
  done
  results=$state/s3-results.tsv
  : >"$results"
  for nd in $s3_nodelay; do
    gateway "$nd"
    svc0_port=$(free_port "${OSS_PORT:-18600}")
    service svc0 0 "$svc0_port"
    svc60_port=$(free_port $((svc0_port + 1)))
    service svc60 60s "$svc60_port"
    modes=${S3_MODES:-service keyed upload uploadowed service60 put putowed slowack}
    peer_args=()
    if [ "$s3_peers" = 1 ] && [ "$nd" = 1 ] && [ -z "${S3_MODES:-}" ]; then
      multer_port=$(free_port $((svc60_port + 1)))
      peer multer "$multer_port" multer
      cluster_port=$(free_port $((multer_port + 1)))
      peer cluster "$cluster_port" multer "$s3_io"
      tus_port=$(free_port $((cluster_port + 1)))
      peer tus "$tus_port" tus
      modes="$modes multer cluster tus"
      peer_args=(--multer "127.0.0.1:$multer_port" --cluster "127.0.0.1:$cluster_port" --tus "127.0.0.1:$tus_port"
        --tus-bucket peers-tus --pids-multer "$(pids_of "$state/peer-multer.pid")"
        --pids-cluster "$(pids_of "$state/peer-cluster.pid")" --pids-tus "$(pids_of "$state/peer-tus.pid")")
    fi
    for size in $s3_sizes; do
      clients=$S3_CLIENTS seconds=$s3_seconds
      [ "$size" -le 1048576 ] || clients=${S3_LARGE_CLIENTS:-8} seconds=$s3_large_seconds
      [ "$size" -lt 268435456 ] || clients=${S3_HUGE_CLIENTS:-1}
      [ "$clients" -le "$s3_max_clients" ] || clients=$s3_max_clients
      for round in $(seq 1 "$s3_rounds"); do
        # Alternating order, so that drift of the machine's load falls on every side alike.
        if [ $((round % 2)) -eq 1 ]; then order=$modes; else order=$(tr ' ' '\n' <<<"$modes" | tac | tr '\n' ' '); fi
        out=$state/s3-$nd-$size-$round.txt
        "$bin/s3_bench" --endpoint "127.0.0.1:$s3_port" --access-key bench-access --secret-key bench-secret-key \
          --clients "$clients" --seconds "$seconds" --size "$size" --modes "$(tr -s ' ' '\n' <<<"$order" | grep . | paste -sd,)" \
          --prefix "n$nd-s$size-r$round" --part-size 8388608 --part-concurrency 4 \
          --service "127.0.0.1:$svc0_port" --service60 "127.0.0.1:$svc60_port" --tokens "$state/oss-tokens" \
          --pids-service "$(cat "$state/oss-svc0.pid")" --pids-keyed "$(cat "$state/oss-svc0.pid")" \
          --pids-service60 "$(cat "$state/oss-svc60.pid")" \
          --redis "127.0.0.1:$oss_redis_port" --pg "postgresql://postgres@127.0.0.1:$oss_pg_port/oss" \
          "${peer_args[@]}" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
        grep '^first error' "$out" | sed "s/^/   tcp_nodelay $nd, $size bytes, round $round: /" || true
        awk -v ph="$nd" -v sz="$size" -v r="$round" -v c="$clients" '/^mode=/ {
            delete f; for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
            printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", ph, sz, r, f["mode"], f["objects_per_s"],
              f["MiB_per_s"], f["p50_ms"], f["p99_ms"], f["rss_idle_mib"], f["rss_peak_mib"], f["errors"], c,
              f["owed_before_ms"], f["owed_after_ms"]
          }' "$out" >>"$results"
      done
    done
    for f in "$state"/peer-*.pid; do [ -e "$f" ] && stop_pid "$f" server.js; done
    stop_pid "$state/oss-svc0.pid" "$bin/oss"
    stop_pid "$state/oss-svc60.pid" "$bin/oss"
  done
  s3_report "$results"
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$root/scripts/redis.sh" stop "$state/oss-redis" >/dev/null 2>&1 || true
  "$root/scripts/pg.sh" stop "$state/oss-pg" >/dev/null 2>&1 || true
  "$root/scripts/ceph-rgw.sh" purge "$s3_dir" >/dev/null 2>&1 || true
fi

# ---------------------------------------------------------------------------------------------------
# 7. Caller identity

if want identity && [ -x "$bin/identity_bench" ]; then
  echo
  echo "== caller identity on the login-token path (reference: a bare GET of the same record, same connection)"
  redis_port=$(free_port 26379)
  "$root/scripts/redis.sh" start "$state/id-redis" "$redis_port" >/dev/null
  line=$(OSS_BENCH_REDIS_ADDR="127.0.0.1:$redis_port" "$bin/identity_bench" 20000 5)
  echo "   $line"
  r=$(awk '{ print $NF }' <<<"$line")
  echo "   ratio GetUserInfo/GET: $r (target <= 1.5: $(awk -v r="$r" 'BEGIN { print (r + 0 <= 1.5) ? "meets" : "MISSES" }'))"
  "$root/scripts/redis.sh" stop "$state/id-redis" >/dev/null
fi
# ---------------------------------------------------------------------------------------------------
# 8. Acknowledged writes (redis.default.waitReplicas 1 against 0)

if want ack; then
  ack_rounds=${ACK_ROUNDS:-5} ack_seconds=${ACK_SECONDS:-5} ack_clients=${ACK_CLIENTS:-16} ack_size=${ACK_SIZE:-32768}
  for v in ack_rounds ack_seconds ack_clients ack_size; do
    [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive integer, not '${!v}'" >&2; exit 2; }
  done
  for b in oss oss-token s3_bench; do
    [ -x "$bin/$b" ] || { echo "missing $bin/$b (build first or unset SKIP_BUILD)" >&2; exit 1; }
  done
  echo
  echo "== acknowledged writes: redis.default.waitReplicas 1 against 0, $ack_rounds interleaved rounds of" \
    "${ack_seconds}s per side, $ack_clients clients (a tenant each), ${ack_size}-byte files"
  echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg), $cores cores"
  ack_dir=$state/ack
  mkdir -p "$ack_dir"
  chmod 755 "$state" "$ack_dir"  # the cluster runs as the user postgres, which must reach its directory
  # The group takes five ports, the gateway two, PostgreSQL one, the two instances one each.
  ack_redis=$(free_port_run "${ACK_PORT:-18700}" 5)
  ack_s3=$(free_port_pair $((ack_redis + 5)))
  ack_pg=$(free_port $((ack_s3 + 2)))
  ack_svc0=$(free_port $((ack_pg + 1)))
  ack_svc1=$(free_port $((ack_svc0 + 1)))
  ack_pass=bench-sentinel-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  OSS_SENTINEL_PASS=$ack_pass "$root/scripts/redis.sh" group "$ack_dir/redis" "$ack_redis" >/dev/null
  "$root/scripts/pg.sh" start "$ack_dir/pg" "$ack_pg" >/dev/null
  S3_ACCESS_KEY=bench-access S3_SECRET_KEY=bench-secret-key S3_REGION=us-east-1 CEPH_OBJECTSTORE=memstore \
    "$root/scripts/ceph-rgw.sh" start "$ack_dir/ceph" "$ack_s3" >"$ack_dir/ceph-start.log" 2>&1 ||
    { cat "$ack_dir/ceph-start.log" >&2; exit 1; }
  psql_ack() { /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$ack_pg" -U postgres "$@"; }
  psql_ack -d postgres -c "CREATE DATABASE oss"
  PGOPTIONS="-c client_min_messages=warning" psql_ack -d oss -f "$root/oss/sql/schema.sql"
  # ack_config NAME PORT WAIT: an instance on the group through its sentinels, waitReplicas WAIT.
  ack_config() {
    mkdir -p "$ack_dir/$1"
    cat >"$ack_dir/$1/config.yaml" <<YAML
server:
  address: "127.0.0.1:$2"
  name: "oss-bench-$1"
logger:
  level: "warn"
redis:
  default:
    sentinels: "127.0.0.1:$((ack_redis + 2)),127.0.0.1:$((ack_redis + 3)),127.0.0.1:$((ack_redis + 4))"
    masterName: oss-master
    sentinelPass: "$ack_pass"
    waitReplicas: $3
token:
  keyPrefix: "bench:tok:"
  encryptKey: "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  iv: "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  signKey: "ack-bench-sign"
minio:
  endpoint: "127.0.0.1:$ack_s3"
  accessKey: "bench-access"
  secretKey: "bench-secret-key"
  secure: false
  region: "us-east-1"
filePrefix: "http://127.0.0.1:$ack_s3"
oss:
  capacitySize: 1048576
database:
  default:
    link: "postgresql://postgres@127.0.0.1:$ack_pg/oss"
YAML
  }
  ack_config wait0 "$ack_svc0" 0
  ack_config wait1 "$ack_svc1" 1
  # Both instances read the same token settings: the first one's.
  sed -n '/^token:/,/^  signKey:/p' "$ack_dir/wait0/config.yaml" >"$ack_dir/token.yaml"
  sed -i '/^token:/,/^  signKey:/d' "$ack_dir/wait1/config.yaml"
  cat "$ack_dir/token.yaml" >>"$ack_dir/wait1/config.yaml"
  for side in wait0 wait1; do
    port=$ack_svc0
    [ "$side" = wait0 ] || port=$ack_svc1
    (cd "$ack_dir/$side" && export APP_NODE=1 APP_CONFIG="$ack_dir/$side/config.yaml" &&
      exec_on_server_cpus "$bin/oss" >"$ack_dir/$side/out.log" 2>&1 </dev/null) &
    echo $! >"$state/oss-ack-$side.pid"
    wait_port 127.0.0.1 "$port" 20 || { echo "the service $side did not start:" >&2; tail -20 "$ack_dir/$side/out.log" >&2; exit 1; }
  done
  : >"$ack_dir/tokens"
  for i in $(seq 1 "$ack_clients"); do
    APP_CONFIG="$ack_dir/wait0/config.yaml" "$bin/oss-token" --user "ack$i" --tenant $((9000 + i)) >>"$ack_dir/tokens"
  done
  ack_results=$ack_dir/results.tsv
  : >"$ack_results"
  for round in $(seq 1 "$ack_rounds"); do
    # Alternating order, so that drift of the machine's load falls on both sides alike. The benchmark's
    # two service modes: "service" posts to the instance with 0, "service60" to the one with 1.
    if [ $((round % 2)) -eq 1 ]; then order=service,service60; else order=service60,service; fi
    out=$ack_dir/round-$round.txt
    "$bin/s3_bench" --endpoint "127.0.0.1:$ack_s3" --access-key bench-access --secret-key bench-secret-key \
      --clients "$ack_clients" --seconds "$ack_seconds" --size "$ack_size" --modes "$order" --prefix "ack-r$round" \
      --service "127.0.0.1:$ack_svc0" --service60 "127.0.0.1:$ack_svc1" --tokens "$ack_dir/tokens" \
      --pids-service "$(cat "$state/oss-ack-wait0.pid")" --pids-service60 "$(cat "$state/oss-ack-wait1.pid")" \
      >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
    awk -v r="$round" '/^mode=/ {
        delete f; for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        printf "%s\t%s\t%s\t%s\t%s\n", r, (f["mode"] == "service" ? 0 : 1), f["objects_per_s"], f["p50_ms"], f["errors"]
      }' "$out" >>"$ack_results"
  done
  awk -F'\t' '
    { rate[$1, $2] = $3; p50[$1, $2] = $4; errors += $5; if ($1 > rounds) rounds = $1 }
    END {
      for (r = 1; r <= rounds; r++) {
        ratio[r] = rate[r, 0] > 0 ? rate[r, 1] / rate[r, 0] : 0
        printf "   round %d: waitReplicas 0 %.0f uploads/s (p50 %s ms), waitReplicas 1 %.0f uploads/s (p50 %s ms), ratio %.3f\n",
          r, rate[r, 0], p50[r, 0], rate[r, 1], p50[r, 1], ratio[r]
      }
      for (i = 1; i <= rounds; i++) for (j = i + 1; j <= rounds; j++) if (ratio[j] < ratio[i]) { t = ratio[i]; ratio[i] = ratio[j]; ratio[j] = t }
      med = rounds % 2 ? ratio[(rounds + 1) / 2] : (ratio[rounds / 2] + ratio[rounds / 2 + 1]) / 2
      printf "   uploads/s waitReplicas 1 / 0: median %.3f of %d rounds (spread %.3f to %.3f); %d errors\n",
        med, rounds, ratio[1], ratio[rounds], errors
    }' "$ack_results"
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_pid "$state/oss-ack-wait0.pid" "$bin/oss"
  stop_pid "$state/oss-ack-wait1.pid" "$bin/oss"
  "$root/scripts/ceph-rgw.sh" purge "$ack_dir/ceph" >/dev/null 2>&1 || true
  "$root/scripts/pg.sh" stop "$ack_dir/pg" >/dev/null 2>&1 || true
  "$root/scripts/redis.sh" stop-group "$ack_dir/redis" >/dev/null 2>&1 || true
fi

echo
echo "done in ${SECONDS}s"
