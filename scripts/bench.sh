#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench) and runs every case once,
# printing one table: case, figure, reference, ratio, target, met.
#
#   bash scripts/bench.sh                 the whole run (a few minutes)
#   bash scripts/bench.sh --no-python     without the Python reference
#   bash scripts/bench.sh --benchmark_repetitions=15   more repetitions
#
# Medians over the repetitions are reported; references run interleaved with
# the library cases, so machine load shifts both alike. The per-repetition
# figures are kept in build/bench/bench.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b="$root/build/bench"
cmake -S "$root" -B "$b" -DCMAKE_BUILD_TYPE=Release -DDSMPL_BUILD_BENCH=ON \
  -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_FUZZ=OFF -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$b" -j "${DSMPL_JOBS:-8}" --target dsmpl_bench >/dev/null
exec "$b/bench/dsmpl_bench" --table-only \
  --benchmark_out="$b/bench.json" --benchmark_out_format=json "$@"
