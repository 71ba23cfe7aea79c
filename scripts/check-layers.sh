#!/usr/bin/env bash
# Keeps the layering true: dependencies point oss -> common -> platform, and the C client libraries'
# headers appear only in platform/*/src.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
fail=0
c_headers='#include\s*[<"](libpq-fe\.h|hiredis/|curl/curl\.h)'
if hits=$(git grep -nP "$c_headers" -- ':!platform/*/src/**' ':!platform/*/src/*' 2>/dev/null) && [ -n "$hits" ]; then
  echo "C client headers outside platform/*/src:"; echo "$hits"; fail=1
fi
if hits=$(git grep -nP '#include\s*"(common|oss)/' -- 'platform/' 2>/dev/null) && [ -n "$hits" ]; then
  echo "platform/ includes code above it:"; echo "$hits"; fail=1
fi
if hits=$(git grep -nP '#include\s*"oss/' -- 'common/' 2>/dev/null) && [ -n "$hits" ]; then
  echo "common/ includes the service:"; echo "$hits"; fail=1
fi
[ "$fail" -eq 0 ] && echo "layering ok"
exit "$fail"
