#!/usr/bin/env bash
# Runs the service in the foreground with its local dependencies started on 127.0.0.1: Redis,
# PostgreSQL (the tables applied) and a Ceph RADOS Gateway as the object store (bluestore, its data
# kept). State (servers' data, the development configuration) lives in OSS_STATE (default .state/).
# Ports: OSS_REDIS_PORT (6380), OSS_PG_PORT (5433), OSS_S3_PORT (7480; its monitor takes the next one).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=${OSS_STATE:-$root/.state}
redis_port=${OSS_REDIS_PORT:-6380}
pg_port=${OSS_PG_PORT:-5433}
pgbin=${OSS_PG_BIN:-/usr/lib/postgresql/15/bin}
s3_port=${OSS_S3_PORT:-7480}
mkdir -p "$state"

"$root/scripts/deps.sh" run
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF -DOSS_BENCH=OFF

"$root/scripts/redis.sh" start "$state/redis" "$redis_port"
cleanup() {
  "$root/scripts/ceph-rgw.sh" stop "$state/s3" || true
  "$root/scripts/redis.sh" stop "$state/redis" || true
  "$root/scripts/pg.sh" stop "$state/pg" || true
}
trap cleanup EXIT
"$root/scripts/pg.sh" start "$state/pg" "$pg_port"
# The service does not create its tables: the database "oss" and the DDL are applied here (again on
# every run; the file creates only what is missing).
pg_link="postgresql://postgres@127.0.0.1:$pg_port/oss"
if [ -z "$("$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -Atc "SELECT 1 FROM pg_database WHERE datname = 'oss'")" ]; then
  "$pgbin/psql" -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE oss"
fi
PGOPTIONS="-c client_min_messages=warning" "$pgbin/psql" -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d oss -f "$root/oss/sql/schema.sql"

# Development token settings: random, made once and kept, so tokens minted with build/bin/oss-token
# stay valid across runs. A real deployment takes the login service's values instead.
if [ ! -f "$state/token.env" ]; then
  hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
  (
    umask 077
    printf 'token_key_prefix=%s\ntoken_encrypt_key=%s\ntoken_iv=%s\ntoken_sign_key=%s\n' \
      "dev:tok:" "$(hex 16)" "$(hex 8)" "$(hex 7)" >"$state/token.env"
  )
fi
# shellcheck disable=SC1091
. "$state/token.env"

# The object store's development key pair, made once and kept with its data.
if [ ! -f "$state/s3.env" ]; then
  (
    umask 077
    printf 's3_access_key=dev-%s\ns3_secret_key=%s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" \
      "$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')" >"$state/s3.env"
  )
fi
# shellcheck disable=SC1091
. "$state/s3.env"
s3_region=${S3_REGION:-us-east-1}
S3_ACCESS_KEY=$s3_access_key S3_SECRET_KEY=$s3_secret_key S3_REGION=$s3_region CEPH_OBJECTSTORE=bluestore \
  "$root/scripts/ceph-rgw.sh" start "$state/s3" "$s3_port"

if [ ! -f "$state/config.yaml" ]; then
  cat >"$state/config.yaml" <<YAML
# Development configuration written by scripts/run.sh; edit freely, it is not overwritten.
server:
  address: "127.0.0.1:8000"
  adminAddress: "127.0.0.1:8001"
  name: "oss"
logger:
  level: "info"
redis:
  default:
    address: "127.0.0.1:$redis_port"
    db: 0
token:
  keyPrefix: "$token_key_prefix"
  encryptKey: "$token_encrypt_key"
  iv: "$token_iv"
  signKey: "$token_sign_key"
minio:
  endpoint: "127.0.0.1:$s3_port"
  accessKey: "$s3_access_key"
  secretKey: "$s3_secret_key"
  secure: false
  region: "$s3_region"
# The gateway serves bucket paths itself: a file's address is filePrefix/tenantid-N followed by its key.
filePrefix: "http://127.0.0.1:$s3_port"
oss:
  capacitySize: 1024
  activeContentAsAttachment: true
gateway:
  # Peers whose X-User-Info header is believed (addresses or CIDR networks); none by default.
  trustedAddresses: []
database:
  default:
    link: "$pg_link"
YAML
  chmod 600 "$state/config.yaml"  # it holds the token keys
  echo "wrote $state/config.yaml" >&2
elif ! grep -q '^database:' "$state/config.yaml"; then
  # A configuration written before the database was part of the local run.
  printf 'database:\n  default:\n    link: "%s"\n' "$pg_link" >>"$state/config.yaml"
  echo "added database.default.link to $state/config.yaml" >&2
fi
if ! grep -q '^minio:' "$state/config.yaml"; then
  # A configuration written before the object store was part of the local run.
  printf 'minio:\n  endpoint: "127.0.0.1:%s"\n  accessKey: "%s"\n  secretKey: "%s"\n  secure: false\n  region: "%s"\nfilePrefix: "http://127.0.0.1:%s"\noss:\n  capacitySize: 1024\n' \
    "$s3_port" "$s3_access_key" "$s3_secret_key" "$s3_region" "$s3_port" >>"$state/config.yaml"
  echo "added the object store (minio, filePrefix, oss) to $state/config.yaml" >&2
fi

cd "$state"
# One instance: node 1. Instances that share the database need distinct APP_NODE values.
APP_NODE="${APP_NODE:-1}" APP_CONFIG="$state/config.yaml" "$root/build/bin/oss"
