#!/usr/bin/env bash
# The library on the CPUs its hosts run on: cross-builds the library, the unit
# tests, the robust tests and the fuzz-corpus replays with Debian's cross g++
# for 32-bit ARM (arm-linux-gnueabihf) and 64-bit ARM (aarch64-linux-gnu),
# and runs them with CTest under user-mode qemu (the toolchain files in
# cmake/ set CMAKE_CROSSCOMPILING_EMULATOR, so test discovery and CTest work
# as on the host). Emulated programs load the multiarch libraries of their
# architecture (/usr/lib/<triplet>) and nothing else; the stage checks that.
#
# It also stands in for the Android NDK, which the CI machines lack: the
# shared object may import only names that Android's C library exports at
# API 24 (scripts/check-android-symbols.sh against tests/android/), and the
# arm64 one must load with 16 KB pages (LOAD segments aligned to 16 KB at
# least). The checker must reject the shared objects built from
# tests/android/calls_*, or the stage fails.
#
#   DSMPL_CROSS_TARGETS  triplets to build (default: both)
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
targets=${DSMPL_CROSS_TARGETS:-"arm-linux-gnueabihf aarch64-linux-gnu"}
# Nothing from the caller's environment changes what the emulated programs load.
unset LD_LIBRARY_PATH LD_PRELOAD QEMU_LD_PREFIX

fail() { echo "25-cross: $*" >&2; exit 1; }

# What a build for Android at API 24 would compile, as far as a glibc build
# can: no _FORTIFY_SOURCE (glibc's checked variants, __memcpy_chk and kin,
# would be imported in place of the plain functions), and the portable wipe
# of secrets, the one an API 24 build takes (glibc's explicit_bzero does not
# exist on Android). CMAKE_CXX_FLAGS given here replaces the toolchain
# file's initial value, so its -Wno-psabi is repeated.
android_flags="-U_FORTIFY_SOURCE -DDSMPL_PORTABLE_WIPE"

# The checker rejects the committed negative cases: a C file that calls
# explicit_bzero (and reads errno, which must pass under bionic's name) and
# a C++ file that calls operator new.
check_rejects() { # triplet list dir
  local out rc=0
  mkdir -p "$3"
  "$1-gcc" -shared -fPIC -O2 $android_flags -Wall -Werror \
    -o "$3/calls_explicit_bzero.so" tests/android/calls_explicit_bzero.c
  "$1-g++" -shared -fPIC -O2 $android_flags -Wall -Werror \
    -o "$3/calls_operator_new.so" tests/android/calls_operator_new.cpp
  out=$(scripts/check-android-symbols.sh "$2" "$3/calls_explicit_bzero.so") || rc=$?
  [ $rc -eq 1 ] || fail "the symbol check accepted $3/calls_explicit_bzero.so (rc $rc): $out"
  [ "$(grep -c ": not in Android's libc" <<<"$out")" -eq 1 ] \
    && grep -q ": explicit_bzero: not in Android's libc at API 24$" <<<"$out" \
    || fail "the symbol check must reject explicit_bzero, and only it, in $3/calls_explicit_bzero.so: $out"
  rc=0
  out=$(scripts/check-android-symbols.sh "$2" "$3/calls_operator_new.so") || rc=$?
  [ $rc -eq 1 ] && grep -q ": _Znw[^:]*: not in Android's libc at API 24 (a C++ runtime" <<<"$out" \
    || fail "the symbol check must reject operator new in $3/calls_operator_new.so (rc $rc): $out"
  echo "symbol check rejects explicit_bzero and operator new ($3)"
}

# The LOAD alignments of `elf` (a shared object); true when each is 16 KB
# or more, so that it loads on arm64 devices with 16 KB pages.
load_aligns() { readelf -lW "$1" | awk '$1 == "LOAD" { print $NF }'; }
loads_with_16k_pages() { # elf
  local aligns a
  aligns=$(load_aligns "$1")
  [ -n "$aligns" ] || return 1
  for a in $aligns; do
    [ $((a)) -ge $((0x4000)) ] || return 1
  done
}

# The shared object loads with 16 KB pages, and the test tells so from a
# negative case linked for 4 KB pages.
check_page_align() { # triplet elf dir
  loads_with_16k_pages "$2" \
    || fail "$2: LOAD alignment $(echo $(load_aligns "$2")), less than 16 KB (0x4000)"
  "$1-gcc" -shared -fPIC -O2 -Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096 \
    -o "$3/pages_4k.so" tests/android/calls_explicit_bzero.c
  ! loads_with_16k_pages "$3/pages_4k.so" \
    || fail "the 16 KB page check accepted $3/pages_4k.so (LOAD alignment $(echo $(load_aligns "$3/pages_4k.so")))"
  echo "$2: LOAD alignment $(echo $(load_aligns "$2")) (16 KB pages: fine; rejects 4 KB in $3/pages_4k.so)"
}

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
    arm-linux-gnueabihf) qemu=qemu-arm-static machine=ARM android=arm ;;
    aarch64-linux-gnu) qemu=qemu-aarch64-static machine=AArch64 android=arm64 ;;
    *) fail "unknown target $t" ;;
  esac
  b=build/cross-$t
  t0=$(date +%s)
  echo "--- $t ($b, run under $qemu)"
  cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$DSMPL_ROOT/cmake/toolchain-$t.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDSMPL_WERROR=ON \
    -DCMAKE_C_FLAGS="$android_flags" -DCMAKE_CXX_FLAGS="-Wno-psabi $android_flags" \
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

  # Android's C library at API 24: the negative cases first, then the shared
  # object and yyjson, whose imports become the shared object's when the NDK
  # build links it in statically.
  list=tests/android/bionic-api24-$android.txt
  check_rejects "$t" "$list" "$b/android-negative"
  scripts/check-android-symbols.sh "$list" "$so" "$(readlink -f "/usr/lib/$t/libyyjson.so.0")" \
    || fail "$t: the shared object imports names that Android's C library does not export at API 24"
  if [ "$android" = arm64 ]; then
    check_page_align "$t" "$so" "$b/android-negative"
  fi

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
