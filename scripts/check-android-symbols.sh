#!/usr/bin/env bash
# check-android-symbols.sh LIST ELF...
#
# Stands in for linking against Android's C library, on a machine without the
# NDK: every undefined dynamic symbol of each ELF (a shared object built with
# a glibc cross toolchain for the same CPU) must be a name that Android's
# libc, libm and libdl export to apps (LIST, one name a line, `#` comments:
# tests/android/bionic-api24-arm.txt or -arm64.txt), or be one of the
# exceptions below. Anything else is reported as
#   <elf>: <symbol>: not in Android's libc at API 24
# and the script exits 1. NM (default nm) reads the dynamic symbol table.
#
# What this proves: the names. An NDK build at API 24 resolves each import of
# the library in the platform's libraries. What it does not prove: that
# bionic's functions behave as glibc's do (the tests run against glibc), or
# that code behind `#ifdef __ANDROID__` builds; and it sees only the
# preprocessor paths the glibc build takes, so the build must take the ones
# an API 24 build takes (the ARM stage arranges that).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 LIST ELF..." >&2; exit 2; }
list=$1; shift
nm=${NM:-nm}

declare -A libc=()
while IFS= read -r name; do
  case "$name" in ''|'#'*) continue ;; esac
  libc[$name]=1
done < "$list"
[ ${#libc[@]} -gt 0 ] || { echo "$list: no symbols" >&2; exit 2; }

# glibc's names for functions that bionic exports under another one: the
# compiler or the headers emit the name on the left, an NDK build of the same
# source calls the one on the right.
declare -A bionic_name=(
  [__errno_location]=__errno   # errno
)

# Why a symbol outside LIST is still fine on Android; empty when it is not.
exception() {
  case "$1" in
    # yyjson: the NDK build links yyjson statically into the shared object
    # (docs/ANDROID.md), so its functions are no imports there. (yyjson's own
    # imports are checked by running this script on libyyjson.so.)
    yyjson_*) echo "yyjson, linked in on Android" ;;
    # The compiler's runtime, linked statically by the NDK (compiler-rt's
    # builtins) or provided by the loader:
    #  __aeabi_*        32-bit ARM run-time ABI helpers (division and the like;
    #                   the memory ones are in LIST)
    #  __tls_get_addr, __emutls_get_address
    #                   thread_local variables: the dynamic loader's entry on
    #                   glibc; below API 29 the NDK uses emulated TLS from
    #                   compiler-rt instead
    #  __stack_chk_*    the stack protector (bionic exports both)
    #  __cxa_finalize   the destructor hook of crtbegin (bionic's libc has it)
    #  _ITM_*, __gmon_start__
    #                   weak references of crtbegin to the transactional memory
    #                   library and to gprof, null when absent
    #  __getauxval      glibc's name for getauxval (in LIST from API 18),
    #                   which libgcc's outline atomics call on arm64 to detect
    #                   the CPU's atomic instructions; compiler-rt does the
    #                   same through getauxval
    __aeabi_*|__tls_get_addr|__emutls_get_address|__stack_chk_*|__cxa_finalize) echo "compiler runtime" ;;
    _ITM_*|__gmon_start__) echo "weak crtbegin reference" ;;
    __getauxval) echo "compiler runtime (outline atomics)" ;;
  esac
}

# The C++ runtime: on glibc libstdc++ (the library is linked with it, and
# --as-needed drops it when nothing is used), in an NDK build the static
# libc++ of ANDROID_STL=c++_static. Such a symbol would therefore link on
# Android too, but the library takes nothing from the C++ runtime
# (docs/ANDROID.md: no new, no exceptions, no RTTI, no thread_local with a
# destructor), so each one is a fault all the same, reported with its origin.
cxx_runtime() {
  case "$1" in
    _Z*|__cxa_*|__gxx_personality_*|_Unwind_*|__dynamic_cast) return 0 ;;
  esac
  return 1
}

status=0
for elf in "$@"; do
  syms=$("$nm" -D --undefined-only "$elf" | awk '{print $NF}' | sed 's/@.*//' | sort -u) \
    || { echo "$elf: $nm cannot read its dynamic symbols" >&2; exit 2; }
  n=0 from_list=0 renamed=0 excepted=0 bad=0
  for s in $syms; do
    n=$((n + 1))
    if [ -n "${libc[$s]:-}" ]; then
      from_list=$((from_list + 1))
    elif [ -n "${bionic_name[$s]:-}" ] && [ -n "${libc[${bionic_name[$s]}]:-}" ]; then
      renamed=$((renamed + 1))
    elif [ -n "$(exception "$s")" ]; then
      excepted=$((excepted + 1))
    elif cxx_runtime "$s"; then
      echo "$elf: $s: not in Android's libc at API 24 (a C++ runtime symbol; the library must take nothing from the C++ runtime)"
      bad=$((bad + 1))
    else
      echo "$elf: $s: not in Android's libc at API 24"
      bad=$((bad + 1))
    fi
  done
  echo "$elf: $n undefined symbols: $from_list in $(basename "$list"), $renamed under bionic's name, $excepted excepted, $bad missing"
  [ $bad -eq 0 ] || status=1
done
exit $status
