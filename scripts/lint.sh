#!/usr/bin/env bash
# clang-tidy over the project's own sources (checks in .clang-tidy), using a build tree's
# compile_commands.json. Usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-lint}
"$root/scripts/deps.sh" test
[ -f "$build/compile_commands.json" ] || cmake -S "$root" -B "$build" -G Ninja -DOSS_BENCH=ON >/dev/null
# Generated or external code is not ours to tidy; sanitizer flags confuse clang-tidy.
run-clang-tidy -quiet -p "$build" -j "${OSS_JOBS:-$(nproc)}" \
  "$root/(platform|common|oss|fuzz|bench)/.*\\.cpp$" 2>/dev/null | grep -E "warning:|error:" | sort -u >"$build/tidy.txt" || true
count=$(wc -l <"$build/tidy.txt")
if [ "$count" -gt 0 ]; then
  cat "$build/tidy.txt"
  echo "clang-tidy: $count findings" >&2
  exit 1
fi
echo "clang-tidy: clean"
