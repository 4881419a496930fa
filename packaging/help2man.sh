#!/bin/sh
# Writes a short manual page (gzip-compressed) from a program's --help.
#   sh help2man.sh PROGRAM NAME OUT.1.gz
set -eu
program=$1 name=$2 out=$3
case "$name" in
  qtarn) what="the network print adapters through the print server" ;;
  qspool) what="the print spooler of a host root" ;;
  qreg) what="look at and change the registry of a host root" ;;
  qutil) what="the printer utility's network adapter window" ;;
  qntrweb) what="the driver web updater" ;;
  qsetup) what="run one step of the installation helpers by hand" ;;
  qwininit) what="list or carry out the renames and deletions WinInit.Ini schedules" ;;
  qnmotarnreg) what="install and register the network printing files into a host root" ;;
  rcprint) what="render a picture into the printer's command stream" ;;
  imgplanes) what="turn a picture into halftoned dot planes" ;;
  streamview) what="decode a printer command stream into dots and a preview" ;;
  pagecompare) what="say how close a printed page is to its document" ;;
  quillon-printer-app) what="the printer application of the Quillon network printers" ;;
  *) what="part of the Quillon network printer software" ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throw-away host root and no display: --help must not touch anything real.
help=$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY QUL_ROOT="$work/root" HOME="$work" \
       timeout 20 "$program" --help 2>&1 </dev/null) || true
[ -n "$help" ] || help="See the README of the Quillon host software."
mkdir -p "$(dirname "$out")"
{
  printf '.TH %s 1 "" "quillon" "User Commands"\n' "$(echo "$name" | tr a-z A-Z)"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$what"
  printf '.SH DESCRIPTION\n.nf\n'
  # Backslashes and lines that would read as requests are quoted for roff.
  printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
  printf '.fi\n.SH ENVIRONMENT\n'
  printf 'QUL_ROOT names the host root; without it the system root /var/lib/quillon serves its\n'
  printf 'own user and root, everyone else a folder of their own (~/.local/share/quillon-host).\n'
} | gzip -9n > "$out"
