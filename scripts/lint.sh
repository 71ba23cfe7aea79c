#!/usr/bin/env bash
# clang-tidy over the project's own sources (checks in .clang-tidy), in parallel over the compile
# database of a configured, unbuilt tree of its own (with the benchmarks, which the test build leaves
# out). Exits 1 on any finding or on a file clang-tidy could not read.
# Usage: scripts/lint.sh [BUILD_DIR]   (OSS_JOBS: files at once, default the number of cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-lint}
tidy_runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
[ -n "$tidy_runner" ] || "$root/scripts/deps.sh" test
tidy_runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
# Configured every time (about a second) so that files added since the last run are in the database.
cmake -S "$root" -B "$build" -G Ninja -DOSS_BENCH=ON -DOSS_SANITIZE=OFF -DOSS_TSAN=OFF -DOSS_FUZZ=OFF >/dev/null
# Only the project's own translation units; generated and outside code is not ours to tidy.
rc=0
"$tidy_runner" -quiet -p "$build" -j "${OSS_JOBS:-$(nproc)}" "$root/(platform|common|oss|bench|tools)/.*\\.cpp$" \
  >"$build/tidy.log" 2>&1 || rc=$?
# A header's finding comes once per file that includes it; colours would keep the copies apart.
sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E "(warning|error):" | sort -u >"$build/tidy.txt" || true
count=$(wc -l <"$build/tidy.txt")
if [ "$count" -gt 0 ] || [ "$rc" -ne 0 ]; then
  cat "$build/tidy.txt"
  echo "clang-tidy: $count findings, runner status $rc (full output in $build/tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: clean"
