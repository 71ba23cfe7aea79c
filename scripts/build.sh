#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh DIR [cmake options...]
# OSS_BUILD_TARGET names one target to build instead of all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
shift
jobs=${OSS_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
if [ -n "${OSS_BUILD_TARGET:-}" ]; then
  cmake --build "$dir" -j "$jobs" --target "$OSS_BUILD_TARGET"
else
  cmake --build "$dir" -j "$jobs"
fi
