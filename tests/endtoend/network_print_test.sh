#!/usr/bin/env bash
# Renders a small page, prints it over the network through the installed
# system and checks that the printer received the engine's stream unchanged:
# the same bytes and so the same dots on every ink.
set -euo pipefail
BIN=${1:?bin folder}
MEDIA=${2:?media folder}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillon-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BIN/rcprint" --sample --sample-size 2x1.5 "$WORK/page.qs" >/dev/null
bash "$HERE/../../tools/demo/print_over_network.sh" "$BIN" "$MEDIA" "$WORK/page.qs" "$WORK/out"
"$BIN/streamview" "$WORK/page.qs" | grep -E '^ +(cyan|magenta|yellow|black)' >"$WORK/sent.txt"
"$BIN/streamview" "$WORK/out/printer/00809F1A2B3C.prn" | grep -E '^ +(cyan|magenta|yellow|black)' >"$WORK/received.txt"
diff "$WORK/sent.txt" "$WORK/received.txt"
echo "dots per ink, sent and received:"
cat "$WORK/received.txt"
