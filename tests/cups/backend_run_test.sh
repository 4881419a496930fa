#!/usr/bin/env bash
# The quillon backend run as cupsd runs it, against the installed network
# system and the adapter simulator (no cupsd needed): the listing names the
# adapter and its printer as the PPD does, the printer's condition
# alerts become state reasons while a job prints, its ink record becomes the
# marker attributes, a cancel ends the backend before cupsd's kill delay while
# the adapter holds back a write, and a job after an unplugged one prints whole.
#   bash backend_run_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "${1:?usage: backend_run_test.sh BUILD_DIR}")
BIN="$BUILD/bin"
MEDIA="$BUILD/media"
BACKEND="$BUILD/cups/quillon"
fail() { echo "FAILED: $*" >&2; exit 1; }
stage() { printf '\n== %s\n' "$*"; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-backend.XXXXXX")
export QUL_ROOT="$WORK/root"
SYSTEM="$QUL_ROOT/c/windows/system"
SIM_PID="" BACKEND_PID=""
cleanup() {
  local rc=$?
  { exec 3>&- 4>&-; } 2>/dev/null || true
  for pid in $BACKEND_PID $SIM_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break; sleep 0.1; done
  pkill -f "$SYSTEM/qnmotarnsrv" 2>/dev/null || true
  if [ "$rc" -ne 0 ] || [ -n "${QUL_KEEP_WORK:-}" ]; then echo "kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

ADDR=127.77.0.30
MAC=00809F1A2B4D
stage "the network system in $QUL_ROOT and an adapter whose status carries an ink record"
mkdir -p "$SYSTEM" "$QUL_ROOT/c/temp"
cp "$BIN/regsvr32" "$SYSTEM/"
"$MEDIA/qnmotarnreg" /i >/dev/null || fail "the registration tool failed"
export QUL_INTERFACES=127.0.0.1/8
# Status block: entry 0x0001, the model (0x0013) and the ink record (0x0021):
# two cartridges, black 75 %, colours 40/30/20 %, black and colour cartridges.
TRIPLETS=40E08100FF0003000102000000130404B80201
TRIPLETS+=00210A024B281E14FF3C373050
mkfifo "$WORK/sim.in"
# Starts the simulator on port $1 (0: any), its control commands on fd 3.
start_sim() {
  "$BIN/tarnsim" --port "$1" --record-dir "$WORK" \
    --adapter "ip=$ADDR,prefix=8,mac=$MAC,nick=K31-Run,triplets=$TRIPLETS" <"$WORK/sim.in" >>"$WORK/tarnsim.log" 2>&1 &
  SIM_PID=$!
  exec 3>"$WORK/sim.in"
}
sim() { echo "$*" >&3; }
start_sim 0
for _ in $(seq 100); do grep -q "listening on" "$WORK/tarnsim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/tarnsim.log" | head -1)
[ -n "$PORT" ] || fail "the simulator did not start: $(cat "$WORK/tarnsim.log")"
export QUL_ADAPTER_PORT=$PORT
"$BIN/qtarn" refresh --create-ports >/dev/null
URI="quillon://$MAC"

stage "the listing names the adapter by its nickname and the printer as the PPD does"
# The server saves its devices, nicknames included, when its last client has
# gone; the listing reads the nickname from there.
for _ in $(seq 300); do pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break; sleep 0.1; done
LISTING=$(ASAN_OPTIONS=detect_leaks=0 "$BACKEND")
echo "$LISTING"
echo "$LISTING" | grep -qF "network $URI/Quillon_K31_1a2b4d \"Quillon K31 Inkjet\" \"K31-Run (Quillon K31 Inkjet at $ADDR)\" \"MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;\"" ||
  fail "the listing does not name the adapter K31-Run with the PPD's make and model and device id"
export DEVICE_URI=$URI QUL_CUPS_POLL_MS=300 QUL_CUPS_END_GRACE_MS=1500 ASAN_OPTIONS=detect_leaks=0

# Waits (up to $2 tenths of a second, default 300) until the backend's
# messages in $LOG match the extended regular expression $1.
wait_line() {
  local pattern=$1 limit=${2:-300}
  for _ in $(seq "$limit"); do grep -qE "$pattern" "$LOG" && return 0; sleep 0.1; done
  fail "the backend never wrote a line matching '$pattern'; it wrote: $(grep -v '^DEBUG' "$LOG")"
}
recorded() { stat -c %s "$WORK/$MAC.prn" 2>/dev/null || echo 0; }
# Starts the backend on a job read from a pipe the test feeds (fd 4).
start_job() {
  LOG="$WORK/$1.txt"
  rm -f "$WORK/job.in"
  mkfifo "$WORK/job.in"
  "$BACKEND" 1 user "$1" 1 "" <"$WORK/job.in" 2>"$LOG" &
  BACKEND_PID=$!
  exec 4>"$WORK/job.in"
}
# Ends the job's input and waits for the backend; leaves its exit code in RC
# and fails when it takes longer than $1 seconds.
finish_job() {
  local limit=$1
  exec 4>&-
  set +e
  for _ in $(seq $((limit * 10))); do kill -0 "$BACKEND_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$BACKEND_PID" 2>/dev/null && fail "the backend did not end within $limit s"
  wait "$BACKEND_PID"
  RC=$?
  set -e
  BACKEND_PID=""
}

# Prints FILE as job NAME (within LIMIT seconds) and checks that the printer
# received it whole.
print_whole() {
  local file=$1 name=$2 limit=$3
  LOG="$WORK/$name.txt"
  set +e
  timeout "$limit" "$BACKEND" 2 user "$name" 1 "" "$file" 2>"$LOG"
  RC=$?
  set -e
  grep -v '^DEBUG' "$LOG"
  [ "$RC" = 0 ] || fail "job $name ended with exit code $RC"
  tail -c "$(stat -c %s "$file")" "$WORK/$MAC.prn" | cmp -s - "$file" || fail "the printer did not receive job $name whole"
}
since() { python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$1"; }

stage "alerts raised and cleared while a job prints; the ink levels at job start"
start_job alerts
head -c 200000 /dev/urandom >&4
wait_line '^STATE: -offline-report'
wait_line '^ATTR: marker-colors=#000000,#00FFFF#FF00FF#FFFF00 marker-levels=75,20 marker-names=Black\\ cartridge,Color\\ cartridge marker-types=ink-cartridge,ink-cartridge$'
for _ in $(seq 300); do [ "$(recorded)" -ge 200000 ] && break; sleep 0.1; done
# Condition report: code 01, out of paper (bit 0) and ink low (bit 3).
sim alert $ADDR 00000109
wait_line '^STATE: \+media-empty-error'
wait_line '^STATE: \+marker-supply-low-warning'
grep -q '^INFO: quillon: the printer is out of paper' "$LOG" || fail "no log line names the paper"
# Paper loaded, the cover opened; the ink still low.
sim alert $ADDR 0000010A
wait_line '^STATE: -media-empty-error'
wait_line '^STATE: \+cover-open-error'
sim alert $ADDR 00000100
wait_line '^STATE: -cover-open-error'
wait_line '^STATE: -marker-supply-low-warning'
head -c 100000 /dev/urandom >&4
finish_job 60
grep -v '^DEBUG' "$LOG"
[ "$RC" = 0 ] || fail "the job with alerts ended with exit code $RC"
grep -q '^INFO: sent 300000 bytes' "$LOG" || fail "the job did not send all its 300000 bytes"
[ "$(grep -c '^ATTR: ' "$LOG")" = 1 ] || fail "unchanged ink levels were reported more than once"
[ "$(grep -c '^STATE: +media-empty-error' "$LOG")" = 1 ] || fail "the paper alert was reported more than once"

stage "a cancel while the adapter holds back the data"
start_job stalled
head -c 100000 /dev/urandom >&4
for _ in $(seq 300); do [ "$(recorded)" -ge 300000 ] && break; sleep 0.1; done
[ "$(recorded)" -ge 300000 ] || fail "the second job's first data did not arrive"
# The adapter now swallows data packets: the next write waits in the server.
sim drop $ADDR 1000000
head -c 100000 /dev/urandom >&4
sleep 1   # the write reaches the server and waits there (the point of this case)
start=$(date +%s.%N)
kill -TERM "$BACKEND_PID"
# cupsd kills a backend that is still running its kill delay (30 s by
# default) after SIGTERM: the backend must end by itself before that.
( sleep 30; kill -KILL "$BACKEND_PID" ) >/dev/null 2>&1 &
WATCHDOG_PID=$!
set +e
wait "$BACKEND_PID"
RC=$?
ended=$(since "$start")
kill "$WATCHDOG_PID" 2>/dev/null
wait "$WATCHDOG_PID" 2>/dev/null
set -e
BACKEND_PID=""
exec 4>&-
grep -v '^DEBUG' "$LOG"
echo "cancelled during a stalled write: the backend ended $ended s after SIGTERM (exit code $RC)"
[ "$RC" != 137 ] || fail "the backend did not end within cupsd's kill delay of 30 s after SIGTERM"
[ "$RC" = 0 ] || fail "the cancelled job ended with exit code $RC"
grep -q '^INFO: quillon: the job was cancelled' "$LOG" || fail "no log line says that the job was cancelled"

stage "the adapter takes data again: the server ends the cancelled job and the next job prints"
sim drop $ADDR 0
ended_jobs=""
for _ in $(seq 60); do
  sim status
  sleep 0.5
  ended_jobs=$(sed -n "s/^$ADDR .* jobs=\([0-9]*\/[0-9]*\)$/\1/p" "$WORK/tarnsim.log" | tail -1)
  [ "$ended_jobs" = 2/2 ] && break
done
[ "$ended_jobs" = 2/2 ] || fail "the adapter saw jobs started/ended $ended_jobs, not 2/2: the cancelled job was not ended"
head -c 50000 /dev/urandom >"$WORK/after.prn"
print_whole "$WORK/after.prn" after 120
stage "the adapter unplugged in a job and back: the next job waits for the cut-off one's end and prints whole"
head -c 10000000 /dev/urandom >"$WORK/big.prn"
LOG="$WORK/unplugged.txt"
before=$(recorded)
"$BACKEND" 3 user unplugged 1 "" "$WORK/big.prn" 2>"$LOG" &
BACKEND_PID=$!
for _ in $(seq 300); do [ "$(recorded)" -ge $((before + 1000000)) ] && break; sleep 0.1; done
kill -9 "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""
start=$(date +%s.%N)
set +e
wait "$BACKEND_PID"
RC=$?
set -e
BACKEND_PID=""
grep -v '^DEBUG' "$LOG"
echo "unplugged: the backend ended $(since "$start") s later"
[ "$RC" = 6 ] || fail "the unplugged adapter gave exit code $RC, not 6 (retry)"
grep -qE '^ERROR: quillon: .*(the adapter stopped answering|sending failed after)' "$LOG" ||
  fail "no log line names the unplugged adapter"
exec 3>&-
start_sim "$PORT"
print_whole "$WORK/big.prn" replugged 200
echo "all backend run checks passed"
