#!/usr/bin/env bash
# The library on the CPUs its hosts run on: cross-builds the library, the unit
# tests, the robust tests and the fuzz-corpus replays with Debian's cross g++
# for 32-bit ARM (arm-linux-gnueabihf) and 64-bit ARM (aarch64-linux-gnu),
# and runs them with CTest under user-mode qemu (the toolchain files in
# cmake/ set CMAKE_CROSSCOMPILING_EMULATOR, so test discovery and CTest work
# as on the host). Emulated programs load the multiarch libraries of their
# architecture (/usr/lib/<triplet>) and nothing else; the stage checks that.
#
#   DSMPL_CROSS_TARGETS  triplets to build (default: both)
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
targets=${DSMPL_CROSS_TARGETS:-"arm-linux-gnueabihf aarch64-linux-gnu"}
# Nothing from the caller's environment changes what the emulated programs load.
unset LD_LIBRARY_PATH LD_PRELOAD QEMU_LD_PREFIX

fail() { echo "25-cross: $*" >&2; exit 1; }

# Every library that `elf` (a program or a shared object) loads under the
# emulator, the dynamic loader included, must resolve to the multiarch
# directories of `triplet`.
check_libs() { # triplet emulator elf
  local interp libs lib bad=0
  interp=$(readelf -l "$b/tests/dsmpl_tests" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
  libs=$("$2" -L / "$interp" --list "$3" \
    | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p')
  [ -n "$libs" ] || fail "$3 lists no libraries under $2"
  for lib in $libs; do
    case "$(readlink -f "$lib")" in
      /usr/lib/"$1"/*|/lib/"$1"/*) ;;
      *) echo "$3 loads $lib ($(readlink -f "$lib")), not a multiarch library of $1"; bad=1 ;;
    esac
  done
  [ $bad -eq 0 ] || fail "mixed target libraries"
}

summary=""
for t in $targets; do
  case "$t" in
    arm-linux-gnueabihf) qemu=qemu-arm-static machine=ARM ;;
    aarch64-linux-gnu) qemu=qemu-aarch64-static machine=AArch64 ;;
    *) fail "unknown target $t" ;;
  esac
  b=build/cross-$t
  t0=$(date +%s)
  echo "--- $t ($b, run under $qemu)"
  cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$DSMPL_ROOT/cmake/toolchain-$t.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDSMPL_WERROR=ON \
    -DDSMPL_BUILD_TOOLS=OFF -DDSMPL_BUILD_BENCH=OFF -DDSMPL_BUILD_EXAMPLES=OFF \
    -DDSMPL_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$b" -j "$DSMPL_JOBS"

  so=$(find "$b" -maxdepth 1 -name 'libquendrel-*.so' -type f)
  [ -n "$so" ] || fail "no shared object in $b"
  for f in "$so" "$b/tests/dsmpl_tests"; do
    readelf -h "$f" | grep -q "Machine:[[:space:]]*$machine" || fail "$f is not built for $machine"
  done
  check_libs "$t" "$qemu" "$b/tests/dsmpl_tests"
  check_libs "$t" "$qemu" "$so"

  log=$b/ctest.log
  if ! ctest --test-dir "$b" --output-on-failure -j "$DSMPL_JOBS" --timeout 900 | tee "$log"; then
    fail "tests failed on $t (log: $log)"
  fi
  line=$(printf '%-22s %s, %d s' "$t" "$(grep -o '[0-9]* tests failed out of [0-9]*' "$log")" \
    $(( $(date +%s) - t0 )))
  summary+="$line"$'\n'
done
echo "--- cross summary (build and tests under qemu)"
printf '%s' "$summary"
