#!/usr/bin/env bash
# Builds the Debian package of vorn from build/ (scripts/build.sh makes it):
# build/vorn_<version>_amd64.deb with the stripped program, its manual pages
# and completion scripts, its dependencies worked out from the program, and
# checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in lintian dpkg-dev fakeroot file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -f build/CMakeCache.txt ] || ./scripts/build.sh
cmake --build build -j2 --target vorn docs

# The package's version is the build's, less its "v": v1.2.3 gives 1.2.3, and
# a build after it (v1.2.3-4-gabc1234) gives 1.2.3+4.gabc1234.
tag=$(build/vorn version | sed -n 's/^vorn \([^ ]*\) (.*/\1/p')
commit=$(build/vorn version | sed -n 's/.*(commit \([^,]*\),.*/\1/p')
version=$(echo "${tag#v}" | sed -E 's/^([0-9]+\.[0-9]+\.[0-9]+)-([0-9]+)-g([0-9a-f]+)$/\1+\2.g\3/')
echo "$version" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+(\+[0-9]+\.g[0-9a-f]+)?$' || {
  echo "package.sh: the build's version '$tag' does not make a package version" >&2
  exit 1
}

mkdir -p build/debian
cat >build/debian/copyright <<TEXT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorn
Source: https://example.org/vorn

Files: *
Copyright: 2026 the vorn developers
License: all-rights-reserved
 The vorn developers keep all rights to this program.
TEXT
{
  echo "vorn ($version) unstable; urgency=medium"
  echo
  echo "  * Built from commit $commit."
  echo
  echo " -- vorn developers <vorn-dev@example.org>  $(date -R -u -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >build/debian/changelog.gz

rm -f build/vorn_*.deb
(cd build && cpack -G DEB -D CPACK_PACKAGE_VERSION="$version" -D CPACK_DEBIAN_FILE_NAME="vorn_${version}_amd64.deb" >/dev/null)
deb="build/vorn_${version}_amd64.deb"
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; exit 1; }

echo "$deb:"
dpkg-deb --info "$deb" | sed -n 's/^ \(Version\|Depends\|Installed-Size\):/  \1:/p'
# Errors fail the package; warnings are shown.
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" || {
  echo "package.sh: lintian found errors in $deb" >&2
  exit 1
}
