#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark vorn.
# Safe to run more than once: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config ca-certificates
  libcli11-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libedit-dev libarchive-dev libboost-dev libgtest-dev
  clang libfuzzer-14-dev
  python3 python3-pytest python3-pexpect zsh fish
  curl jq libjq-dev hyperfine openssl
  openssh-server sudo
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
