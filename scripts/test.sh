#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test (ctest fixtures start and stop the real servers on
# 127.0.0.1 under the build's test-state directory), runs each fuzzer briefly and checks the layering.
# Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OSS_TEST_BUILD:-$root/build-test}
jobs=${OSS_JOBS:-$(nproc)}
fuzz_seconds=${OSS_FUZZ_SECONDS:-15}
status=0

"$root/scripts/deps.sh" test

echo "== layering"
"$root/scripts/check-layers.sh" || status=1

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
redis_port=$(free_port 16379)
otlp_port=$(free_port 14318)
pg_port=$(free_port 15432)
s3_port=$(free_port_pair 17480)
prometheus_port=$(free_port 19090)

echo "== build (ASan + UBSan)"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSS_SANITIZE=ON -DOSS_BENCH=OFF \
  -DOSS_TEST_REDIS_PORT="$redis_port" -DOSS_TEST_OTLP_PORT="$otlp_port" \
  -DOSS_TEST_PG_PORT="$pg_port" \
  -DOSS_TEST_S3_PORT="$s3_port" \
  -DOSS_TEST_PROMETHEUS_PORT="$prometheus_port"

echo "== tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 || status=1

echo "== fuzzers (${fuzz_seconds}s each)"
OSS_JOBS=$jobs "$root/scripts/fuzz.sh" "$fuzz_seconds" || status=1

if [ "$status" -ne 0 ]; then
  echo "FAILED" >&2
fi
exit "$status"
