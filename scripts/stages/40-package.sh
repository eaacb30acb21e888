#!/usr/bin/env bash
# Packaging: `cmake --install` into a temporary prefix, check exactly what
# was installed and the installed shared object's ABI, then build and run the
# example hosts against that prefix alone: through the CMake package, through
# pkg-config, and by dlopen of the plain library name.
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
jobs=$DSMPL_JOBS
name=quendrel-marlovane-synology-dsm-client
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() { echo "40-package: $*" >&2; exit 1; }

# Stage 10's build when it is there, else a build of the library alone.
b=build/gcc
if [ ! -f "$b/CMakeCache.txt" ]; then
  b=build/package
  cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDSMPL_WERROR=ON \
    -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_TOOLS=OFF -DDSMPL_BUILD_BENCH=OFF \
    -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$b" -j "$jobs" >/dev/null
# The host opens the library by its plain name, in the build tree as well.
[ -f "$b/lib$name.so" ] && [ ! -L "$b/lib$name.so" ] || fail "$b/lib$name.so is not a plain file"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$b" --prefix "$prefix" >/dev/null

# 1. Exactly the library, its two headers and the package files: no static
#    archive, no test, tool, benchmark or example.
so_rel=$(cd "$prefix" && find . -name "lib$name.so" | sed 's|^\./||')
[ -n "$so_rel" ] || fail "lib$name.so is not installed"
libdir=$(dirname "$so_rel")
want=$(printf '%s\n' \
  "$libdir/lib$name.so" \
  include/rtplg.h include/quendrel-io.h \
  "$libdir/pkgconfig/$name.pc" \
  "$libdir/cmake/$name/${name}Config.cmake" \
  "$libdir/cmake/$name/${name}ConfigVersion.cmake" \
  "$libdir/cmake/$name/${name}Targets.cmake" | sort)
have=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' \
  | grep -v "^$libdir/cmake/$name/${name}Targets-[a-z]*\.cmake$" | sort)
if [ "$want" != "$have" ]; then
  echo "installed files differ from the expected set (< expected, > installed):"
  diff <(echo "$want") <(echo "$have") || true
  fail "unexpected install manifest"
fi
echo "installed: $(echo $have)"

# 2. The installed shared object: a plain file under the plain name, which is
#    also its SONAME, no run path into the build tree, and exactly the exports.
so=$prefix/$so_rel
[ -f "$so" ] && [ ! -L "$so" ] || fail "$so_rel is not a plain file"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "lib$name.so" ] || fail "SONAME is '$soname'"
if readelf -d "$so" | grep -E '\((RPATH|RUNPATH)\)'; then fail "the installed library has a run path"; fi
bash tests/check_abi.sh "$so" src/exports.map

# 3. A host that links the library through the CMake package.
cmake -S examples/find-package -B "$work/fp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
grep -q "^$name""_DIR:PATH=$prefix/$libdir/cmake/$name$" "$work/fp/CMakeCache.txt" \
  || fail "the CMake package was not taken from the install prefix"
cmake --build "$work/fp" >/dev/null
"$work/fp/find-package-host"
# The version file refuses a newer major version.
if cmake -S examples/find-package -B "$work/fp2" -DCMAKE_PREFIX_PATH="$prefix" \
     -DDSM_CLIENT_MIN_VERSION=2.0 >"$work/fp2.log" 2>&1; then
  fail "find_package accepted a request for version 2.0"
fi
grep -q "$version" "$work/fp2.log" || fail "the refusal of version 2.0 does not name $version"

# 4. A host that links the library through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion $name)" = "$version" ] || fail "pkg-config version is not $version"
make -s -C examples/pkg-config OUT="$work"
"$work/pkg-config-host"
unset PKG_CONFIG_PATH

# 5. The dlopen host: only the installed headers at build time, the library
#    found by its plain name at run time.
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" examples/c-host/main.c \
  -o "$work/c-host" -ldl
LD_LIBRARY_PATH="$prefix/$libdir" "$work/c-host" >"$work/c-host.log" \
  || { cat "$work/c-host.log"; fail "c-host failed"; }
cat "$work/c-host.log"

# 6. A staged install (DESTDIR) names the final prefix in the pkg-config file.
DESTDIR="$work/stage" cmake --install "$b" --prefix /opt/dsm-client >/dev/null
grep -qx "prefix=/opt/dsm-client" "$work/stage/opt/dsm-client/$libdir/pkgconfig/$name.pc" \
  || fail "the staged pkg-config file does not name the final prefix"
echo "40-package: install, package files and example hosts are fine"
