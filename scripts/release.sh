#!/usr/bin/env bash
# Makes, from one build of vorn, the two forms in which vorn is published:
#
#   OUT/cli/                  an engine's CLI directory (served as <engine>/static/cli):
#                             version.txt, checksums.txt, vorn_<os>_<arch>.tar.gz, install.sh
#   OUT/downloads/VERSION/    a release directory of the downloads tree: the same
#                             archive, SHA256SUMS and its Ed25519 signature SHA256SUMS.sig
#   OUT/downloads/latest      the version, for a tree whose newest release this is
#
#   scripts/release.sh --key KEY.pem [--program PATH] [--out DIR] [--base URL]
#
# --key      the private half of the release-signing key (Ed25519, PEM). It is
#            read, never copied; keep it out of the repository.
# --program  the build to publish (default build/vorn); it is stripped.
# --out      where to write (default build/release); made anew.
# --base     the address the CLI directory will be served at, written into its
#            install.sh as where to fetch from (else install.sh asks for one).
set -euo pipefail
cd "$(dirname "$0")/.."

key="" program=build/vorn out=build/release base=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=${2:?--key needs a file}; shift 2 ;;
    --program) program=${2:?--program needs a path}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    --base) base=${2:?--base needs an address}; shift 2 ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
die() { echo "release.sh: $*" >&2; exit 1; }
[ -n "$key" ] || die "say which key signs the release: --key FILE"
[ -r "$key" ] || die "cannot read the key $key"
if git ls-files --error-unmatch -- "$key" >/dev/null 2>&1; then
  die "$key is kept in the repository - a signing key must not be"
fi
openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -q 'ED25519 Private-Key' ||
  die "$key is not an Ed25519 private key"
[ -x "$program" ] || die "no program at $program - build it first (scripts/build.sh)"
case "$base" in
  ""|https://*|http://*) ;;
  *) die "--base is an http:// or https:// address" ;;
esac
case "$base" in *[[:space:]\"\'\`\$\\]*) die "--base holds a character an address does not" ;; esac

version=$("$program" version | sed -n 's/^vorn \([^ ]*\) (.*/\1/p')
echo "$version" | grep -Eq '^v[0-9]+\.[0-9]+\.[0-9]+(-[0-9]+-g[0-9a-f]+)?$' ||
  die "the program says its version is '$version', which is not a release version"
case "$(uname -s)" in Linux) os=linux ;; Darwin) os=darwin ;; *) die "no archive name for $(uname -s)" ;; esac
case "$(uname -m)" in x86_64|amd64) arch=amd64 ;; aarch64|arm64) arch=arm64 ;; *) die "no archive name for $(uname -m)" ;; esac
archive="vorn_${os}_${arch}.tar.gz"

rm -rf "$out"
mkdir -p "$out/cli" "$out/downloads/$version"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
strip --strip-unneeded -o "$stage/vorn" "$program"
chmod 755 "$stage/vorn"
# The same bytes from the same build: names sorted, owners and times fixed.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - -C "$stage" vorn | gzip -n -9 >"$out/cli/$archive"

# The engine's CLI directory.
printf '%s\n' "$version" >"$out/cli/version.txt"
(cd "$out/cli" && sha256sum "$archive") >"$out/cli/checksums.txt"
sed "s|^default_base=\"\"$|default_base=\"${base%/}\"|" scripts/install.sh >"$out/cli/install.sh"
chmod 755 "$out/cli/install.sh"

# The release directory, its checksum list signed.
rel="$out/downloads/$version"
cp "$out/cli/$archive" "$rel/$archive"
(cd "$rel" && sha256sum "$archive") >"$rel/SHA256SUMS"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$rel/SHA256SUMS" -out "$rel/SHA256SUMS.sig"
openssl pkey -in "$key" -pubout -out "$stage/public.pem"
openssl pkeyutl -verify -rawin -pubin -inkey "$stage/public.pem" -in "$rel/SHA256SUMS" \
  -sigfile "$rel/SHA256SUMS.sig" >/dev/null || die "the signature just made does not check out"
printf '%s\n' "$version" >"$out/downloads/latest"

echo "vorn $version published in $out:"
(cd "$out" && find . -type f | sort | sed 's|^\./|  |')
