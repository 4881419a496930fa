#!/usr/bin/env bash
# The interim demo: renders a sample page through the colour pipeline, the
# halftoning and the engine into a printer command stream, decodes the stream
# as the printer would, writes the page it would print as a PNG and says in
# figures how close the printed page is to the document.
#   bash tools/demo/run.sh BIN_DIR        (outputs in ./demo-out, or $DEMO_OUT)
set -euo pipefail
BIN=${1:?usage: run.sh BIN_DIR}
OUT=${DEMO_OUT:-demo-out}
mkdir -p "$OUT"
echo "== rendering a letter page at 600 dpi (colour + black, print mode 12)"
"$BIN/rcprint" --sample --sample-size 8.5x11 --resolution 2 --cartridges 4 --quality 1 \
  --write-sample "$OUT/sample-page.png" "$OUT/page.qs"
echo "== decoding the command stream as the printer would"
# 600 dpi device pixels, 4 per preview pixel: the preview has 150 dpi.
"$BIN/streamview" --png "$OUT/printed-page.png" --scale 4 "$OUT/page.qs"
echo "== comparing the printed page with the document (CIEDE2000 at the eye's 1 mm scale)"
"$BIN/pagecompare" --document-dpi 300 --printed-dpi 150 --picture "$OUT/side-by-side.png" \
  "$OUT/sample-page.png" "$OUT/printed-page.png"
echo
echo "Input page:        $(realpath "$OUT/sample-page.png")"
echo "Command stream:    $(realpath "$OUT/page.qs")"
echo "The printed page:  $(realpath "$OUT/printed-page.png")"
echo "Side by side:      $(realpath "$OUT/side-by-side.png")  (document | printed page | difference)"
