#!/usr/bin/env bash
# Writes every window of the printer utility as a PNG: the adapter page filled
# with three adapters through qutil and the client library, its address and
# subnet editors, the status box, the job status options, the version dialog
# and the ink tank displays. On a machine without a display a private Xvfb is
# started. The pictures and a note of what each shows land in <build>/ui-shots.
#   bash scripts/ui-shots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${QUL_TEST_BUILD:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DQUL_SANITIZE=ON -DQUL_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ui_windows_test
(cd "$BUILD" && ctest -R '^ui_windows$' --output-on-failure)
echo "The windows are in $BUILD/ui-shots (shots.txt says what each shows)."
