#!/usr/bin/env bash
# Runs a test tool of tools/ under Node.js, installing its npm packages first when they are missing
# or older than its package-lock.json (npm ci, once, under a lock shared by concurrent tests).
#   node-tool.sh TOOL SCRIPT [ARGS...]   e.g. node-tool.sh sigv4-check check.js vectors build/tests/sigv4_cli
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
[ $# -ge 2 ] || { echo "usage: $0 TOOL SCRIPT [ARGS...]" >&2; exit 2; }
app=$(cd "$here/../tools/$1" && pwd)
script=$2
shift 2
command -v node >/dev/null && command -v npm >/dev/null || ensure_packages nodejs npm
(
  flock -w 300 9 || { echo "node-tool.sh: $app/.install.lock held for 300 s" >&2; exit 1; }
  stamp="$app/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$app/package-lock.json" -nt "$stamp" ]; then
    echo "installing the packages of tools/$(basename "$app") (npm ci)" >&2
    (cd "$app" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
) 9>"$app/.install.lock"
exec node "$app/$script" "$@"
