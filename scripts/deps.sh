#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only what is missing).
set -euo pipefail
PKGS=(cmake ninja-build g++ clang pkg-config python3
      libgtest-dev libgmock-dev libbenchmark-dev
      libsqlite3-dev sqlite3 libcurl4-openssl-dev curl libssl-dev zlib1g-dev libpng-dev liblcms2-dev
      mscompress libwxgtk3.2-dev libgtk-3-dev xvfb xauth fonts-dejavu-core
      libcups2-dev cups cups-client cups-filters cups-daemon
      libpappl-dev cups-ipp-utils poppler-utils)
# Optional: Avahi lets the printer application advertise its printers (DNS-SD);
# without it the application still runs.
OPTIONAL=(avahi-daemon)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${OPTIONAL[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' &&
     apt-cache show "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
