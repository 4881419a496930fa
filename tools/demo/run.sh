#!/usr/bin/env bash
# The interim demo: renders a sample page through the halftoning and the
# engine into a printer command stream, decodes the stream as the printer
# would and writes the page it would print as a PNG.
#   bash tools/demo/run.sh BIN_DIR        (outputs in ./demo-out, or $DEMO_OUT)
set -euo pipefail
BIN=${1:?usage: run.sh BIN_DIR}
OUT=${DEMO_OUT:-demo-out}
mkdir -p "$OUT"
echo "== rendering a letter page at 600 dpi (colour + black, print mode 12)"
"$BIN/rcprint" --sample --sample-size 8.5x11 --resolution 2 --cartridges 4 --quality 1 \
  --write-sample "$OUT/sample-page.png" "$OUT/page.qs"
echo "== decoding the command stream as the printer would"
"$BIN/streamview" --png "$OUT/printed-page.png" --scale 4 "$OUT/page.qs"
echo
echo "Input page:        $(realpath "$OUT/sample-page.png")"
echo "Command stream:    $(realpath "$OUT/page.qs")"
echo "The printed page:  $(realpath "$OUT/printed-page.png")"
