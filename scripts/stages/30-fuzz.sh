#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, starting
# from its seed corpus in fuzz/corpus/<target>. Any crash, sanitizer report,
# leak or broken invariant fails the stage; the input that caused it is left
# in build/fuzz/artifacts/. Prints the executions and coverage of each run.
#
#   DSMPL_FUZZ_SECONDS  seconds per target (default 30)
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
secs=${DSMPL_FUZZ_SECONDS:-30}
jobs=$DSMPL_JOBS
b=build/fuzz

cmake -S . -B $b -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DDSMPL_SANITIZE="address,undefined" -DDSMPL_WERROR=ON -DDSMPL_BUILD_FUZZ=ON \
  -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_TOOLS=OFF -DDSMPL_BUILD_BENCH=OFF \
  -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
# The same list that fuzz/CMakeLists.txt and tests/robust/CMakeLists.txt read.
targets=$(grep -E '^fuzz_[a-z_]+$' fuzz/targets.txt)
# shellcheck disable=SC2086
cmake --build $b -j "$jobs" --target $targets

sym=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1${sym:+:external_symbolizer_path=$sym}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${sym:+:external_symbolizer_path=$sym}"

mkdir -p $b/artifacts $b/logs
summary=""
for t in $targets; do
  work=$b/work/$t
  rm -rf "$work"; mkdir -p "$work"
  cp fuzz/corpus/$t/* "$work"/
  dict=()
  [ -f fuzz/dict/$t.dict ] && dict=(-dict=fuzz/dict/$t.dict)
  echo "--- $t: ${secs}s from $(ls fuzz/corpus/$t | wc -l) seeds"
  if ! $b/fuzz/$t "$work" "${dict[@]}" -max_total_time="$secs" -timeout=20 \
       -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
       -artifact_prefix=$b/artifacts/$t- >$b/logs/$t.log 2>&1; then
    tail -n 60 $b/logs/$t.log
    echo "fuzz: $t failed (log: $b/logs/$t.log)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' $b/logs/$t.log | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' $b/logs/$t.log | tail -n 1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' $b/logs/$t.log | tail -n 1 | awk '{print $2}')
  corp=$(ls "$work" | wc -l)
  line=$(printf '%-16s %10s execs  cov %6s  ft %6s  corpus %5s' "$t" "$execs" "$cov" "$ft" "$corp")
  echo "$line"
  summary+="$line"$'\n'
done
echo "--- fuzz summary (${secs}s per target)"
printf '%s' "$summary"
