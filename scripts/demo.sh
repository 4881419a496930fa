#!/usr/bin/env bash
# The demo: builds the optimised build and runs the end-to-end demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/demo
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
exec bash tools/demo/run.sh "$BUILD/bin" "$BUILD/media"
