# Shared by the printer application's integration tests: a fresh host root
# with the network system installed, the adapter simulator playing one K31
# adapter (with an ink record), and the printer application as a user's own
# server on a free loopback port, with its state in the work folder.
#   source common.sh BUILD_DIR NAME
# Sets WORK, APP (the program), PORT, PRINTER (its name), PRINTER_URI,
# RECEIVED (the simulator's recording); every process is stopped at exit.
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR}")
BIN="$BUILD/bin"
MEDIA="$BUILD/media"
APP="$BIN/quillon-printer-app"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
stage() { printf '\n== %s\n' "$*"; }
[ -x "$APP" ] || skip "the printer application was not built (libpappl-dev missing)"

# PAPPL's main loop leaves a few small allocations of its own (options,
# the footer) at exit; they are not this program's.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-papp.XXXXXX")
export QUL_ROOT="$WORK/root" TMPDIR="$WORK/tmp" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME"
SYSTEM="$QUL_ROOT/c/windows/system"
SIM_PID="" APP_PID="" EXTRA_PIDS=""
cleanup() {
  local rc=$?
  for pid in $EXTRA_PIDS $APP_PID $SIM_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do pgrep -f "$SYSTEM/qnmotarnsrv" >/dev/null || break; sleep 0.1; done
  pkill -f "$SYSTEM/qnmotarnsrv" 2>/dev/null || true
  if [ -n "${QUL_KEEP_WORK:-}" ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; }; then
    echo "printer application log (last lines):" >&2
    tail -n 40 "$WORK/app.log" >&2 2>/dev/null || true
    echo "kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

stage "the network system in $QUL_ROOT and a simulated K31 adapter"
mkdir -p "$SYSTEM" "$QUL_ROOT/c/temp"
cp "$BIN/regsvr32" "$SYSTEM/"
"$MEDIA/qnmotarnreg" /i >/dev/null || fail "the registration tool failed"
export QUL_INTERFACES=127.0.0.1/8
ADDR=127.77.0.40
MAC=00809F1A2B5E
# Status block: entry 0x0001, the model (0x0013: 04B80201) and the ink record
# (0x0021): two cartridges, black 75 %, colours 40/30/20 %.
TRIPLETS=40E08100FF0003000102000000130404B8020100210A024B281E14FF3C373050
mkfifo "$WORK/sim.in"
"$BIN/tarnsim" --port 0 --record-dir "$WORK" --adapter "ip=$ADDR,prefix=8,mac=$MAC,nick=K31-App,triplets=$TRIPLETS" \
  <"$WORK/sim.in" >"$WORK/tarnsim.log" 2>&1 &
SIM_PID=$!
exec 3>"$WORK/sim.in"
sim() { echo "$*" >&3; }
for _ in $(seq 100); do grep -q "listening on" "$WORK/tarnsim.log" && break; sleep 0.1; done
SIM_PORT=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/tarnsim.log" | head -1)
[ -n "$SIM_PORT" ] || fail "the simulator did not start: $(cat "$WORK/tarnsim.log")"
export QUL_ADAPTER_PORT=$SIM_PORT
RECEIVED="$WORK/$MAC.prn"

stage "the printer application, a user's own server"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$APP" server -o server-port="$PORT" -o state-directory="$WORK/state" -o log-level=debug -o log-file="$WORK/app.log" \
  -o search-interval=5 -o status-interval=2 >"$WORK/app.out" 2>&1 &
APP_PID=$!
PRINTER="Quillon K31 1A2B5E"
PRINTER_URI="ipp://localhost:$PORT/ipp/print/Quillon_K31_1A2B5E"
# (ipptool, not the program's sub-commands: those would start a server of
# their own when this one is not up yet.)
printer_up() { ipptool -T 5 -q "$PRINTER_URI" get-printer-attributes.test 2>/dev/null; }
for _ in $(seq 600); do
  printer_up && break
  kill -0 "$APP_PID" 2>/dev/null || fail "the printer application ended: $(tail -5 "$WORK/app.out" "$WORK/app.log" 2>/dev/null)"
  sleep 0.1
done
printer_up || fail "the adapter did not become the printer '$PRINTER' within 60 s"
# The server's printers, through the system service (Get-Printers).
printers() {
  ipptool -T 30 -c "ipp://localhost:$PORT/ipp/system" /dev/stdin <<'IPP' 2>/dev/null | tail -n +2
{
  OPERATION Get-Printers
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR keyword requested-attributes printer-name
  DISPLAY printer-name
}
IPP
}
[ "$(printers)" = "$PRINTER" ] || fail "the server's printers are '$(printers)', not '$PRINTER'"
# The sub-commands reach the server through its domain socket, which for
# root is one per computer (/run): only checked for other users, where it is
# in TMPDIR and so this test's own.
if [ "$(id -u)" != 0 ]; then
  "$APP" printers | grep -qx "$PRINTER" || fail "the printers sub-command does not list '$PRINTER'"
fi
echo "the adapter became the printer '$PRINTER' at $PRINTER_URI"

# Waits until job $1 of the printer is completed (at most $2 s, default 300);
# fails when it ends otherwise.
wait_job() {
  local job=$1 limit=${2:-300} state=""
  for _ in $(seq $((limit * 5))); do
    state=$(ipptool -T 10 -c "$PRINTER_URI" -d job="$job" /dev/stdin <<'IPP' 2>/dev/null | tail -1
{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR keyword requested-attributes job-state
  DISPLAY job-state
}
IPP
)
    case "$state" in
      completed) return 0 ;;
      canceled|aborted) fail "job $job ended $state" ;;
    esac
    sleep 0.2
  done
  fail "job $job did not complete in $limit s (last state: ${state:-none})"
}
received_size() { stat -c %s "$RECEIVED" 2>/dev/null || echo 0; }
