#!/usr/bin/env bash
# Release-style build with g++ and -Werror, then the whole CTest suite; then
# the secret-wipe tests against the portable wipe.
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
b=build/gcc
cmake -S . -B $b -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DDSMPL_WERROR=ON >/dev/null
cmake --build $b -j "$DSMPL_JOBS"
ctest --test-dir $b --output-on-failure -j "$DSMPL_JOBS" --timeout 600

# The portable secret wipe (what a C library without explicit_bzero or
# memset_explicit gets, Android below API 34 among them), built with
# link-time optimisation, under which a plain memset before free() is
# dropped: the tests that watch freed blocks for secrets must hold against
# it. Only the library and that test binary are built.
p=build/portable-wipe
cmake -S . -B $p -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DDSMPL_WERROR=ON -DDSMPL_PORTABLE_WIPE=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DDSMPL_BUILD_TOOLS=OFF -DDSMPL_BUILD_BENCH=OFF -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build $p -j "$DSMPL_JOBS" --target dsmpl_alloc_sweep
DSMPL_EXPECT_WIPE=portable $p/tests/robust/dsmpl_alloc_sweep --gtest_filter='SecretWipe.*'
