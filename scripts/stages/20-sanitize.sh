#!/usr/bin/env bash
# The whole test suite again, built with clang 14 under the sanitizers:
#  - build/asan: AddressSanitizer + UndefinedBehaviorSanitizer, leak checks on,
#    the first report ends the run;
#  - build/tsan: ThreadSanitizer.
# A single report fails the stage. There are no suppressions.
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
jobs=$DSMPL_JOBS

sym=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${sym:+:external_symbolizer_path=$sym}"
export LSAN_OPTIONS="report_objects=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${sym:+:external_symbolizer_path=$sym}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4${sym:+:external_symbolizer_path=$sym}"

build() { # dir sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DDSMPL_SANITIZE="$2" -DDSMPL_WERROR=ON \
    -DDSMPL_BUILD_TOOLS=OFF -DDSMPL_BUILD_BENCH=OFF -DDSMPL_BUILD_EXAMPLES=OFF \
    -DDSMPL_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Both builds run even when the first fails, so one run shows every report.
# The ABI check reads the symbol table of the plain build (stage 10).
status=0
echo "--- ASan + UBSan (build/asan)"
build build/asan "address,undefined"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 -E "^abi[.]" || status=1

echo "--- TSan (build/tsan)"
build build/tsan "thread"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 900 -E "^abi[.]" || status=1
exit $status
