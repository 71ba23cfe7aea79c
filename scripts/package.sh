#!/usr/bin/env bash
# Builds the Debian package build/package/oss_<version>_<arch>.deb: the executables of a Release build
# (made in build-release with Debian's hardening flags), the schema, the example configuration as a
# configuration file, the systemd unit, the manual pages, the copyright and the changelog. The version is CMake's project
# version, the runtime library dependencies are computed by dpkg-shlibdeps.
# Usage: scripts/package.sh
#   OSS_PACKAGE_BUILD=DIR  packages the executables of an existing build tree instead, without building
#                          (the test command packages its own tree this way)
#   OSS_PACKAGE_OUT=DIR    where the package goes (default build/package)
#   OSS_PACKAGE_COMPRESSION=xz|gzip|none  of the package's data (default xz)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
out=${OSS_PACKAGE_OUT:-$root/build/package}
exes=(oss oss-token oss-config)

ensure_packages dpkg-dev binutils
if [ -n "${OSS_PACKAGE_BUILD:-}" ]; then
  build=$(cd "$OSS_PACKAGE_BUILD" && pwd)
else
  build=$root/build-release
  "$root/scripts/deps.sh" build
  # Debian's hardening flags (fortified functions, stack protector, full RELRO, PIE), as a package
  # built by Debian's own tools would have them.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  OSS_BUILD_TARGET="${exes[*]}" "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DOSS_TESTS=OFF \
    -DOSS_BENCH=OFF -DOSS_SANITIZE=OFF -DOSS_TSAN=OFF -DOSS_FUZZ=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
fi
for e in "${exes[@]}"; do
  [ -x "$build/bin/$e" ] || { echo "package.sh: $build/bin/$e is missing; build it first" >&2; exit 1; }
done

# The one version of the project: CMake's, as the build tree was configured with it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
changelog_version=$(sed -nE '1s/^oss \(([^)]*)\).*/\1/p' "$root/packaging/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: packaging/changelog starts at $changelog_version, the project is at $version: add an entry" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$out/oss_${version}_${arch}.deb

stage=$(mktemp -d "${TMPDIR:-/tmp}/oss-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
pkg=$stage/oss
install -d -m 755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/oss" "$pkg/usr/share/doc/oss" "$pkg/etc/oss" \
  "$pkg/lib/systemd/system"
for e in "${exes[@]}"; do
  install -m 755 "$build/bin/$e" "$pkg/usr/bin/$e"
  # As Debian's own packaging strips them (the symbols stay in the build tree).
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/$e"
done
install -m 644 "$root/oss/sql/schema.sql" "$pkg/usr/share/oss/schema.sql"
install -m 640 "$root/packaging/config.yaml" "$pkg/etc/oss/config.yaml"
install -m 644 "$root/packaging/oss.service" "$pkg/lib/systemd/system/oss.service"
install -m 644 "$root/packaging/copyright" "$pkg/usr/share/doc/oss/copyright"
install -d -m 755 "$pkg/usr/share/lintian/overrides"
install -m 644 "$root/packaging/lintian-overrides" "$pkg/usr/share/lintian/overrides/oss"
gzip -9nc "$root/packaging/changelog" >"$pkg/usr/share/doc/oss/changelog.gz"
chmod 644 "$pkg/usr/share/doc/oss/changelog.gz"
for page in "$root"/packaging/man/*.[18]; do
  section=${page##*.}
  install -d -m 755 "$pkg/usr/share/man/man$section"
  gzip -9nc "$page" >"$pkg/usr/share/man/man$section/$(basename "$page").gz"
  chmod 644 "$pkg/usr/share/man/man$section/$(basename "$page").gz"
done
for s in postinst prerm postrm; do install -m 755 "$root/packaging/$s" "$pkg/DEBIAN/$s"; done
echo /etc/oss/config.yaml >"$pkg/DEBIAN/conffiles"

# The libraries the executables link, as the packages that hold them and the versions they need.
mkdir -p "$stage/debian"
printf 'Source: oss\n\nPackage: oss\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O "${exes[@]/#/oss/usr/bin/}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no library dependencies" >&2; exit 1; }

cat >"$pkg/DEBIAN/control" <<CONTROL
Package: oss
Version: $version
Architecture: $arch
Maintainer: oss maintainers <maintainers@users.noreply.c-seed-61382e3b.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $shlibs, adduser, tzdata
Section: net
Priority: optional
Description: multi-tenant file storage service
 A caller of a tenant uploads one file per HTTP request; the service checks
 the upload against the tenant's storage capacity, writes the file into the
 tenant's public-read bucket of an S3-compatible object store, records it in
 PostgreSQL and answers in a fixed JSON envelope. Running totals and locks
 live in Redis, so several instances can share the work.
 .
 The package holds the service with a hardened systemd unit, oss-config
 (checks a configuration as the service's start-up does), oss-token (mints
 login tokens for tests), the database schema and an example configuration.
CONTROL

mkdir -p "$out"
dpkg-deb --root-owner-group -Z"${OSS_PACKAGE_COMPRESSION:-xz}" --build "$pkg" "$deb" >/dev/null
echo "$deb"
