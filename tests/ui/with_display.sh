#!/usr/bin/env bash
# Runs a window test on a display: the one given in DISPLAY, or a private
# virtual X server (Xvfb) started for the run. Exits 77 (the test is skipped)
# only when no display can be had.
set -uo pipefail
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "SKIPPED: no DISPLAY and no Xvfb installed (apt-get install xvfb) - the windows cannot be shown" >&2
    exit 77
  fi
  # Xvfb picks a free display number itself and writes it to the given descriptor.
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  number=""
  if read -r -t 30 number <"$fifo"; then :; fi
  rm -f "$fifo"
  if [ -z "$number" ]; then
    kill "$xvfb" 2>/dev/null
    echo "SKIPPED: Xvfb could not start - the windows cannot be shown" >&2
    exit 77
  fi
  export DISPLAY=":$number"
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
fi
"$@"
