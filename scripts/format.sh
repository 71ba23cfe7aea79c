#!/usr/bin/env bash
# clang-format 14 with the repository's .clang-format over the project's own C++ files.
# Usage: scripts/format.sh --check [FILE...]   lists the files whose format differs, exits 1 if any
#        scripts/format.sh --fix [FILE...]     rewrites them in place
# Without FILEs: every tracked *.cpp and *.h under platform, common, oss, fuzz, bench, tools and tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-}
case "$mode" in
  --check | --fix) shift ;;
  *)
    echo "usage: scripts/format.sh --check|--fix [FILE...]" >&2
    exit 2
    ;;
esac
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  "$root/scripts/deps.sh" test
  format=$(command -v clang-format-14 || command -v clang-format)
fi
case "$("$format" --version)" in
  *"version 14."*) ;;
  *) echo "format.sh: $format is not clang-format 14; other versions lay code out differently" >&2; exit 2 ;;
esac

cd "$root"
files=()
if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'platform/*.cpp' 'platform/*.h' 'common/*.cpp' 'common/*.h' 'oss/*.cpp' \
    'oss/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h')
else
  mapfile -t files < <(find platform common oss fuzz bench tools tests \( -name node_modules -prune \) -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print 2>/dev/null | sort)
fi
[ ${#files[@]} -gt 0 ] || exit 0
jobs=${OSS_JOBS:-$(nproc)}

if [ "$mode" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$format" -i --style=file
  exit 0
fi
# One line per file that differs; clang-format's own report (with the first lines at fault) is kept
# for whoever wants it.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$format" --dry-run --style=file 2>"$report" || true
mapfile -t bad < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' "$report" | cut -d: -f1 | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "clang-format: ${#bad[@]} of ${#files[@]} files differ (scripts/format.sh --fix rewrites them)" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files clean"
