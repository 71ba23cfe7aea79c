#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test (ctest fixtures start and stop the real servers on
# 127.0.0.1 under the build's test-state directory), runs the suites that share state between threads
# again under ThreadSanitizer, runs each fuzzer briefly, checks the layering, the format and clang-tidy.
# Prints the wall and CPU time of every step. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OSS_TEST_BUILD:-$root/build-test}
tsan_build=${OSS_TSAN_BUILD:-$root/build-tsan}
jobs=${OSS_JOBS:-$(nproc)}
fuzz_seconds=${OSS_FUZZ_SECONDS:-15}
status=0

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

# step NAME COMMAND...: runs one step, remembers its wall time and the CPU time of the processes it
# waited for (servers that detach are not counted).
timings=()
tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$$/stat"; }
step() {
  local name=$1
  shift
  echo "== $name"
  local t0=$EPOCHREALTIME c0
  c0=$(cpu_ticks)
  "$@" || status=1
  timings+=("$(awk -v n="$name" -v t0="$t0" -v t1="$EPOCHREALTIME" -v c="$(($(cpu_ticks) - c0))" -v hz="$tick" \
    'BEGIN { w = t1 - t0; u = c / hz; e = (u / 2 > w) ? u / 2 : w;
             printf "%-22s %8.0f s wall %8.0f s CPU   ~%5.0f s on 2 cores", n, w, u, e }')")
}

step "dependencies" "$root/scripts/deps.sh" test
step "layering" "$root/scripts/check-layers.sh"
step "format" "$root/scripts/format.sh" --check
OSS_JOBS=$jobs step "clang-tidy" "$root/scripts/lint.sh"

# The fixtures' ports: from OSS_TEST_PORT_BASE when set (concurrent runs on one machine each take a
# base of their own: base+1 Redis, +2 OTLP, +3 PostgreSQL, +4 Prometheus, +5 Consul, +10/+11 S3 and its
# monitor, +20/+21 the PostgreSQL primary and standby pair, +30..+34 the Redis master, replica and sentinels, +600 the faults run), otherwise the first free ones from the defaults up. The build takes
# minutes, so the choice is checked again after it, and a port taken meanwhile is chosen anew (a
# reconfigure only: the ports reach the tests through their environment).
pick_ports() {
  local base=${OSS_TEST_PORT_BASE:-}
  if [ -n "$base" ]; then
    redis_port=$((base + 1)) otlp_port=$((base + 2)) pg_port=$((base + 3)) prometheus_port=$((base + 4))
    consul_port=$((base + 5)) s3_port=$((base + 10)) pgha_port=$((base + 20)) redisha_port=$((base + 30)) faults_port=$((base + 600))
  else
    redis_port=$(free_port 16379)
    otlp_port=$(free_port 14318)
    pg_port=$(free_port 15432)
    pgha_port=$(free_port_pair 15532)
    redisha_port=$(free_port_run 16400 5)
    s3_port=$(free_port_pair 17480)
    prometheus_port=$(free_port 19090)
    consul_port=$(free_port 18500)
    faults_port=$(free_port 16600)
  fi
  ports=(-DOSS_TEST_REDIS_PORT="$redis_port" -DOSS_TEST_OTLP_PORT="$otlp_port" -DOSS_TEST_PG_PORT="$pg_port"
    -DOSS_TEST_PGHA_PORT="$pgha_port" -DOSS_TEST_REDISHA_PORT="$redisha_port"
    -DOSS_TEST_S3_PORT="$s3_port" -DOSS_TEST_PROMETHEUS_PORT="$prometheus_port" -DOSS_TEST_CONSUL_PORT="$consul_port")
}
# ports_taken: true when something listens on one of the chosen ports.
ports_taken() {
  local p
  for p in "$redis_port" "$otlp_port" "$pg_port" "$pgha_port" $((pgha_port + 1)) $(seq "$redisha_port" $((redisha_port + 4))) "$s3_port" $((s3_port + 1)) "$prometheus_port" "$consul_port"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && return 0
  done
  return 1
}
pick_ports

step "build (ASan + UBSan)" "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSS_SANITIZE=ON \
  -DOSS_BENCH=OFF "${ports[@]}"
if ports_taken; then
  if [ -n "${OSS_TEST_PORT_BASE:-}" ]; then
    echo "a port of OSS_TEST_PORT_BASE=$OSS_TEST_PORT_BASE is in use; the suites that need it will fail" >&2
  else
    pick_ports
    echo "a fixture port was taken during the build; now using ${ports[*]}" >&2
    cmake -S "$root" -B "$build" "${ports[@]}" >/dev/null
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The answers this run's suites record for the API check: those of an earlier run (another build of the
# code, and a file that grows without bound over runs) are not this run's.
rm -f "$build/test-state/replies.jsonl"
step "tests" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900

# Faults (Redis, PostgreSQL and radosgw stalled, Redis and PostgreSQL restarted) under uploads through two
# instances, a load with small capacities and a short soak, with the ledger checked after each; servers
# of its own. The long form is for hand runs: scripts/faults.sh long.
OSS_FAULTS_BUILD=$build OSS_FAULTS_PORT=$faults_port step "faults (short)" "$root/scripts/faults.sh" short

# The suites whose code shares state between threads: the timer, the configuration watch, the pool and
# the stop token, the cache, the Redis client, the trace batch processor, the curl layer, the HTTP
# server, the data-access layer (its process result cache and generations, used by concurrent reads and
# writes; the row-lock case runs writes on threads of their own) and the PostgreSQL driver (its cancel
# threads). Only their executables are built; ctest adds the server fixtures they need.
tsan_tests=(platform_base_tests platform_timer_tests platform_config_tests platform_cache_tests
  platform_redis_redistests platform_trace_tests platform_curl_tests platform_http_tests common_db_tests
  common_db_pgtests platform_pg_pghatests platform_redis_redishatests)
tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
OSS_BUILD_TARGET="${tsan_tests[*]}" step "build (TSan)" "$root/scripts/build.sh" "$tsan_build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSS_TSAN=ON -DOSS_BENCH=OFF "${ports[@]}"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp} \
  step "tests (TSan)" ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 900 -R "$tsan_regex"

OSS_JOBS=$jobs step "fuzzers (${fuzz_seconds}s each)" "$root/scripts/fuzz.sh" "$fuzz_seconds"

echo "== times ($(nproc) cores here)"
printf '%s\n' "${timings[@]}"

if [ "$status" -ne 0 ]; then
  echo "FAILED" >&2
fi
exit "$status"
