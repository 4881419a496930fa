#!/usr/bin/env bash
# CUPS' IPP Everywhere self-test (ipptool with ipp-everywhere.test) against a
# printer of the printer application, with the simulated adapter behind it.
# The PWG raster samples the test prints are made here in the printer's
# raster types (sRGB 8 and sGray 8); the samples of other types and
# resolutions are not made, and the test skips them (listed at the end).
#   bash ipp_everywhere_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh" "$1"
# About 15 minutes in the sanitizer build: run on request.
[ "${QUL_IPP_EVERYWHERE:-0}" = 1 ] || skip "set QUL_IPP_EVERYWHERE=1 to run the IPP Everywhere suite (about 15 minutes)"
command -v ipptool >/dev/null || skip "ipptool is not installed (cups-ipp-utils)"
command -v pdftoppm >/dev/null || skip "pdftoppm is not installed (poppler-utils)"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
SUITE=/usr/share/cups/ipptool/ipp-everywhere.test
[ -r "$SUITE" ] || skip "$SUITE is not installed (cups-ipp-utils)"

stage "the documents the suite prints"
# The suite's sample documents are not installed with ipptool; every file it
# names must exist when it is read. Those in the printer's raster types and
# resolutions are made here: the 4x6 photo samples at 300 dpi at full size,
# the others as one-inch pages so that the suite's 60-odd print jobs stay
# short (the multi-page path has its test in print_test.sh). Files of formats, raster types and
# resolutions the printer does not offer are left empty (the JPEG pictures
# are made: PAPPL prints JPEG): the suite skips
# their tests (any that printed one would fail).
T="$WORK/ipptool"
mkdir -p "$T"
cp "$(dirname "$SUITE")"/*.test "$T/"   # the suite includes the IPP/1.1 and 2.0 tests
made=0 empty=0
while read -r path; do
  mkdir -p "$T/$(dirname "$path")"
  if [[ "$path" =~ pwg-raster-samples-(300|600)dpi/(sgray-8|srgb-8)/([a-z0-9.-]+)-(sgray|srgb)-8-[0-9]+dpi\.pwg$ ]]; then
    dpi=${BASH_REMATCH[1]} type=${BASH_REMATCH[2]/-/_} name=${BASH_REMATCH[3]}
    media=oe_1x1in_1x1in pages=1
    [[ "$name" == *4x6 && "$dpi" == 300 ]] && media=na_index-4x6_4x6in
    "$BIN/make_document" pwg "$media" "$type" "$dpi" "$pages" "$T/$path"
    made=$((made + 1))
  elif [[ "$path" == color.jpg || "$path" == gray.jpg ]]; then
    # JPEG, which PAPPL prints itself: an A4 page from the PDF maker.
    [ -s "$WORK/a4.pdf" ] || python3 "$SRC/tests/cups/make_pdf.py" "$WORK/a4.pdf" 1 595 842
    colour=""; [[ "$path" == gray.jpg ]] && colour=-gray
    pdftoppm -jpeg $colour -r 100 -singlefile "$WORK/a4.pdf" "$T/${path%.jpg}"
    made=$((made + 1))
  else
    : >"$T/$path"
    empty=$((empty + 1))
  fi
done < <(grep -h '^[[:space:]]*FILE ' "$T"/*.test | awk '{print $2}' | grep -v '^\$' | sort -u)
echo "$made documents made, $empty left empty"
# The document of the suite's general tests is a JPEG: PAPPL spools it, while
# it prints PWG raster as it arrives and answers "busy" to a raster job
# while another job prints (the general tests send one after another).
DEFAULT_DOC="$T/color.jpg"
[ -s "$DEFAULT_DOC" ] || fail "the default document was not made"

# The suite expects printer-up-time above 0: wait for the printer's first second.
up=0
for _ in $(seq 100); do
  up=$(ipptool -T 10 -c "$PRINTER_URI" /dev/stdin <<'IPP' 2>/dev/null | tail -1
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-up-time
  DISPLAY printer-up-time
}
IPP
)
  [[ "$up" =~ ^[0-9]+$ ]] && [ "$up" -gt 0 ] && break
  sleep 0.1
done

stage "ipptool -V 2.0 -t $PRINTER_URI ipp-everywhere.test"
set +e
(cd "$T" && ipptool -V 2.0 -T 900 -t -f "$DEFAULT_DOC" "$PRINTER_URI" ipp-everywhere.test) >"$WORK/everywhere.txt" 2>&1
rc=$?
set -e
cat "$WORK/everywhere.txt"
passed=$(grep -c '\[PASS\]' "$WORK/everywhere.txt" || true)
skipped=$(grep -c '\[SKIP\]' "$WORK/everywhere.txt" || true)
failed=$(grep -c '\[FAIL\]' "$WORK/everywhere.txt" || true)
echo "IPP Everywhere: $passed passed, $failed failed, $skipped skipped"
grep '\[SKIP\]' "$WORK/everywhere.txt" | sed 's/^ */skipped: /' || true
[ "$rc" = 0 ] && [ "$failed" = 0 ] && ! grep -q "cannot be read" "$WORK/everywhere.txt" || fail "ipptool reported failures (exit code $rc)"
[ "$passed" -ge 8 ] || fail "only $passed tests passed"
echo "IPP Everywhere self-test passed"
