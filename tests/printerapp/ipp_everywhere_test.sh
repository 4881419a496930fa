#!/usr/bin/env bash
# CUPS' IPP Everywhere self-test (ipptool with ipp-everywhere.test) against a
# printer of the printer application, with the simulated adapter behind it.
# The PWG raster samples the test prints are made here in the printer's
# raster types (sRGB 8 and sGray 8); the samples of other types and
# resolutions are not made, and the test skips them (listed at the end).
#   bash ipp_everywhere_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh" "$1"
command -v ipptool >/dev/null || skip "ipptool is not installed (cups-ipp-utils)"
SUITE=/usr/share/cups/ipptool/ipp-everywhere.test
[ -r "$SUITE" ] || skip "$SUITE is not installed (cups-ipp-utils)"

stage "PWG raster samples in the printer's raster types"
T="$WORK/ipptool"
mkdir -p "$T"
cp "$SUITE" "$T/"
sample() {   # RESOLUTION TYPE NAME MEDIA PAGES
  local dir="$T/pwg-raster-samples-${1}dpi/${2//_/-}"
  mkdir -p "$dir"
  "$BIN/make_document" pwg "$4" "$2" "$1" "$5" "$dir/$3-${2//_/-}-${1}dpi.pwg"
}
sample 300 srgb_8 color.jpg-4x6 na_index-4x6_4x6in 1
sample 300 sgray_8 color.jpg-4x6 na_index-4x6_4x6in 1
sample 300 sgray_8 gray.jpg-4x6 na_index-4x6_4x6in 1
sample 300 srgb_8 onepage-letter na_letter_8.5x11in 1
sample 300 sgray_8 document-a4 iso_a4_210x297mm 2
sample 600 srgb_8 color.jpg-4x6 na_index-4x6_4x6in 1
find "$T" -name '*.pwg' | sed "s|$T/||" | sort

stage "ipptool -V 2.0 -t $PRINTER_URI ipp-everywhere.test"
set +e
(cd "$T" && ipptool -V 2.0 -T 900 -t "$PRINTER_URI" ipp-everywhere.test) >"$WORK/everywhere.txt" 2>&1
rc=$?
set -e
cat "$WORK/everywhere.txt"
passed=$(grep -c '\[PASS\]' "$WORK/everywhere.txt" || true)
skipped=$(grep -c '\[SKIP\]' "$WORK/everywhere.txt" || true)
failed=$(grep -c '\[FAIL\]' "$WORK/everywhere.txt" || true)
echo "IPP Everywhere: $passed passed, $failed failed, $skipped skipped (samples not made: other raster types or resolutions)"
[ "$rc" = 0 ] && [ "$failed" = 0 ] || fail "ipptool reported failures (exit code $rc)"
[ "$passed" -ge 8 ] || fail "only $passed tests passed"
echo "IPP Everywhere self-test passed"
