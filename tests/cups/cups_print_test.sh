#!/usr/bin/env bash
# Printing through a private cupsd: the installed network system, the adapter
# simulator, the quillon backend, raster filter and PPD. Checks discovery
# (lpinfo -v), a PDF and a PNG printed with lp and compared with the document,
# the failure paths, and the speed of a 10-page job against rcprint + qspool.
#   bash cups_print_test.sh BUILD_DIR
# Exit 77 (skipped) when no cupsd can be started here.
set -euo pipefail
BUILD=$(realpath "${1:?usage: cups_print_test.sh BUILD_DIR}")
BIN="$BUILD/bin"
MEDIA="$BUILD/media"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
stage() { printf '\n== %s\n' "$*"; }

CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)
[ -x "$CUPSD" ] || skip "cupsd is not installed (scripts/deps.sh installs cups-daemon)"
for p in lp lpstat lpadmin lpinfo cancel; do command -v $p >/dev/null || skip "$p is not installed (cups-client)"; done
[ -x "$BUILD/cups/rastertoquillon" ] || skip "the raster filter was not built (libcups2-dev missing)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-cups.XXXXXX")
chmod 755 "$WORK"
export QUL_ROOT="$WORK/root"
SYSTEM="$QUL_ROOT/c/windows/system"
SIM_PID="" CUPSD_PID=""
cleanup() {
  local rc=$?
  [ -n "$CUPSD_PID" ] && kill "$CUPSD_PID" 2>/dev/null && wait "$CUPSD_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  for _ in $(seq 50); do pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break; sleep 0.1; done
  pkill -f "$SYSTEM/qnmotarnsrv" 2>/dev/null || true
  if [ -n "${QUL_KEEP_WORK:-}" ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; }; then
    echo "cupsd error log (last lines):" >&2
    tail -n 60 "$WORK/cups/log/error_log" >&2 2>/dev/null || true
    echo "kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

stage "installing the network system into $QUL_ROOT and starting the simulator"
mkdir -p "$SYSTEM" "$QUL_ROOT/c/temp"
cp "$BIN/regsvr32" "$SYSTEM/"
"$MEDIA/qnmotarnreg" /i >/dev/null || fail "the registration tool failed"
export QUL_INTERFACES=127.0.0.1/8
mkdir -p "$WORK/printer"
# Status block: entry 0x0001, the model (0x0013) and the ink record (0x0021):
# two cartridges, black 75 %, colours 40/30/20 %, black and colour cartridges.
ADAPTER="ip=127.77.0.20,prefix=8,mac=00809F1A2B3C,nick=K31-Cups"
ADAPTER+=",triplets=40E08100FF0003000102000000130404B8020100210A024B281E14FF3C373050"
"$BIN/tarnsim" --port 0 --no-input --record-dir "$WORK/printer" --adapter "$ADAPTER" \
  >"$WORK/tarnsim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$WORK/tarnsim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/tarnsim.log" | head -1)
[ -n "$PORT" ] || fail "the simulator did not start: $(cat "$WORK/tarnsim.log")"
export QUL_ADAPTER_PORT=$PORT
"$BIN/qtarn" refresh --create-ports >/dev/null
RECEIVED="$WORK/printer/00809F1A2B3C.prn"

stage "a private cupsd in $WORK/cups"
C="$WORK/cups"
mkdir -p "$C"/{etc,spool,cache,state,log,tmp,ppd}
bash "$SRC/scripts/cups-install.sh" --build "$BUILD" --prefix "$C/tree" >/dev/null
# Run as root, cupsd runs filters as its User; the backend keeps root (0700)
# to reach the host root of the network system.
if [ "$(id -u)" = 0 ]; then chmod 0700 "$C/tree/lib/cups/backend/quillon"; fi
chmod 0755 "$C" "$C"/{spool,tmp}
chmod 1777 "$C/tmp"
SOCKET="$C/cups.sock"
cat >"$C/etc/cups-files.conf" <<CONF
ServerRoot $C/etc
ServerBin $C/tree/lib/cups
DataDir $C/tree/share/cups
RequestRoot $C/spool
CacheDir $C/cache
StateDir $C/state
TempDir $C/tmp
ErrorLog $C/log/error_log
AccessLog $C/log/access_log
PageLog $C/log/page_log
FileDevice No
Sandboxing Relaxed
# The backend reaches the network system of this test's host root.
SetEnv QUL_ROOT $QUL_ROOT
SetEnv QUL_ADAPTER_PORT $QUL_ADAPTER_PORT
SetEnv QUL_INTERFACES $QUL_INTERFACES
SetEnv QUL_CUPS_BUSY_ATTEMPTS 3
SetEnv QUL_CUPS_BUSY_PAUSE_MS 500
SetEnv ASAN_OPTIONS detect_leaks=0
CONF
if [ "$(id -u)" = 0 ]; then echo "User lp" >>"$C/etc/cups-files.conf"; echo "Group lp" >>"$C/etc/cups-files.conf"; fi
cat >"$C/etc/cupsd.conf" <<CONF
Listen $SOCKET
LogLevel debug
Browsing No
WebInterface No
MaxJobs 100
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cp /etc/cups/mime.types /etc/cups/mime.convs "$C/etc/" 2>/dev/null || true
"$CUPSD" -f -c "$C/etc/cupsd.conf" -s "$C/etc/cups-files.conf" >"$C/log/cupsd.out" 2>&1 &
CUPSD_PID=$!
for _ in $(seq 100); do [ -S "$SOCKET" ] && break; kill -0 "$CUPSD_PID" 2>/dev/null || break; sleep 0.1; done
if ! [ -S "$SOCKET" ]; then
  CUPSD_PID=""
  skip "cupsd cannot start here: $(cat "$C/log/cupsd.out" "$C/log/error_log" 2>/dev/null | tail -5)"
fi
export CUPS_SERVER="$SOCKET"

stage "lpinfo -v lists the simulated adapter"
lpinfo --include-schemes quillon -v | tee "$WORK/lpinfo.txt"
grep -q '^network quillon://00809F1A2B3C/' "$WORK/lpinfo.txt" || fail "lpinfo -v did not list the adapter"
URI=$(awk '/quillon:\/\/00809F1A2B3C/ {print $2; exit}' "$WORK/lpinfo.txt")

stage "the device id and the make and model the backend reports find the family's PPD"
lpinfo -l --include-schemes quillon -v >"$WORK/lpinfo-long.txt"
field() {
  awk -v uri="$URI" -v key="$1" '$1 == "Device:" {this = ($4 == uri)}
    this && $1 == key {sub(/^[^=]*= /, ""); print; exit}' "$WORK/lpinfo-long.txt"
}
DEVICE_ID=$(field device-id)
MAKE_MODEL=$(field make-and-model)
echo "device-id: $DEVICE_ID; make-and-model: $MAKE_MODEL; info: $(field info)"
[ "$DEVICE_ID" = "$(sed -n 's/^\*1284DeviceID: "\(.*\)"$/\1/p' "$BUILD/cups/quillon.ppd")" ] ||
  fail "the backend's device id '$DEVICE_ID' is not the one the PPD declares"
lpinfo --device-id "$DEVICE_ID" -m | grep -q '^quillon/quillon.ppd ' ||
  fail "lpinfo --device-id '$DEVICE_ID' -m does not offer the family's PPD"
lpinfo --make-and-model "$MAKE_MODEL" -m | grep -q '^quillon/quillon.ppd ' ||
  fail "lpinfo --make-and-model '$MAKE_MODEL' -m does not offer the family's PPD"

stage "a queue on $URI"
lpadmin -p Quillon -E -v "$URI" -m quillon/quillon.ppd -o PageSize=4x6 -o Resolution=600dpi
cupsenable Quillon 2>/dev/null || true

# Waits until the job is no longer pending or printing; prints its last state.
wait_job() {
  local job=$1 limit=${2:-600}
  for _ in $(seq "$limit"); do
    lpstat -W not-completed -o Quillon 2>/dev/null | grep -q "^$job " || return 0
    sleep 0.5
  done
  fail "job $job did not end in $((limit / 2)) s"
}
job_of() { sed -n 's/^request id is \([^ ]*\) .*/\1/p'; }
wait_bytes() {   # until the printer has at least $1 bytes and no more come
  local want=$1 last=-1
  for _ in $(seq 600); do
    local now; now=$(stat -c %s "$RECEIVED" 2>/dev/null || echo 0)
    [ "$now" -ge "$want" ] && [ "$now" = "$last" ] && return 0
    last=$now; sleep 0.2
  done
}

received_size() { stat -c %s "$RECEIVED" 2>/dev/null || echo 0; }
# Prints FILE with lp (options after it), waits for the job to complete and
# leaves the bytes the printer received for it in OUT.
print_and_collect() {
  local file=$1 out=$2; shift 2
  local before job
  before=$(received_size)
  job=$(lp -d Quillon -t "$(basename "$file")" "$@" "$file" | job_of)
  [ -n "$job" ] || fail "lp did not take $file"
  wait_job "$job"
  lpstat -W completed -o Quillon | grep -q "^$job " || fail "job $job ($file) did not complete"
  grep -q "\[Job ${job#Quillon-}\] Job completed" "$C/log/error_log" || fail "job $job did not end as completed"
  wait_bytes $((before + 1))
  tail -c +$((before + 1)) "$RECEIVED" >"$out"
  [ -s "$out" ] || fail "the printer received nothing for $file"
}

stage "printing a PDF with lp"
python3 "$SRC/tests/cups/make_pdf.py" "$WORK/doc.pdf" 1 288 432
print_and_collect "$WORK/doc.pdf" "$WORK/pdf.prn"
"$BIN/streamview" --png "$WORK/printed-pdf.png" --scale 4 "$WORK/pdf.prn" >/dev/null
pdftoppm -r 300 -png -singlefile "$WORK/doc.pdf" "$WORK/doc"
"$BIN/pagecompare" --printed-dpi 150 --max-mean 6 --picture "$WORK/sbs-pdf.png" "$WORK/doc.png" "$WORK/printed-pdf.png" | tee "$WORK/compare-pdf.txt" ||
  fail "the printed PDF page does not pass the comparison"

stage "the printer's ink levels as cupsd keeps them"
# cupsd's marker attributes, as an IPP client sees them, from the backend's ATTR: line.
SOCKET_HOST=$(python3 -c "import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=''))" "$SOCKET")
ipptool -tv "ipp://$SOCKET_HOST/printers/Quillon" get-printer-attributes.test >"$WORK/attributes.txt" 2>&1 || true
grep -E 'marker-(names|levels|colors|types)' "$WORK/attributes.txt" || true
grep -q 'marker-levels (1setOf integer) = 75,20' "$WORK/attributes.txt" || fail "cupsd does not show the ink levels 75,20"
grep -q 'marker-names (1setOf nameWithoutLanguage) = Black cartridge,Color cartridge' "$WORK/attributes.txt" ||
  fail "cupsd does not show the cartridges' names"

stage "printing a PNG with lp"
# The picture of the page's imageable area (a 4x6 page less 1/4 inch on every
# side) at 300 pixels per inch fills that area exactly.
pdftoppm -r 300 -png -singlefile -x 75 -y 75 -W 1050 -H 1650 "$WORK/doc.pdf" "$WORK/area"
print_and_collect "$WORK/area.png" "$WORK/png.prn" -o ppi=300
"$BIN/streamview" --png "$WORK/printed-png.png" --scale 4 "$WORK/png.prn" >/dev/null
"$BIN/pagecompare" --printed-dpi 150 --max-mean 6 --picture "$WORK/sbs-png.png" "$WORK/doc.png" "$WORK/printed-png.png" | tee "$WORK/compare-png.txt" ||
  fail "the printed PNG page does not pass the comparison"

BACKEND="$C/tree/lib/cups/backend/quillon"
stage "failures: a malformed URI, no registered server"
set +e
DEVICE_URI="quillon://printer.local" "$BACKEND" 1 user title 1 "" "$WORK/pdf.prn" 2>"$WORK/bad-uri.txt"
rc=$?
set -e
cat "$WORK/bad-uri.txt"
[ "$rc" = 4 ] || fail "a malformed URI gave exit code $rc, not 4 (stop the queue)"
grep -q "^ERROR: quillon: the device URI 'quillon://printer.local' names 'printer.local'" "$WORK/bad-uri.txt" ||
  fail "the malformed URI's log line does not name the cause"
mkdir -p "$WORK/empty-root/c/windows/system"
set +e
QUL_ROOT="$WORK/empty-root" DEVICE_URI="$URI" "$BACKEND" 1 user title 1 "" "$WORK/pdf.prn" 2>"$WORK/no-server.txt"
rc=$?
set -e
cat "$WORK/no-server.txt"
[ "$rc" = 4 ] || fail "without a registered server the backend gave exit code $rc, not 4"
grep -q "^STATE: +offline-report" "$WORK/no-server.txt" || fail "no offline-report state without a server"
grep -q "^ERROR: quillon: the print server cannot be started or is not registered" "$WORK/no-server.txt" ||
  fail "the missing server's log line does not name the cause"

stage "cancelling a job while it prints"
python3 "$SRC/tests/cups/make_pdf.py" "$WORK/ten.pdf" 10 288 432
JOB=$(lp -d Quillon -t "to be cancelled" "$WORK/ten.pdf" | job_of)
N=${JOB#Quillon-}
for _ in $(seq 600); do grep -q "\[Job $N\] Started backend" "$C/log/error_log" && break; sleep 0.1; done
grep -q "\[Job $N\] Started backend" "$C/log/error_log" || fail "job $JOB never reached the backend"
cancel "$JOB"
wait_job "$JOB"
lpstat -W completed -o Quillon | grep -q "^$JOB " || fail "the cancelled job $JOB is not listed as ended"
grep -E "\[Job $N\] (Canceled|Job canceled)" "$C/log/error_log" | head -1
grep -qE "\[Job $N\] .*[Cc]ancel" "$C/log/error_log" || fail "the log does not say that job $JOB was cancelled"

stage "speed: 10 pages through CUPS against rcprint + qspool"
before=$(received_size)
start=$(date +%s.%N)
print_and_collect "$WORK/ten.pdf" "$WORK/ten.prn"
cups_s=$(python3 -c "import sys; print(float(sys.argv[1]) - float(sys.argv[2]))" "$(date +%s.%N)" "$start")
pages=$(grep -c "^page [0-9]*:" <("$BIN/streamview" "$WORK/ten.prn") || true)
[ "$pages" = 10 ] || fail "the printer received $pages pages of the 10-page job"
PORT_NAME=${URI##*/}
"$BIN/qspool" add-printer "Quillon direct" --port "$PORT_NAME" >/dev/null
start=$(date +%s.%N)
pdftoppm -r 300 -png "$WORK/ten.pdf" "$WORK/direct"
: >"$WORK/direct.prn"
for png in "$WORK"/direct-*.png; do
  "$BIN/rcprint" --quiet --resolution 2 "$png" "$png.qs" >/dev/null
  cat "$png.qs" >>"$WORK/direct.prn"
done
before=$(received_size)
"$BIN/qspool" print "$WORK/direct.prn" --port "$PORT_NAME" --document "direct" --no-progress >/dev/null
wait_bytes $((before + $(stat -c %s "$WORK/direct.prn")))
direct_s=$(python3 -c "import sys; print(float(sys.argv[1]) - float(sys.argv[2]))" "$(date +%s.%N)" "$start")
python3 - "$cups_s" "$direct_s" <<'PY'
import sys
cups, direct = float(sys.argv[1]), float(sys.argv[2])
print(f"through CUPS: 10 pages in {cups:.1f} s = {600 / cups:.1f} pages per minute")
print(f"rcprint + qspool: 10 pages in {direct:.1f} s = {600 / direct:.1f} pages per minute")
print(f"ratio (CUPS / direct pages per minute): {direct / cups:.2f} (target 0.8)")
PY

stage "the adapter unplugged while the backend sends (the simulator ends)"
head -c 50000000 /dev/urandom >"$WORK/big.prn"
DEVICE_URI="$URI" "$BACKEND" 9 user unplugged 1 "" "$WORK/big.prn" 2>"$WORK/unplugged.txt" &
BACKEND_PID=$!
for _ in $(seq 300); do grep -q "bytes sent" "$WORK/unplugged.txt" && break; sleep 0.1; done
kill -9 "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""
set +e
wait "$BACKEND_PID"
rc=$?
set -e
grep -v '^DEBUG' "$WORK/unplugged.txt" | sort | uniq -c
[ "$rc" = 6 ] || fail "the unplugged adapter gave exit code $rc, not 6 (retry)"
grep -q "^STATE: +offline-report" "$WORK/unplugged.txt" || fail "no offline-report state for the unplugged adapter"
grep -qE "^ERROR: quillon: .*: (sending failed after [0-9]* bytes: |the adapter stopped answering)" "$WORK/unplugged.txt" ||
  fail "the unplugged adapter's log line does not name the cause"
stage "the adapter unplugged during a job that cupsd runs"
# The simulator comes back on the same port, then goes away in the middle of
# a raw job. The backend notices by its status queries, sets offline-report
# and asks cupsd to retry the job later.
"$BIN/tarnsim" --port "$PORT" --no-input --record-dir "$WORK/printer" --adapter "$ADAPTER" \
  >"$WORK/tarnsim2.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q "listening on" "$WORK/tarnsim2.log" && break; sleep 0.1; done
grep -q "listening on" "$WORK/tarnsim2.log" || fail "the simulator did not start again: $(cat "$WORK/tarnsim2.log")"
# The job of the last stage ends in the server only once the adapter is back
# (its helper holds the adapter's job lock until then); the next job waits for
# that lock, and so does this stage before it counts the next job's bytes.
LOCKS=("$QUL_ROOT"/run/quillon-jobs/*.lock)
[ -e "${LOCKS[0]}" ] || fail "the backend left no job lock in $QUL_ROOT/run/quillon-jobs"
ending=$(date +%s.%N)
flock -w 240 "${LOCKS[0]}" true || fail "the job of the last stage did not end within 240 s of the adapter's return"
python3 -c "import sys, time; print(f'the last job ended {time.time() - float(sys.argv[1]):.1f} s after the adapter came back')" "$ending"
before=$(received_size)
JOB=$(lp -d Quillon -o raw -t unplugged "$WORK/big.prn" | job_of)
N=${JOB#Quillon-}
for _ in $(seq 600); do [ "$(received_size)" -gt $((before + 1000000)) ] && break; sleep 0.1; done
[ "$(received_size)" -gt $((before + 1000000)) ] || fail "job $JOB sent nothing to the printer"
kill -9 "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""
unplugged=$(date +%s.%N)
for _ in $(seq 1200); do grep -q "\[Job $N\] Backend returned status" "$C/log/error_log" && break; sleep 0.1; done
noticed=$(python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$unplugged")
grep -E "\[Job $N\] (Backend returned status|.*adapter stopped answering|.*offline-report)" "$C/log/error_log" | head -5
grep -q "\[Job $N\] Backend returned status 6" "$C/log/error_log" ||
  fail "the backend of job $JOB did not end with exit code 6 (retry) within 120 s of the unplugging"
echo "the backend ended $noticed s after the adapter went away (limit 30 s)"
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 30 else 1)" "$noticed" ||
  fail "the backend took $noticed s to notice the unplugged adapter"
grep -qE "\[Job $N\] .*(the adapter stopped answering|sending failed after)" "$C/log/error_log" ||
  fail "the log does not name the unplugged adapter"
grep -q "\[Job $N\] .*STATE: +offline-report" "$C/log/error_log" || fail "job $JOB set no offline-report state"
lpstat -W not-completed -o Quillon | grep -q "^$JOB " || fail "job $JOB is not kept for a retry"
cancel "$JOB" 2>/dev/null || true
echo "all CUPS checks passed"
