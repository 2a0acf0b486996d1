#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing) and builds
# everything into build/ with the sanitizers on.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-thread-dev libboost-date-time-dev
  zlib1g-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  uuid-dev clang python3 netbase postgresql-15 libpq-dev python3-aiosmtpd libspdlog-dev e2fsprogs
  gss-ntlmssp libkrb5-dev
  libpam0g-dev libpam-modules passwd libsmbclient-dev samba)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vault-ccache}"
cmake -S . -B build -G Ninja -DVAULT_SANITIZE=ON -DVAULT_WERROR=ON
cmake --build build
