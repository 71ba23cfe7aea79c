#!/usr/bin/env bash
# Runs the service in the foreground with its local dependencies started on 127.0.0.1.
# State (servers' data, the development configuration) lives in OSS_STATE (default .state/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=${OSS_STATE:-$root/.state}
redis_port=${OSS_REDIS_PORT:-6380}
mkdir -p "$state"

"$root/scripts/deps.sh" run
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF -DOSS_BENCH=OFF

"$root/scripts/redis.sh" start "$state/redis" "$redis_port"
cleanup() { "$root/scripts/redis.sh" stop "$state/redis" || true; }
trap cleanup EXIT

if [ ! -f "$state/config.yaml" ]; then
  cat >"$state/config.yaml" <<YAML
# Development configuration written by scripts/run.sh; edit freely, it is not overwritten.
server:
  address: "127.0.0.1:8000"
  name: "oss"
logger:
  level: "info"
redis:
  default:
    address: "127.0.0.1:$redis_port"
    db: 0
YAML
  echo "wrote $state/config.yaml" >&2
fi

cd "$state"
APP_CONFIG="$state/config.yaml" "$root/build/bin/oss"
