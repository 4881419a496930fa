#!/usr/bin/env bash
# The Debian package, unpacked into a throw-away folder: every program,
# library, the CUPS backend and filter, the PPD, the service and the data are
# where a Debian system expects them, nothing lies outside them or is
# world-writable, no program looks for libraries in the build folder; then
# the unpacked programs install a private host root, find the simulated
# adapter and print a page (qtarn, and the printer application).
#   bash package_test.sh BUILD_DIR    (BUILD_DIR holds tarnsim)
# QUL_PACKAGE_DEB names a package already built; otherwise
# scripts/package.sh builds one (an optimised build: slow).
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
stage() { printf '\n== %s\n' "$*"; }
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
[ -x "$BUILD/bin/tarnsim" ] || skip "the adapter simulator is not built in $BUILD"

DEB=${QUL_PACKAGE_DEB:-}
# Building the package is a whole optimised build of its own: on request.
[ -n "$DEB" ] || [ "${QUL_PACKAGE_TEST:-0}" = 1 ] ||
  skip "set QUL_PACKAGE_DEB=<package> or QUL_PACKAGE_TEST=1 to build, unpack and print from the package"
if [ -z "$DEB" ]; then
  stage "building the package (scripts/package.sh)"
  bash "$SOURCE/scripts/package.sh" >&2 || fail "scripts/package.sh failed"
  DEB=$(ls "$SOURCE"/build/package/quillon_*.deb | head -1)
fi
[ -f "$DEB" ] || fail "no package at '$DEB'"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-package.XXXXXX")
SIM_PID="" APP_PID=""
export QUL_ROOT="$WORK/root" TMPDIR="$WORK/tmp" XDG_CONFIG_HOME="$WORK/config" HOME="$WORK/home"
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$HOME"
SYSTEM="$QUL_ROOT/c/windows/system"
cleanup() {
  local rc=$?
  for pid in $APP_PID $SIM_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break; sleep 0.1; done
  pkill -f "$SYSTEM/qnmotarnsrv" 2>/dev/null || true
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    tail -n 30 "$WORK/app.log" >&2 2>/dev/null || true
    echo "kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

stage "unpacking $(basename "$DEB")"
ROOTFS="$WORK/rootfs"
dpkg-deb -x "$DEB" "$ROOTFS"
dpkg-deb -c "$DEB" | awk '{print $1, $6, $7, $8}' >"$WORK/listing.txt"
(cd "$ROOTFS" && find . -mindepth 1 | sed 's|^\.||' | sort) >"$WORK/files.txt"
echo "$(wc -l <"$WORK/files.txt") entries"

LIB=$(sed -n 's|^\(/usr/lib/[^/]*-linux-[^/]*/quillon\)$|\1|p' "$WORK/files.txt" | head -1)
[ -n "$LIB" ] || fail "no installation folder /usr/lib/<triplet>/quillon"
SERVERBIN=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
expected=(
  /usr/bin/qtarn /usr/bin/qspool /usr/bin/qreg /usr/bin/qnmotarnreg /usr/bin/qwininit /usr/bin/qsetup
  /usr/bin/qntrweb /usr/bin/rcprint /usr/bin/imgplanes /usr/bin/streamview /usr/bin/pagecompare
  "$LIB/qnmotarnsrv" "$LIB/qnmotarnreg" "$LIB/tarnping" "$LIB/regsvr32" "$LIB/qnmo.loc"
  "$LIB/qnmotarnclient.so" "$LIB/qnmotarnps.so" "$LIB/qnmotarnmon.so" "$LIB/qnmoinkrender.so"
  "$LIB/drvsetup.so" "$LIB/vendsetup.so" "$LIB/QNTRupd.so"
  "$SERVERBIN/backend/quillon" /usr/share/ppd/quillon/quillon.ppd
  /usr/share/quillon/qnmo.loc /usr/share/doc/quillon/copyright /usr/share/doc/quillon/changelog.Debian.gz
  /usr/share/man/man1/qtarn.1.gz /usr/share/man/man1/qnmotarnreg.1.gz
)
# Built only where their libraries are: the filter (libcups), the windows
# (wxWidgets), the printer application and its service (PAPPL).
[ -e "$BUILD/cups/rastertoquillon" ] && expected+=("$SERVERBIN/filter/rastertoquillon")
[ -e "$BUILD/bin/qutil" ] && expected+=(/usr/bin/qutil "$LIB/guikit.so" "$LIB/qntrcur.so")
[ -e "$BUILD/bin/quillon-printer-app" ] &&
  expected+=(/usr/bin/quillon-printer-app /lib/systemd/system/quillon-printer-app.service
             /usr/share/man/man1/quillon-printer-app.1.gz)
missing=0
for f in "${expected[@]}"; do
  grep -qxF "$f" "$WORK/files.txt" || { echo "missing: $f" >&2; missing=1; }
done
[ "$missing" = 0 ] || fail "the package lacks files"

stage "nothing outside the Debian places, nothing world-writable, no build paths"
grep -E '^/(usr/local|home|root|tmp|work|opt)(/|$)' "$WORK/files.txt" && fail "files in places a package must not use"
grep -F "$BUILD" "$WORK/files.txt" && fail "files under the build folder's path"
writable=$(cd "$ROOTFS" && find . -perm -0002 ! -type l)
[ -z "$writable" ] || fail "world-writable: $writable"
mode=$(stat -c %a "$ROOTFS$SERVERBIN/backend/quillon")
[ "$mode" = 755 ] || fail "the backend has mode $mode; cupsd runs a 0755 backend as lp, not root"
# Every link in /usr/bin leads to a program of the package.
for link in "$ROOTFS"/usr/bin/*; do
  [ -x "$(realpath "$link")" ] || fail "$(basename "$link") leads nowhere"
done
while IFS= read -r f; do
  file "$ROOTFS$f" | grep -q ELF || continue
  if readelf -d "$ROOTFS$f" | grep -E 'R(UN)?PATH' | grep -qE "$(dirname "$BUILD")|/work|/tmp"; then
    fail "$f looks for libraries in a build folder: $(readelf -d "$ROOTFS$f" | grep -E 'R(UN)?PATH')"
  fi
done <"$WORK/files.txt"
echo "file places, modes and library paths are sound"

stage "the unpacked programs install a host root and print through qtarn"
BIN="$ROOTFS/usr/bin"
PKGLIB="$ROOTFS$LIB"
mkdir -p "$SYSTEM" "$QUL_ROOT/c/temp"
cp "$PKGLIB/regsvr32" "$SYSTEM/"
"$BIN/qnmotarnreg" /i >"$WORK/reg.log" 2>&1 || fail "the registration tool failed: $(cat "$WORK/reg.log")"
for f in qnmotarnsrv qnmotarnclient.so qnmotarnps.so qnmotarnmon.so qnmo.loc; do
  [ -e "$SYSTEM/$f" ] || fail "$f was not installed into the host root"
done
export QUL_INTERFACES=127.0.0.1/8
MAC=00809F1A2B6F
TRIPLETS=40E08100FF0003000102000000130404B8020100210A024B281E14FF3C373050
"$BUILD/bin/tarnsim" --port 0 --no-input --record-dir "$WORK" \
  --adapter "ip=127.77.0.60,prefix=8,mac=$MAC,nick=K31-Pkg,triplets=$TRIPLETS" >"$WORK/tarnsim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$WORK/tarnsim.log" && break; sleep 0.1; done
SIM_PORT=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/tarnsim.log" | head -1)
[ -n "$SIM_PORT" ] || fail "the simulator did not start: $(cat "$WORK/tarnsim.log")"
export QUL_ADAPTER_PORT=$SIM_PORT
"$BIN/qtarn" refresh --create-ports >/dev/null || fail "qtarn refresh failed"
PORT_NAME=$("$BIN/qtarn" list --json | python3 -c '
import json, sys
print(next((a["port"] for a in json.load(sys.stdin) if a.get("port")), ""))')
[ -n "$PORT_NAME" ] || fail "the print server found no adapter"
"$BIN/rcprint" --sample --sample-size 4x6 --write-sample "$WORK/page.png" "$WORK/page.qs" >/dev/null ||
  fail "rcprint could not render the sample page"
"$BIN/qtarn" print "$PORT_NAME" "$WORK/page.qs" >/dev/null || fail "qtarn print failed"
RECEIVED="$WORK/$MAC.prn"
SENT=$(stat -c %s "$WORK/page.qs")
for _ in $(seq 600); do [ "$(stat -c %s "$RECEIVED" 2>/dev/null || echo 0)" -ge "$SENT" ] && break; sleep 0.1; done
cmp -s "$WORK/page.qs" "$RECEIVED" || fail "the printer did not receive the $SENT bytes sent"
echo "qtarn printed $SENT bytes to $PORT_NAME; the printer received them unchanged"

APP="$BIN/quillon-printer-app"
if [ ! -e "$APP" ] || ! command -v ipptool >/dev/null; then
  echo "the printer application is not in the package or ipptool is missing: its print is left out"
  exit 0
fi
stage "the unpacked printer application prints the page"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$APP" server -o server-port="$PORT" -o state-directory="$WORK/state" -o log-file="$WORK/app.log" \
  -o search-interval=5 -o status-interval=2 >"$WORK/app.out" 2>&1 &
APP_PID=$!
URI="ipp://localhost:$PORT/ipp/print/Quillon_K31_1A2B6F"
up() { ipptool -T 5 -q "$URI" get-printer-attributes.test 2>/dev/null; }
for _ in $(seq 600); do
  up && break
  kill -0 "$APP_PID" 2>/dev/null || fail "the printer application ended: $(tail -5 "$WORK/app.out")"
  sleep 0.1
done
up || fail "the adapter did not become a printer of the printer application"
before=$(stat -c %s "$RECEIVED")
ipptool -T 600 -f "$WORK/page.png" -d filetype=image/png "$URI" print-job.test >"$WORK/job.txt" 2>&1 ||
  fail "the printer application did not take the page: $(tail -5 "$WORK/job.txt")"
for _ in $(seq 1200); do
  now=$(stat -c %s "$RECEIVED")
  if [ "$now" -gt "$before" ] && "$BUILD/bin/streamview" <(tail -c +$((before + 1)) "$RECEIVED") 2>/dev/null |
    grep -q '^page 1'; then
    break
  fi
  sleep 0.25
done
[ "$(stat -c %s "$RECEIVED")" -gt "$before" ] || fail "the printer received nothing from the printer application"
echo "the printer application printed the page: $(($(stat -c %s "$RECEIVED") - before)) bytes of command stream"
