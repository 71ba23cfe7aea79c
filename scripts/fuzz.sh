#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60) from its corpus.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build=${OSS_FUZZ_BUILD:-$root/build-fuzz}
OSS_BUILD_TARGET=fuzzers "$root/scripts/build.sh" "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSS_FUZZ=ON -DOSS_TESTS=OFF -DOSS_BENCH=OFF >/dev/null
status=0
for fuzzer in "$build"/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  if "$fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" $seeds >"$build/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -c '^#' "$build/$name.log" || true) progress lines)"
  else
    echo "fuzz $name: FAILED, see $build/$name.log" >&2
    tail -40 "$build/$name.log" >&2
    status=1
  fi
done
exit "$status"
