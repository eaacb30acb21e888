#!/usr/bin/env bash
# Release-style build with g++ and -Werror, then the whole CTest suite.
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
b=build/gcc
cmake -S . -B $b -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DDSMPL_WERROR=ON >/dev/null
cmake --build $b -j "$DSMPL_JOBS"
ctest --test-dir $b --output-on-failure -j "$DSMPL_JOBS" --timeout 600
