#!/usr/bin/env bash
# After a ctest run with failures: LeakSanitizer checks for leaks when a test
# program exits, stopping its threads through ptrace, and now and then its own
# tracer faults ("Tracer caught signal 11", "LeakSanitizer has encountered a
# fatal error") after the test itself has passed. Such tests are run once
# more; any other failure stands and ends the run with status 1.
#   bash scripts/rerun_sanitizer_crashes.sh TESTING_TEMPORARY_DIR   (from the build folder)
set -euo pipefail
DIR=${1:?usage: rerun_sanitizer_crashes.sh TESTING_TEMPORARY_DIR}
[ -s "$DIR/LastTestsFailed.log" ] || exit 1
again=()
while IFS= read -r line; do
  name=${line#*:}
  output=$(awk -v t="$name" 'index($0, "Testing: " t) && length($0) == index($0, "Testing: " t) + length("Testing: " t) - 1 {p = 1}
                             p {print}
                             p && index($0, "\"" t "\" end time") == 1 {exit}' "$DIR/LastTest.log")
  if grep -q "LeakSanitizer has encountered a fatal error" <<<"$output" && grep -q '^\[  PASSED  \]' <<<"$output"; then
    again+=("$name")
  else
    echo "failed: $name" >&2
    exit 1
  fi
done <"$DIR/LastTestsFailed.log"
((${#again[@]})) || exit 1
echo "LeakSanitizer's tracer crashed after these tests had passed; running them once more: ${again[*]}"
regex=""
for name in "${again[@]}"; do regex+="${regex:+|}^$(sed 's/[][\.*^$+?(){}|/]/\\&/g' <<<"$name")\$"; done
exec ctest --output-on-failure --timeout 900 -R "$regex"
