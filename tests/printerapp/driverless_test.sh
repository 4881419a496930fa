#!/usr/bin/env bash
# Driverless printing through a private cupsd: a queue made with
# "lpadmin -m everywhere" on the printer application's printer, a PDF printed
# with lp; CUPS' own filters make PWG raster, its ipp backend sends it, the
# printer application prints it to the simulated adapter.
#   bash driverless_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh" "$1"
CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)
[ -x "$CUPSD" ] || skip "cupsd is not installed (cups-daemon)"
for p in lp lpstat lpadmin; do command -v $p >/dev/null || skip "$p is not installed (cups-client)"; done
[ -x /usr/lib/cups/backend/ipp ] || skip "CUPS' ipp backend is not installed"
SRC=$(cd "$(dirname "$0")/../.." && pwd)

stage "a private cupsd in $WORK/cups"
C="$WORK/cups"
mkdir -p "$C"/{etc,spool,cache,state,log,tmp}
chmod 0755 "$WORK" "$C" "$C"/spool
chmod 1777 "$C/tmp"
SOCKET="$C/cups.sock"
cat >"$C/etc/cups-files.conf" <<CONF
ServerRoot $C/etc
ServerBin /usr/lib/cups
DataDir /usr/share/cups
RequestRoot $C/spool
CacheDir $C/cache
StateDir $C/state
TempDir $C/tmp
ErrorLog $C/log/error_log
AccessLog $C/log/access_log
PageLog $C/log/page_log
FileDevice No
Sandboxing Relaxed
CONF
if [ "$(id -u)" = 0 ]; then printf 'User lp\nGroup lp\n' >>"$C/etc/cups-files.conf"; fi
cat >"$C/etc/cupsd.conf" <<CONF
Listen $SOCKET
LogLevel debug
Browsing No
WebInterface No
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
EXTRA_PIDS=$!
for _ in $(seq 100); do [ -S "$SOCKET" ] && break; kill -0 "$EXTRA_PIDS" 2>/dev/null || break; sleep 0.1; done
[ -S "$SOCKET" ] || skip "cupsd cannot start here: $(tail -5 "$C/log/cupsd.out" "$C/log/error_log" 2>/dev/null)"
export CUPS_SERVER="$SOCKET"

stage "lpadmin -p K31 -m everywhere -v $PRINTER_URI"
lpadmin -p K31 -E -v "$PRINTER_URI" -m everywhere || fail "lpadmin could not make a driverless queue"
lpstat -v K31 || true

stage "printing a PDF with lp"
python3 "$SRC/tests/cups/make_pdf.py" "$WORK/doc.pdf" 1 288 432
before=$(received_size)
job=$(lp -d K31 -o media=na_index-4x6_4x6in "$WORK/doc.pdf" | sed -n 's/^request id is \([^ ]*\) .*/\1/p')
[ -n "$job" ] || fail "lp did not take the PDF"
for _ in $(seq 1500); do
  lpstat -W not-completed -o K31 2>/dev/null | grep -q "^$job " || break
  sleep 0.4
done
lpstat -W completed -o K31 | grep -q "^$job " || fail "job $job did not complete: $(grep -i 'error\|\[Job' "$C/log/error_log" | tail -8)"
for _ in $(seq 300); do [ "$(received_size)" -gt "$before" ] && break; sleep 0.2; done
tail -c +$((before + 1)) "$RECEIVED" >"$WORK/pdf.prn"
[ -s "$WORK/pdf.prn" ] || fail "the printer received nothing for the PDF"
"$BIN/streamview" "$WORK/pdf.prn" | tee "$WORK/pdf.txt" | head -3
grep -q ', 1 pages' "$WORK/pdf.txt" || fail "the printer did not receive one whole page"
echo "driverless printing through cupsd passed ($(stat -c %s "$WORK/pdf.prn") bytes of command stream)"
