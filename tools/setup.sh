#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing) and builds
# everything into build/ with clang, the sanitizers on: one compile of the
# libraries serves the tests, the fuzz targets and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/phase.sh

packages=(build-essential cmake ninja-build ccache pkg-config libclang-rt-dev
  libboost-dev libboost-thread-dev libboost-date-time-dev
  zlib1g-dev libisal-dev libssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  uuid-dev clang python3 netbase postgresql-15 libpq-dev python3-aiosmtpd libspdlog-dev e2fsprogs bindfs
  gss-ntlmssp libkrb5-dev
  libpam0g-dev libpam-modules passwd libsmbclient-dev samba libtirpc-dev systemd
  libelf-dev libacl1-dev libxml2-dev lld lld-16)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
install_missing() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
if [ ${#missing[@]} -gt 0 ]; then phase packages install_missing; fi

# Paths relative to the parent folder, so clones share one compiler cache;
# the sloppiness lets ccache keep compiles that use a precompiled header.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vault-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A miss runs the compiler once, the headers taken from its own dependency
# list (-MD): without this, ccache runs the preprocessor first, which made a
# cold build's libraries a fifth slower and its tests a third.
[ -n "${CCACHE_NODEPEND+set}" ] || export CCACHE_DEPEND=1
cc=$(command -v clang) cxx=$(command -v clang++)
# A build/ configured with another compiler starts afresh.
if [ -f build/CMakeCache.txt ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
# Line tables are all the sanitizers' reports need, at three quarters of
# the compile time of full debug information.
phase configure cmake -S . -B build -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DVAULT_SANITIZE=ON -DVAULT_WERROR=ON -DVAULT_FUZZ=ON -DVAULT_UNOPTIMIZED_TESTS=ON -DVAULT_UNOPTIMIZED_BENCH=ON -DVAULT_TEST_PCH=ON -DVAULT_LLD=ON
phase libraries cmake --build build --target vault_libraries
phase fuzz-build cmake --build build --target vault_fuzz_targets
phase tests-build cmake --build build
