#!/usr/bin/env bash
# Runs the service in the foreground with its local dependencies started on 127.0.0.1: Redis,
# PostgreSQL (the tables applied) and a Ceph RADOS Gateway as the object store (bluestore, its data
# kept). State (servers' data, the development configuration) lives in OSS_STATE (default .state/),
# mode 700, its key files 600. One run per state directory: a second one says so and exits 1.
# Ports: OSS_PORT (8000) and OSS_ADMIN_PORT (8001) of the service, OSS_REDIS_PORT (6380), OSS_PG_PORT
# (5433), OSS_S3_PORT (7480; its monitor takes the next one). They are written into the configuration
# on every run (the keys the script owns: server.address, server.adminAddress, redis.default.address,
# minio.endpoint, filePrefix, database.default.link); every other key stays as the user left it.
# OSS_S3_EXTERNAL=1: an object store runs already at OSS_S3_PORT on 127.0.0.1 with the key pair
# S3_ACCESS_KEY / S3_SECRET_KEY (and S3_REGION); it is used as it is, neither started nor stopped here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=${OSS_STATE:-$root/.state}
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
port=${OSS_PORT:-8000}
admin_port=${OSS_ADMIN_PORT:-8001}
redis_port=${OSS_REDIS_PORT:-6380}
pg_port=${OSS_PG_PORT:-5433}
pgbin=${OSS_PG_BIN:-/usr/lib/postgresql/15/bin}
s3_port=${OSS_S3_PORT:-7480}
for p in "$port" "$admin_port" "$redis_port" "$pg_port" "$s3_port"; do check_port run.sh "$p"; done
mkdir -p "$state"
chmod 700 "$state"
lock_state "$state" "scripts/run.sh"

if [ -z "${OSS_RUN_SKIP_BUILD:-}" ]; then
  "$root/scripts/deps.sh" run
  "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF -DOSS_BENCH=OFF
fi
bin=${OSS_RUN_BIN:-$root/build/bin}

s3_external=${OSS_S3_EXTERNAL:-}
cleanup() {
  [ -n "$s3_external" ] || "$root/scripts/ceph-rgw.sh" stop "$state/s3" || true
  "$root/scripts/redis.sh" stop "$state/redis" || true
  "$root/scripts/pg.sh" stop "$state/pg" || true
}
trap cleanup EXIT
# Login records and running totals must outlive a restart: the append-only file, fsync'd every second.
OSS_REDIS_PERSIST=1 "$root/scripts/redis.sh" start "$state/redis" "$redis_port"
"$root/scripts/pg.sh" start "$state/pg" "$pg_port"
# As root the cluster lies outside the clone (pg.sh); pg.path says where.
if [ -f "$state/pg/pg.path" ]; then cp "$state/pg/pg.path" "$state/pg.path"; else rm -f "$state/pg.path"; fi
export PGCONNECT_TIMEOUT=10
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
: "${token_key_prefix:?$state/token.env lacks token_key_prefix}" "${token_encrypt_key:?$state/token.env lacks token_encrypt_key}" \
  "${token_iv:?$state/token.env lacks token_iv}" "${token_sign_key:?$state/token.env lacks token_sign_key}"

# The object store's development key pair, made once and kept with its data (an object store that
# runs already brings its own).
if [ -n "$s3_external" ]; then
  (
    umask 077
    printf 's3_access_key=%s\ns3_secret_key=%s\n' "${S3_ACCESS_KEY:?OSS_S3_EXTERNAL needs S3_ACCESS_KEY}" \
      "${S3_SECRET_KEY:?OSS_S3_EXTERNAL needs S3_SECRET_KEY}" >"$state/s3.env"
  )
elif [ ! -f "$state/s3.env" ]; then
  (
    umask 077
    printf 's3_access_key=dev-%s\ns3_secret_key=%s\n' "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" \
      "$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')" >"$state/s3.env"
  )
fi
# shellcheck disable=SC1091
. "$state/s3.env"
: "${s3_access_key:?$state/s3.env lacks s3_access_key}" "${s3_secret_key:?$state/s3.env lacks s3_secret_key}"
s3_region=${S3_REGION:-us-east-1}
if [ -z "$s3_external" ]; then
  S3_ACCESS_KEY=$s3_access_key S3_SECRET_KEY=$s3_secret_key S3_REGION=$s3_region CEPH_OBJECTSTORE=bluestore \
    "$root/scripts/ceph-rgw.sh" start "$state/s3" "$s3_port"
fi

if [ ! -f "$state/config.yaml" ]; then
  cat >"$state/config.yaml" <<YAML
# Development configuration written by scripts/run.sh. Edit freely: on every run the script rewrites only
# the addresses it owns (server.address, server.adminAddress, redis.default.address, minio.endpoint,
# filePrefix, database.default.link) from OSS_PORT, OSS_ADMIN_PORT and the servers' ports.
server:
  address: "127.0.0.1:$port"
  adminAddress: "127.0.0.1:$admin_port"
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

# The addresses the script owns follow this run's ports; every other line stays as it is.
set_owned_addresses "$state/config.yaml" "$port" "$admin_port" "$redis_port" "$s3_port" "$pg_link" >"$state/config.yaml.new"
chmod 600 "$state/config.yaml.new"
mv "$state/config.yaml.new" "$state/config.yaml"
chmod 600 "$state/token.env" "$state/s3.env" "$state/config.yaml"

cd "$state"
# One instance: node 1. Instances that share the database need distinct APP_NODE values.
# 8>&-: the service does not hold the state's lock; the script does, until the service has ended.
APP_NODE="${APP_NODE:-1}" APP_CONFIG="$state/config.yaml" "$bin/oss" 8>&-
