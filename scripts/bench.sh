#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench) and runs every case once,
# printing one table: case, figure and reference (median / minimum of the
# repetitions), ratio of medians, ratio of minima, target, met.
#
#   bash scripts/bench.sh                 the whole run (about three and a half minutes)
#   bash scripts/bench.sh --quick         3 short repetitions (about a minute and a half)
#   bash scripts/bench.sh --no-python     without the Python reference
#   bash scripts/bench.sh --no-callgrind  without the instruction counts
#   bash scripts/bench.sh --no-e2e        without the end-to-end case
#   bash scripts/bench.sh --benchmark_repetitions=15   more repetitions
#
# The repetitions of all timed cases run interleaved in random order, so
# machine load shifts a case and its reference alike; the Python reference is
# one of them (a child process that makes one run per repetition). The table's
# headline is the large listing over its floor, with the load average. The instruction counts
# (callgrind, when valgrind is installed) do not depend on load. Figures are
# printed, never checked against their targets; the exit status is 1 only
# when the set-up fails or a document differs from the recorded one. The
# per-repetition figures are kept in build/bench/bench.json.
#
# Then the end-to-end case (bench/e2e_bench.sh): dsmpl, curl and a Python
# client list a real 100,000-file folder served by dsm-sim, interleaved
# (5 rounds, 3 with --quick).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b="$root/build/bench"

args=() e2e=(--build-dir "$b") run_e2e=1
for a in "$@"; do
  case "$a" in
    --quick) args+=(--benchmark_repetitions=3 --benchmark_min_time=0.1)
      e2e+=(--quick) ;;
    --no-e2e) run_e2e=0 ;;
    *) args+=("$a") ;;
  esac
done

cmake -S "$root" -B "$b" -DCMAKE_BUILD_TYPE=Release -DDSMPL_BUILD_BENCH=ON \
  -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_FUZZ=OFF -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$b" -j "${DSMPL_JOBS:-8}" --target dsmpl_bench >/dev/null

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ "$commit" != unknown ] && ! git -C "$root" diff --quiet HEAD -- src include bench 2>/dev/null; then
  commit="$commit+changes"
fi
lib=$(git -C "$root" log -1 --format=%h -- src include 2>/dev/null || echo unknown)
echo "dsmpl bench: commit $commit (library sources as of $lib)," \
  "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -m)"
status=0
"$b/bench/dsmpl_bench" --table-only \
  --benchmark_out="$b/bench.json" --benchmark_out_format=json "${args[@]+"${args[@]}"}" || status=$?
if [ "$run_e2e" = 1 ]; then
  bash "$root/bench/e2e_bench.sh" "${e2e[@]}" || { e=$?; [ "$status" -ne 0 ] || status=$e; }
fi
exit "$status"
