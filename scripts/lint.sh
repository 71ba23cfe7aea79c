#!/usr/bin/env bash
# clang-tidy over the project's own sources (checks in .clang-tidy), in parallel over the compile
# database of a configured, unbuilt tree without sanitizers (their flags confuse clang-tidy).
# Usage: scripts/lint.sh [BUILD_DIR]   (OSS_JOBS: files at once, default the number of cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-lint}
tidy_runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
[ -n "$tidy_runner" ] || "$root/scripts/deps.sh" test
tidy_runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
# Configured every time (a few seconds) so that files added since the last run are in the database.
cmake -S "$root" -B "$build" -G Ninja -DOSS_BENCH=ON -DOSS_SANITIZE=OFF -DOSS_TSAN=OFF -DOSS_FUZZ=OFF >/dev/null
# Only the project's own translation units; generated and outside code is not ours to tidy.
"$tidy_runner" -quiet -p "$build" -j "${OSS_JOBS:-$(nproc)}" "$root/(platform|common|oss|bench|tools)/.*\\.cpp$" \
  >"$build/tidy.log" 2>&1 || true
grep -E "(warning|error):" "$build/tidy.log" | sort -u >"$build/tidy.txt" || true
count=$(wc -l <"$build/tidy.txt")
if [ "$count" -gt 0 ]; then
  cat "$build/tidy.txt"
  echo "clang-tidy: $count findings (full output in $build/tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: clean"
