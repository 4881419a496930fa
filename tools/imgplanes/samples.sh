#!/usr/bin/env bash
# Makes the two sample images (tone ramps and a photograph-like scene) and
# halftones them at 1200 dpi: four inks (F4), six inks (S4) and black only (M4),
# each with its planes and a colour preview.
#   bash tools/imgplanes/samples.sh [BIN_DIR] [OUT_DIR]
# BIN_DIR defaults to build/test/bin, OUT_DIR to build/samples.
set -euo pipefail
BIN=${1:-build/test/bin}
OUT=${2:-build/samples}
mkdir -p "$OUT"
"$BIN/imgplanes" --sample gradient --size 1200x800 "$OUT/gradient.png"
"$BIN/imgplanes" --sample photo --size 1200x900 "$OUT/photo.png"
for img in gradient photo; do
  for variant in F4 S4 M4; do
    "$BIN/imgplanes" --variant "$variant" --preview "$OUT/$img-$variant-preview.png" \
      "$OUT/$img.png" "$OUT/$img-$variant"
  done
done
echo "Samples in $OUT"
