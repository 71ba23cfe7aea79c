#!/usr/bin/env bash
# The Debian package as operators get it: built by scripts/package.sh from the test build's executables
# (a Release build would cost the test command a build of its own; the packaging is the same), then
# checked: lintian without errors or warnings, the file list with modes and owners, the control fields, the unit
# passing systemd-analyze verify on the unpacked package, and the packaged oss-config judging the
# shipped example configuration good.
# Usage: tests/package/package_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/oss-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
failed() { echo "FAIL: $*" >&2; fail=1; }

deb=$(OSS_PACKAGE_BUILD=$build OSS_PACKAGE_OUT=$work/out OSS_PACKAGE_COMPRESSION=gzip bash "$root/scripts/package.sh")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$deb")" = "oss_${version}_$(dpkg --print-architecture).deb" ] || failed "package named $deb"

# Contents: path, mode, owner; nothing else.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort >"$work/files"
sort >"$work/want" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/oss/
-rw-r----- root/root ./etc/oss/config.yaml
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/oss.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/oss
-rwxr-xr-x root/root ./usr/bin/oss-config
-rwxr-xr-x root/root ./usr/bin/oss-token
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/oss/
-rw-r--r-- root/root ./usr/share/doc/oss/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/oss/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/oss
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/oss-token.1.gz
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/oss-config.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/oss.8.gz
drwxr-xr-x root/root ./usr/share/oss/
-rw-r--r-- root/root ./usr/share/oss/schema.sql
LIST
diff -u "$work/want" "$work/files" >&2 || failed "file list"

# Control: the version is CMake's, the maintainer a role address, the libraries computed (libc6 with a
# version comes only from dpkg-shlibdeps), tzdata and adduser beside them; the example is a conffile.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || failed "Version $(dpkg-deb -f "$deb" Version) != $version"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "oss maintainers <maintainers@users.noreply.c-seed-61382e3b.example>" ] ||
  failed "Maintainer $(dpkg-deb -f "$deb" Maintainer)"
depends=$(dpkg-deb -f "$deb" Depends)
for want in 'libc6 (>= ' 'libpq5' 'libhiredis0.14' 'libcurl4' 'libssl3' ', adduser' ', tzdata'; do
  case "$depends" in *"$want"*) ;; *) failed "Depends lacks '$want': $depends" ;; esac
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx /etc/oss/config.yaml || failed "conffiles"
for s in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$s" >"$work/$s"
  sh -n "$work/$s" || failed "$s does not parse"
done
if ! grep -q 'adduser --system' "$work/postinst" || ! grep -q 'chown root:oss /etc/oss/config.yaml' "$work/postinst"; then
  failed "postinst makes the user oss and gives it the configuration"
fi

lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || failed "lintian: $(cat "$work/lintian")"
if grep -q '^E:' "$work/lintian"; then failed "lintian errors"; fi
sed 's/^/lintian: /' "$work/lintian"

# The unit, verified offline on the unpacked package. systemd-analyze needs the standard targets the
# unit's default dependencies name (sysinit.target, ...): the host's, as every systemd system has them.
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/root/usr/lib/systemd/system"
cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$work/root/usr/lib/systemd/system/"
if ! out=$(systemd-analyze verify --root="$work/root" oss.service 2>&1) || [ -n "$out" ]; then
  failed "systemd-analyze verify: $out"
fi
unit=$work/root/lib/systemd/system/oss.service
for line in Type=notify User=oss Environment=APP_CONFIG=/etc/oss/config.yaml ExecStart=/usr/bin/oss Restart=on-failure \
  RestartSec=2s StartLimitIntervalSec=60s StartLimitBurst=5 TimeoutStopSec=30s ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes NoNewPrivileges=yes CapabilityBoundingSet= "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" \
  SystemCallFilter=@system-service; do
  grep -qxF "$line" "$unit" || failed "the unit lacks $line"
done
systemd-analyze security --offline=yes --root="$work/root" oss.service 2>/dev/null | grep 'Overall exposure' || true

# The packaged oss-config on the shipped example: good as shipped (oss_service_tests checks the
# example's keys against the README's table).
conf=$work/root/etc/oss/config.yaml
status=0
out=$(env -u APP_CONFIG "$work/root/usr/bin/oss-config" check "$conf" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ "$out" != "$conf: configuration OK" ]; then
  failed "oss-config check $conf: status $status: $out"
fi
"$work/root/usr/bin/oss-config" --version | grep -q "^oss-config $version (commit " || failed "oss-config --version"

[ "$fail" -eq 0 ] && echo "package ok: $(basename "$deb")"
exit "$fail"
