#!/usr/bin/env bash
# Builds the Debian package of the installation from an optimised build:
#   bash scripts/package.sh            -> build/package/quillon_<version>_<arch>.deb
# and checks it with lintian (installed with apt when missing and possible).
# QUL_PACKAGE_BUILD names another build folder (default build/package).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QUL_PACKAGE_BUILD:-build/package}

# What only packaging needs (the build's own packages come from deps.sh).
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v fakeroot >/dev/null || need+=(fakeroot)
command -v lintian >/dev/null || need+=(lintian)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
  elif command -v sudo >/dev/null; then
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
  fi
fi
command -v dpkg-shlibdeps >/dev/null || bash scripts/deps.sh

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Programs and libraries are linked with read-only relocations resolved at
# start (as Debian's hardening asks).
LINK="-Wl,-z,relro -Wl,-z,now"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUL_TESTS=OFF -DQUL_SANITIZE=OFF \
  -DQUL_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_EXE_LINKER_FLAGS="$LINK" \
  -DCMAKE_SHARED_LINKER_FLAGS="$LINK" -DCMAKE_MODULE_LINKER_FLAGS="$LINK" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
rm -f "$BUILD"/quillon_*.deb
(cd "$BUILD" && cpack -G DEB)
DEB=$(ls "$BUILD"/quillon_*.deb)
echo "package: $DEB"
if command -v lintian >/dev/null; then
  # lintian reports; the package is made either way (errors fail the script).
  lintian --fail-on error --info "$DEB"
fi
