#!/usr/bin/env bash
# The include-rule check on a small tree: a clean tree passes, a shipped file
# that includes tools/ or an unlisted folder fails and names the line, test
# code may include tests/, and a folder the rules do not name fails.
set -euo pipefail
CHECK="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_includes.py"
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
mkdir -p "$T/platform" "$T/driver" "$T/tools/rcprint" "$T/tests/support"
printf 'platform:\ndriver: platform\ntools: *\ntests: *\ntest-code: tests\n' >"$T/INCLUDE_RULES"
echo '#include "platform/base.h"' >"$T/driver/page.cpp"
echo '#include "tests/support/temp_root.h"' >"$T/driver/page_test.cpp"
echo '#include "driver/page.h"' >"$T/tools/rcprint/main.cpp"
python3 "$CHECK" "$T" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }

echo '#include "tools/common/cli.h"' >>"$T/driver/page.cpp"
set +e; out=$(python3 "$CHECK" "$T"); rc=$?; set -e
[ "$rc" = 1 ] || { echo "FAIL: a shipped include of tools/ gave exit $rc"; exit 1; }
grep -q 'driver/page.cpp:2: includes "tools/common/cli.h"' <<<"$out" || { echo "FAIL: breach not named: $out"; exit 1; }
sed -i '2d' "$T/driver/page.cpp"

echo '#include "tests/support/temp_root.h"' >>"$T/driver/page.cpp"
set +e; python3 "$CHECK" "$T" >/dev/null; rc=$?; set -e
[ "$rc" = 1 ] || { echo "FAIL: shipped code including tests/ gave exit $rc"; exit 1; }
sed -i '2d' "$T/driver/page.cpp"

mkdir -p "$T/newpart"; echo 'int x;' >"$T/newpart/x.cpp"
set +e; out=$(python3 "$CHECK" "$T"); rc=$?; set -e
[ "$rc" = 1 ] && grep -q 'newpart/: no line' <<<"$out" || { echo "FAIL: an unlisted folder passed ($rc)"; exit 1; }
echo "PASS"
