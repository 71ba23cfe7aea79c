#!/usr/bin/env bash
# The test OTLP/HTTP receiver (tools/otlp-receiver) on 127.0.0.1.
#   otlp-receiver.sh start DIR PORT   installs node and the receiver's packages when missing, starts it
#                                     (pid file and log under DIR) and waits until it listens; idempotent
#   otlp-receiver.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:-}
shift || true
exec bash "$here/node-server.sh" "$cmd" otlp-receiver "$@"
