#!/usr/bin/env bash
# The demo: renders a sample page through the colour pipeline, the halftoning
# and the engine into a printer command stream, prints it over the network to
# a simulated printer (installation, discovery, spooler, port monitor, client
# library, print server, UDP), decodes what the printer received into the
# printed page and says in figures how close it is to the document.
#   bash tools/demo/run.sh BIN_DIR [MEDIA_DIR]   (outputs in ./demo-out, or $DEMO_OUT)
set -euo pipefail
BIN=${1:?usage: run.sh BIN_DIR [MEDIA_DIR]}
MEDIA=${2:-$BIN/../media}
OUT=${DEMO_OUT:-demo-out}
mkdir -p "$OUT"
echo "== rendering a letter page at 600 dpi (colour + black, print mode 12)"
"$BIN/rcprint" --sample --sample-size 8.5x11 --resolution 2 --cartridges 4 --quality 1 \
  --write-sample "$OUT/sample-page.png" "$OUT/page.qs"
# Printing: installation, discovery and the whole path to the simulated
# printer; it decodes what the printer received into printed-page.png.
bash "$(dirname "$0")/print_over_network.sh" "$BIN" "$MEDIA" "$OUT/page.qs" "$OUT"
echo "== comparing the printed page with the document (CIEDE2000 at the eye's 1 mm scale)"
"$BIN/pagecompare" --document-dpi 300 --printed-dpi 150 --picture "$OUT/side-by-side.png" \
  "$OUT/sample-page.png" "$OUT/printed-page.png"
echo
echo "Input page:        $(realpath "$OUT/sample-page.png")"
echo "Command stream:    $(realpath "$OUT/page.qs") (sent)"
echo "The printed page:  $(realpath "$OUT/printed-page.png")"
echo "Side by side:      $(realpath "$OUT/side-by-side.png")  (document | printed page | difference)"
