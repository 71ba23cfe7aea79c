#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (only what is missing).
# Usage: scripts/deps.sh [build|run|test|bench]...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"

build=(g++ cmake ninja-build pkg-config libboost-dev libhiredis-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libpugixml-dev libspdlog-dev libfmt-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev libpq-dev prometheus-cpp-dev)
servers=(redis-server postgresql-15 ceph-mon ceph-osd radosgw)
testing=(clang libclang-rt-14-dev clang-tidy clang-format prometheus openssl lintian systemd shellcheck haproxy)
bench=(nginx-light wrk)

want=("${build[@]}")
for what in "$@"; do
  case "$what" in
    build) ;;
    run) want+=("${servers[@]}") ;;
    test) want+=("${servers[@]}" "${testing[@]}") ;;
    bench) want+=("${servers[@]}" "${testing[@]}" "${bench[@]}") ;;
    *) echo "unknown set: $what" >&2; exit 2 ;;
  esac
done
# Node.js runs the OTLP receiver of the tests. A machine may carry a Node.js of its own that bundles npm
# (and conflicts with Debian's npm package): take whatever provides the commands.
case " $* " in
  *" test "* | *" bench "*)
    command -v node >/dev/null 2>&1 || want+=(nodejs)
    command -v npm >/dev/null 2>&1 || want+=(npm)
    ;;
esac
ensure_packages "${want[@]}"
