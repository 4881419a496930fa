#!/usr/bin/env bash
# Prints a command stream to a simulated network printer the way an installed
# system does: installs the network deliverables into a fresh host root with
# the registration tool, starts an adapter simulator with one adapter, finds
# the adapter through the print server, prints the stream with the spooler
# program (spooler -> port monitor -> client library -> server -> UDP ->
# adapter), waits until the printer has every byte and decodes what it
# received into the printed page.
#   bash tools/demo/print_over_network.sh BIN_DIR MEDIA_DIR STREAM OUT_DIR
# Every process it starts is stopped when it ends, also on failure.
set -euo pipefail
BIN=$(realpath "${1:?usage: print_over_network.sh BIN_DIR MEDIA_DIR STREAM OUT_DIR}")
MEDIA=$(realpath "${2:?media folder missing}")
STREAM=$(realpath "${3:?command stream missing}")
OUT=${4:?output folder missing}
mkdir -p "$OUT"
OUT=$(realpath "$OUT")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo.XXXXXX")
export QUL_ROOT="$WORK/root"
SYSTEM="$QUL_ROOT/c/windows/system"
SIM_PID=""

stage() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

cleanup() {
  local rc=$?
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  # The server ends by itself when its last client has gone; give it a moment,
  # then make sure nothing of this host root keeps running.
  for _ in $(seq 50); do
    pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break
    sleep 0.1
  done
  pkill -f "$SYSTEM/qnmotarnsrv" 2>/dev/null || true
  if [ "$rc" -ne 0 ]; then
    echo "demo: failed; the host root is kept in $QUL_ROOT (log: $QUL_ROOT/c/qnmo.log)" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

stage "a fresh machine: host root $QUL_ROOT"
mkdir -p "$SYSTEM" "$QUL_ROOT/c/temp"
# RegSvr32 is a program the machine has, not one the installation brings.
cp "$BIN/regsvr32" "$SYSTEM/"

stage "installing from $MEDIA with the registration tool (qnmotarnreg /i)"
"$MEDIA/qnmotarnreg" /i || fail "the registration tool failed with exit code $?"
for f in qnmotarnsrv qnmotarnclient.so qnmotarnps.so qnmotarnmon.so qnmo.loc; do
  [ -e "$SYSTEM/$f" ] || fail "$f was not installed"
done
"$BIN/qspool" monitors
if [ -n "${DEMO_TRACE:-}" ]; then
  # Every component logs everything to $QUL_ROOT/c/qnmo.log.
  "$BIN/qreg" set 'HKLM\SOFTWARE\QUILLON\Ods\Local\qnmo\Logger' startLog dword 1
fi

stage "starting the adapter simulator (one adapter at 127.77.0.20)"
export QUL_INTERFACES=127.0.0.1/8
mkdir -p "$OUT/printer"
rm -f "$OUT/printer"/*.prn
"$BIN/tarnsim" --port 0 --no-input --record-dir "$OUT/printer" \
  --adapter ip=127.77.0.20,prefix=8,mac=00809F1A2B3C,nick=K31-Demo,model=0x04b80201 \
  >"$WORK/tarnsim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/tarnsim.log" && break
  kill -0 "$SIM_PID" 2>/dev/null || fail "the simulator did not start: $(cat "$WORK/tarnsim.log")"
  sleep 0.1
done
PORT=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/tarnsim.log" | head -1)
[ -n "$PORT" ] || fail "the simulator did not say where it listens"
export QUL_ADAPTER_PORT=$PORT
echo "simulator listening on UDP port $PORT"

stage "searching the network (qtarn refresh) and listing the adapters"
"$BIN/qtarn" refresh --create-ports
"$BIN/qtarn" list
PORT_NAME=$("$BIN/qtarn" list --json | python3 -c '
import json, sys
adapters = [a for a in json.load(sys.stdin) if a.get("port")]
print(adapters[0]["port"] if adapters else "")')
[ -n "$PORT_NAME" ] || fail "the server found no adapter"
echo "printing to port $PORT_NAME"

stage "printing $(basename "$STREAM") ($(stat -c %s "$STREAM") bytes) with the spooler program"
"$BIN/qspool" add-printer "Quillon K31" --port "$PORT_NAME" >/dev/null
"$BIN/qspool" print "$STREAM" --port "$PORT_NAME" --document "Demo page" --no-progress ||
  fail "the spooler program failed with exit code $?"
"$BIN/qspool" jobs

stage "waiting for the printer to have every byte"
EXPECTED=$(stat -c %s "$STREAM")
RECEIVED="$OUT/printer/00809F1A2B3C.prn"
for _ in $(seq 600); do
  [ -f "$RECEIVED" ] && [ "$(stat -c %s "$RECEIVED")" -ge "$EXPECTED" ] && break
  sleep 0.1
done
[ -f "$RECEIVED" ] || fail "the printer received nothing"
if cmp -s "$STREAM" "$RECEIVED"; then
  echo "the printer received all $EXPECTED bytes, identical to the stream sent"
else
  fail "the printer received $(stat -c %s "$RECEIVED") bytes that differ from the $EXPECTED sent"
fi

stage "decoding what the printer received"
# 600 dpi device pixels, 4 per preview pixel: the preview has 150 dpi.
"$BIN/streamview" --png "$OUT/printed-page.png" --scale 4 "$RECEIVED"
echo "Received stream:   $RECEIVED"
echo "The printed page:  $OUT/printed-page.png"
