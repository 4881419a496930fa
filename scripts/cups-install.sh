#!/usr/bin/env bash
# Installs the CUPS backend, raster filter and PPD of the network printers.
#
#   bash scripts/cups-install.sh [--build DIR] [--prefix DIR] [--uninstall]
#
# Without --prefix the files go where the system's CUPS looks (its server
# binary and data folders, as cups-config reports them; root is needed):
#   SERVERBIN/backend/quillon, SERVERBIN/filter/rastertoquillon,
#   SERVERBIN/quillon/qnmotarnclient.so, DATADIR/model/quillon/quillon.ppd
# With --prefix DIR a private CUPS tree is made under DIR for a cupsd of
# one's own (ServerBin DIR/lib/cups, DataDir DIR/share/cups): the system's
# filters and helper programs are linked in, of the backends only quillon
# (so that listing devices never goes beyond this system's adapters).
# --build names the build folder with the programs (default build/test).
# Exit codes: 0 installed, 1 a file is missing or cannot be written, 2 usage.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$HERE/build/test"
PREFIX=""
UNINSTALL=0
usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=${2:?--build needs a folder}; shift 2 ;;
    --prefix) PREFIX=${2:?--prefix needs a folder}; shift 2 ;;
    --uninstall) UNINSTALL=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "cups-install: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

SYS_SERVERBIN=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
SYS_DATADIR=$(cups-config --datadir 2>/dev/null || echo /usr/share/cups)
if [ -n "$PREFIX" ]; then
  mkdir -p "$PREFIX"
  PREFIX=$(cd "$PREFIX" && pwd)
  SERVERBIN="$PREFIX/lib/cups"
  DATADIR="$PREFIX/share/cups"
else
  SERVERBIN=$SYS_SERVERBIN
  DATADIR=$SYS_DATADIR
fi

if [ "$UNINSTALL" = 1 ]; then
  rm -f "$SERVERBIN/backend/quillon" "$SERVERBIN/filter/rastertoquillon" "$DATADIR/model/quillon/quillon.ppd"
  rm -rf "$SERVERBIN/quillon"
  rmdir "$DATADIR/model/quillon" 2>/dev/null || true
  echo "cups-install: removed the quillon backend, filter and PPD from $SERVERBIN and $DATADIR"
  exit 0
fi

BACKEND="$BUILD/cups/quillon"
FILTER="$BUILD/cups/rastertoquillon"
PPD="$BUILD/cups/quillon.ppd"
LIBRARY="$BUILD/bin/qnmotarnclient.so"
[ -e "$LIBRARY" ] || LIBRARY=$(find "$BUILD" -name qnmotarnclient.so -type f 2>/dev/null | head -1)
for f in "$BACKEND" "$FILTER" "$PPD" "$LIBRARY"; do
  [ -n "$f" ] && [ -e "$f" ] || {
    echo "cups-install: ${f:-qnmotarnclient.so} is missing; build the targets quillon_backend rastertoquillon quillon_ppd tarnclient_library" >&2
    exit 1
  }
done

if [ -n "$PREFIX" ]; then
  # The private tree: links to the system's programs and data, ours as files.
  for d in filter daemon cgi-bin monitor notifier; do
    mkdir -p "$SERVERBIN/$d"
    [ -d "$SYS_SERVERBIN/$d" ] || continue
    for f in "$SYS_SERVERBIN/$d"/*; do
      [ -e "$f" ] && ln -sfn "$f" "$SERVERBIN/$d/$(basename "$f")"
    done
  done
  mkdir -p "$SERVERBIN/backend" "$DATADIR/model"
  for f in "$SYS_DATADIR"/*; do
    [ "$(basename "$f")" = model ] || ln -sfn "$f" "$DATADIR/$(basename "$f")"
  done
fi

install -d "$SERVERBIN/backend" "$SERVERBIN/filter" "$SERVERBIN/quillon" "$DATADIR/model/quillon"
install -m 0755 "$LIBRARY" "$SERVERBIN/quillon/qnmotarnclient.so"
install -m 0755 "$BACKEND" "$SERVERBIN/backend/quillon"
install -m 0755 "$FILTER" "$SERVERBIN/filter/rastertoquillon"
install -m 0644 "$PPD" "$DATADIR/model/quillon/quillon.ppd"
echo "cups-install: backend   $SERVERBIN/backend/quillon"
echo "cups-install: filter    $SERVERBIN/filter/rastertoquillon"
echo "cups-install: PPD       $DATADIR/model/quillon/quillon.ppd (lpadmin -m quillon/quillon.ppd)"
