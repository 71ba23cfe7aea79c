#!/usr/bin/env bash
# Keeps the layering true: dependencies point oss -> common -> platform, in includes and in CMake links,
# and the C client libraries' headers appear only in platform/*/src. Checks tracked files and new ones
# not yet added (ignored build trees aside).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
fail=0
report() {
  echo "$1"; echo "$2"; fail=1
}
grep_src() { git grep --untracked -nP "$@" 2>/dev/null || true; }

# libpq, hiredis, libcurl, OpenSSL and libjwt by any path and either include form.
c_headers='^\s*#\s*include\s*[<"](?!platform/)([^>"]*/)?(libpq-fe\.h|libpq/|hiredis/|hiredis\.h|curl/|openssl/|jwt\.h)'
hits=$(grep_src "$c_headers" -- ':!platform/*/src/**' ':!platform/*/src/*')
[ -z "$hits" ] || report "C client headers outside platform/*/src:" "$hits"
# libcurl only behind platform/curl.
hits=$(grep_src '^\s*#\s*include\s*[<"](?!platform/)([^>"]*/)?curl/' -- ':!platform/curl/src/*')
[ -z "$hits" ] || report "libcurl headers outside platform/curl/src:" "$hits"
hits=$(grep_src '^\s*#\s*include\s*[<"](common|oss)/' -- 'platform/')
[ -z "$hits" ] || report "platform/ includes code above it:" "$hits"
hits=$(grep_src '^\s*#\s*include\s*[<"]oss/' -- 'common/')
[ -z "$hits" ] || report "common/ includes the service:" "$hits"

# CMake: the link lists (oss_module's and target_link_libraries' arguments) of platform/ name no
# common_* or oss target, and those of common/ no oss target.
links() {  # <dir> <perl regex of a forbidden target>
  git ls-files --cached --others --exclude-standard -- "$1" | grep -E '(^|/)CMakeLists\.txt$|\.cmake$' |
    while read -r f; do
      perl -0777 -ne '
        s/#[^\n]*//g;
        while (/\b(oss_module|target_link_libraries)\s*\(([^)]*)\)/gs) {
          my ($cmd, $args) = ($1, $2);
          my ($self) = $args =~ /^\s*(?:NAME\s+)?(\S+)/;
          for my $t (split /\s+/, $args) { print "'"$f"': $self links $t\n" if $t =~ /^(?:'"$2"')$/ }
        }' "$f"
    done
}
hits=$(links platform 'common_\w+|oss|oss_\w+')
[ -z "$hits" ] || report "platform/ links code above it:" "$hits"
hits=$(links common 'oss|oss_\w+')
[ -z "$hits" ] || report "common/ links the service:" "$hits"

[ "$fail" -eq 0 ] && echo "layering ok"
exit "$fail"
