#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every test.
#   bash scripts/test.sh [ctest arguments...]   e.g. -L unit, -R Registry
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${QUL_TEST_BUILD:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DQUL_SANITIZE=ON -DQUL_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
