#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh DIR [cmake options...]
# OSS_BUILD_TARGET names the targets to build instead of all (several separated by spaces).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
shift
jobs=${OSS_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
if [ -n "${OSS_BUILD_TARGET:-}" ]; then
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j "$jobs" --target $OSS_BUILD_TARGET
else
  cmake --build "$dir" -j "$jobs"
fi
