#!/usr/bin/env bash
# Builds the optimised benchmark build and runs every benchmark (or those named).
#   bash scripts/bench.sh [benchmark executable names...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUL_BENCHMARKS=ON -DQUL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(find "$BUILD/bin" -maxdepth 1 -type f -name '*_bench' -printf '%f\n' | sort)
fi
for b in "${names[@]}"; do
  echo "== $b"
  "$BUILD/bin/$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
