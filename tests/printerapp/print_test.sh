#!/usr/bin/env bash
# The printer application with the adapter simulator: the adapter found by
# the print server becomes a printer by itself; a PNG, PWG raster in colour
# and in grey, and a job in the printer's own command stream print, and the
# printer receives each whole (decoded with streamview); the ink levels are
# the printer's supplies; a cancelled job is ended at the printer; an adapter
# that stops answering makes the printer offline.
#   bash print_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh" "$1"
command -v ipptool >/dev/null || skip "ipptool is not installed (cups-ipp-utils)"
command -v curl >/dev/null || skip "curl is not installed"

# Prints FILE (document format FORMAT, more ATTR lines after) and waits for
# the job; leaves the bytes the printer received for it in OUT.
print_file() {
  local file=$1 format=$2 out=$3 attrs=${4:-} before job
  before=$(received_size)
  job=$(ipptool -T 600 -c -f "$file" "$PRINTER_URI" /dev/stdin <<IPP 2>&1 | tail -1
{
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR name requesting-user-name tester
  ATTR mimeMediaType document-format $format
  GROUP job-attributes-tag
  $attrs
  FILE \$filename
  STATUS successful-ok
  DISPLAY job-id
}
IPP
)
  [[ "$job" =~ ^[0-9]+$ ]] || fail "the printer did not take $file: $job"
  wait_job "$job"
  for _ in $(seq 100); do [ "$(received_size)" -gt "$before" ] && break; sleep 0.1; done
  tail -c +$((before + 1)) "$RECEIVED" >"$out"
  [ -s "$out" ] || fail "the printer received nothing for $file"
  echo "job $job: $(basename "$file") ($format) -> $(stat -c %s "$out") bytes of command stream"
}

# Decodes a stream; checks its page count and that the page is WxH inches
# (within 2 %).
check_stream() {
  local stream=$1 pages=$2 width_in=$3 height_in=$4
  "$BIN/streamview" "$stream" >"$stream.txt" || fail "streamview cannot read $stream: $(tail -3 "$stream.txt")"
  grep -E '^page|pages|dots' "$stream.txt" | head -5
  python3 - "$stream.txt" "$pages" "$width_in" "$height_in" <<'PY' || fail "the stream $stream is not the page sent"
import re, sys
text = open(sys.argv[1]).read()
pages = re.findall(r"^page (\d+): .*?(\d+) x (\d+) pixels \(class (\d+)\)", text, re.M)
want, w, h = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
if len(pages) != want:
    sys.exit(f"{len(pages)} pages decoded, {want} expected")
# The device resolution of each class (as streamview reads it).
dpi_x = {0: 300, 2: 1200, 4: 2400, 9: 4800}
for _, px, py, cls in pages:
    cls = int(cls)
    dx, dy = dpi_x.get(cls, 600), 600 if cls <= 1 else 1200
    # As wide as the media; about as long (blank rows at its foot are left
    # out, the head's last pass may reach past it).
    if abs(int(px) / dx - w) > 0.02 * w:
        sys.exit(f"a page {px} pixels wide at {dx} dpi is not {w} in")
    if not 0.9 * h <= int(py) / dy <= 1.1 * h:
        sys.exit(f"a page {py} pixels long at {dy} dpi is not about {h} in")
PY
}

stage "a PNG (4x6 in at 300 pixels per inch) on 4x6 media"
"$BIN/make_document" png 1200 1800 "$WORK/picture.png"
print_file "$WORK/picture.png" image/png "$WORK/png.prn" 'ATTR keyword media na_index-4x6_4x6in'
check_stream "$WORK/png.prn" 1 4 6

stage "PWG raster: sRGB 8 at 600 dpi and sGray 8 at 300 dpi"
"$BIN/make_document" pwg na_index-4x6_4x6in srgb_8 600 1 "$WORK/colour.pwg"
print_file "$WORK/colour.pwg" image/pwg-raster "$WORK/colour.prn"
check_stream "$WORK/colour.prn" 1 4 6
"$BIN/make_document" pwg na_index-4x6_4x6in sgray_8 300 2 "$WORK/grey.pwg"
print_file "$WORK/grey.pwg" image/pwg-raster "$WORK/grey.prn"
check_stream "$WORK/grey.prn" 2 4 6

stage "a job in the printer's own command stream passes through unchanged"
print_file "$WORK/png.prn" application/vnd.quillon-qrc "$WORK/raw.prn"
cmp "$WORK/png.prn" "$WORK/raw.prn" || fail "the command stream did not reach the printer unchanged"

stage "the ink levels are the printer's supplies"
ipptool -T 30 -tv "$PRINTER_URI" get-printer-attributes.test >"$WORK/attributes.txt" 2>&1 || true
grep -E 'marker-(levels|names)|printer-supply-description' "$WORK/attributes.txt" || true
grep -q 'marker-levels (1setOf integer) = 75,20' "$WORK/attributes.txt" || fail "the supplies do not show the ink levels 75,20"

stage "a job cancelled while it prints is ended at the printer"
"$BIN/make_document" pwg na_index-4x6_4x6in srgb_8 300 8 "$WORK/long.pwg"
before=$(received_size)
# PAPPL prints PWG raster while it arrives, so the request lasts as long as
# the job: it runs in the background, and the job is found while it prints.
ipptool -T 600 -f "$WORK/long.pwg" "$PRINTER_URI" print-job.test >"$WORK/long.txt" 2>&1 &
EXTRA_PIDS=$!
for _ in $(seq 3000); do [ "$(received_size)" -gt "$before" ] && break; sleep 0.1; done
[ "$(received_size)" -gt "$before" ] || fail "the long job's first page never reached the printer"
job=$(ipptool -T 30 -c "$PRINTER_URI" /dev/stdin <<'IPP' 2>/dev/null | tail -1
{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs not-completed
  ATTR keyword requested-attributes job-id
  DISPLAY job-id
}
IPP
)
[[ "$job" =~ ^[0-9]+$ ]] || fail "no printing job found: $job"
ipptool -T 60 -d job="$job" "$PRINTER_URI" /dev/stdin <<'IPP' || fail "Cancel-Job refused job $job"
{
  OPERATION Cancel-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name tester
  STATUS successful-ok
}
IPP
wait "$EXTRA_PIDS" 2>/dev/null || true
EXTRA_PIDS=""
state=""
for _ in $(seq 600); do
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
  [ "$state" = canceled ] && break
  sleep 0.2
done
[ "$state" = canceled ] || fail "job $job is $state, not canceled"
ended=""
for _ in $(seq 120); do
  sim status
  sleep 0.5
  ended=$(sed -n "s/^$ADDR .* jobs=\([0-9]*\)\/\([0-9]*\)$/\1 \2/p" "$WORK/tarnsim.log" | tail -1)
  set -- $ended
  [ -n "$ended" ] && [ "$1" = "$2" ] && break
done
set -- $ended
[ -n "$ended" ] && [ "$1" = "$2" ] || fail "the adapter saw jobs started/ended '$ended': the cancelled job was not ended"
echo "cancelled job $job: $(( $(received_size) - before )) bytes had reached the printer; the adapter started and ended $1 jobs"

stage "the Adapter page: its forms need the page's session; the adapter moves and stays the same printer"
PAGE="http://localhost:$PORT/Quillon_K31_1A2B5E/adapter"
page=$(curl -s -m 120 -c "$WORK/cookies" "$PAGE")
grep -q "<td>$MAC</td>" <<<"$page" || fail "the Adapter page does not show the MAC"
grep -q "<td>$ADDR</td>" <<<"$page" || fail "the Adapter page does not show the address"
session=$(sed -n 's/.*name="session" value="\([0-9a-f]*\)".*/\1/p' <<<"$page" | head -1)
[ -n "$session" ] || fail "the Adapter page's forms carry no session"
banner() { sed -n 's/.*<div class="banner">\([^<]*\).*/\1/p'; }
said=$(curl -s -m 120 -d "session=forged&action=ping" "$PAGE" | banner)
echo "a ping without the session: $said"
[[ "$said" == "The form is not valid"* ]] || fail "a form without the page's session was not refused"
said=$(curl -s -m 120 -b "$WORK/cookies" -d "session=$session&action=ping" "$PAGE" | banner)
echo "a ping: $said"
[ "$said" = "The adapter answered." ] || fail "the ping from the Adapter page failed: $said"
NEW_ADDR=127.77.0.41
said=$(curl -s -m 300 -b "$WORK/cookies" -d "session=$session&action=set-address&address=$NEW_ADDR" "$PAGE" | banner)
echo "a new address: $said"
[ "$said" = "The adapter now has the address $NEW_ADDR." ] || fail "the address change failed: $said"
"$BIN/make_document" pwg na_index-4x6_4x6in sgray_8 300 1 "$WORK/moved.pwg"
print_file "$WORK/moved.pwg" image/pwg-raster "$WORK/moved.prn"
check_stream "$WORK/moved.prn" 1 4 6
[ "$(printers)" = "$PRINTER" ] || fail "after the move the printers are '$(printers)', not '$PRINTER' alone"

stage "an adapter that stops answering makes the printer offline"
kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""
offline=no
for _ in $(seq 120); do
  if ipptool -T 10 -tv "$PRINTER_URI" get-printer-attributes.test 2>/dev/null | grep -q 'printer-state-reasons.*offline'; then
    offline=yes
    break
  fi
  sleep 0.5
done
[ "$offline" = yes ] || fail "the printer never reported offline after the adapter went away"
echo "all printer application checks passed"
