#!/usr/bin/env bash
# Installs the packages of the test-only Node tools under tools/ (npm ci from each tool's package-lock)
# when they are missing or older than the lock. Idempotent.
#   node-tools.sh install TOOL...
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
tools=$(cd "$here/../tools" && pwd)

[ "${1:-}" = install ] && [ $# -ge 2 ] || { echo "usage: $0 install TOOL..." >&2; exit 2; }
shift
command -v node >/dev/null && command -v npm >/dev/null || ensure_packages nodejs npm
for tool in "$@"; do
  app="$tools/$tool"
  [ -f "$app/package-lock.json" ] || { echo "no package-lock.json in $app" >&2; exit 1; }
  stamp="$app/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$app/package-lock.json" -nt "$stamp" ]; then
    echo "installing the packages of $tool (npm ci)" >&2
    (cd "$app" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
  echo "$tool ready"
done
