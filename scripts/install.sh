#!/bin/sh
# Installs vorn, the command line for a Vorn engine, on Linux or macOS.
#
#   curl -fsSL https://ENGINE/static/cli/install.sh | sh
#   sh install.sh [BASE]          BASE: the directory the builds are in
#
# It downloads the archive for this machine and the directory's
# checksums.txt, refuses to go on unless the archive's SHA-256 is the one
# listed, and only then unpacks it and puts the program in /usr/local/bin
# (when it may write there) or ~/.local/bin. VORN_INSTALL_DIR chooses
# another directory. Nothing downloaded is run before it is checked.
set -eu

# Set when the directory is published (scripts/release.sh --base).
default_base=""

say() { printf '%s\n' "$*" >&2; }
die() { say "install.sh: $*"; exit 1; }

base=${1:-${VORN_CLI_BASE_URL:-$default_base}}
base=${base%/}
[ -n "$base" ] || die "say where the builds are: sh install.sh https://ENGINE/static/cli"
case "$base" in
  http://* | https://*) ;;
  *) die "$base is not an http:// or https:// address" ;;
esac

case "$(uname -s)" in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) die "there is no build of vorn for $(uname -s)" ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) die "there is no build of vorn for $(uname -m)" ;;
esac
name="vorn_${os}_${arch}.tar.gz"

if command -v curl >/dev/null 2>&1; then
  fetch() { curl -fsSL --proto '=https,http' -o "$2" "$1"; }
elif command -v wget >/dev/null 2>&1; then
  fetch() { wget -q -O "$2" "$1"; }
else
  die "neither curl nor wget is here to download with"
fi
if command -v sha256sum >/dev/null 2>&1; then
  digest() { sha256sum "$1" | cut -d ' ' -f 1; }
elif command -v shasum >/dev/null 2>&1; then
  digest() { shasum -a 256 "$1" | cut -d ' ' -f 1; }
else
  die "neither sha256sum nor shasum is here to check the download with"
fi

work=$(mktemp -d 2>/dev/null || mktemp -d -t vorn-install)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT HUP TERM

say "Downloading $name from $base"
fetch "$base/$name" "$work/$name" || die "cannot download $base/$name"
fetch "$base/checksums.txt" "$work/checksums.txt" || die "cannot download $base/checksums.txt"

# The first line that names the archive decides.
want=$(awk -v n="$name" 'NF == 2 { f = $2; sub(/^\*/, "", f); if (f == n) { print tolower($1); exit } }' \
  "$work/checksums.txt")
[ -n "$want" ] || die "checksums.txt lists no checksum for $name - not installing it"
have=$(digest "$work/$name" | tr 'A-F' 'a-f')
[ "$have" = "$want" ] || die "$name does not match its checksum - not installing it"

mkdir "$work/unpacked"
tar -xzf "$work/$name" -C "$work/unpacked" || die "cannot unpack $name"
program=$(find "$work/unpacked" -type f -name vorn | head -n 1)
[ -n "$program" ] || die "vorn is not in $name"

if [ -n "${VORN_INSTALL_DIR:-}" ]; then
  dest=$VORN_INSTALL_DIR
elif [ -d /usr/local/bin ] && [ -w /usr/local/bin ]; then
  dest=/usr/local/bin
else
  [ -n "${HOME:-}" ] || die "no home directory to install into - set VORN_INSTALL_DIR"
  dest=$HOME/.local/bin
  say "/usr/local/bin is not writable here, so vorn goes to $dest"
fi
mkdir -p "$dest" || die "cannot make $dest"
# Put in place whole or not at all: copied beside the old one, then renamed.
cp "$program" "$dest/.vorn.new.$$" || die "cannot write into $dest"
chmod 755 "$dest/.vorn.new.$$"
mv -f "$dest/.vorn.new.$$" "$dest/vorn" || { rm -f "$dest/.vorn.new.$$"; die "cannot write $dest/vorn"; }

say "Installed: $("$dest/vorn" version 2>/dev/null || echo vorn) in $dest"
case ":${PATH:-}:" in
  *":$dest:"*) ;;
  *) say "$dest is not on your PATH: add it, e.g. export PATH=\"$dest:\$PATH\"" ;;
esac
