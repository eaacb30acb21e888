#!/usr/bin/env bash
# Packaging: `cmake --install` into a temporary prefix, check exactly what
# was installed and the installed shared object's ABI, then build and run the
# example hosts against that prefix alone: through the CMake package, through
# pkg-config, and by dlopen of the plain library name. Then the tool's
# component (dsmpl, its man page and completions; dsmpl run from the prefix
# with nothing on the loader's path), the libcurl host run against the
# installed simulator on loopback, and the Debian package: built with CPack,
# installed on this system, `dsmpl --version` run from it, and removed again.
set -euo pipefail
. "$(dirname "$0")/../stage-env.sh"
jobs=$DSMPL_JOBS
name=quendrel-marlovane-synology-dsm-client
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() { echo "40-package: $*" >&2; exit 1; }

# Stage 10's build when it is there, else a build of the library and tools.
b=build/gcc
if [ ! -f "$b/CMakeCache.txt" ]; then
  b=build/package
  cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDSMPL_WERROR=ON \
    -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_TOOLS=ON -DDSMPL_BUILD_BENCH=OFF \
    -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$b" -j "$jobs" >/dev/null
# The host opens the library by its plain name, in the build tree as well.
[ -f "$b/lib$name.so" ] && [ ! -L "$b/lib$name.so" ] || fail "$b/lib$name.so is not a plain file"

work=$(mktemp -d)
deb_installed=
cleanup() {
  # The machine stays as it was: the package goes again whatever happened.
  if [ -n "$deb_installed" ]; then dpkg -P "$name" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
for c in runtime development; do
  cmake --install "$b" --prefix "$prefix" --component "$c" >/dev/null
done

# 1. Exactly the library, its two headers, the API reference and the package
#    files: no static archive, no test, tool, benchmark or example.
so_rel=$(cd "$prefix" && find . -name "lib$name.so" | sed 's|^\./||')
[ -n "$so_rel" ] || fail "lib$name.so is not installed"
libdir=$(dirname "$so_rel")
want=$(printf '%s\n' \
  "$libdir/lib$name.so" \
  include/rtplg.h include/quendrel-io.h \
  "$libdir/pkgconfig/$name.pc" \
  "share/doc/$name/API.md" \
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

# 4b. The README's pkg-config lines run as shown, against this prefix.
python3 - README.md "$prefix" >"$work/readme-pc.sh" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
block = re.search(r"### pkg-config\n\n```sh\n(.*?)```", text, re.S).group(1)
print(block.replace("/opt/dsm-client", sys.argv[2]))
PY
cp examples/pkg-config/main.c "$work/host.c"
(cd "$work" && bash -e readme-pc.sh >readme-pc.log 2>&1) || { cat "$work/readme-pc.log"; fail "the README's pkg-config lines fail"; }
unset PKG_CONFIG_PATH

# 5b. The C samples of the installed API reference compile as strict C99
#     against the installed headers alone (each block that starts with an
#     #include is a whole translation unit).
python3 - "$prefix/share/doc/$name/API.md" "$work/samples" <<'PY'
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
os.makedirs(sys.argv[2])
blocks = [b for b in re.findall(r"```c\n(.*?)```", text, re.S) if b.startswith("#include")]
assert len(blocks) >= 2, "API.md has no C samples"
for i, b in enumerate(blocks):
    open(os.path.join(sys.argv[2], "sample%d.c" % i), "w").write(b)
PY
for c in "$work"/samples/*.c; do
  cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" -c "$c" -o "${c%.c}.o" \
    || fail "the API.md sample $(basename "$c") does not compile as C99"
done
echo "API.md samples: $(ls "$work"/samples/*.c | wc -l) compile as C99"

# 6. A staged install (DESTDIR) names the final prefix in the pkg-config file.
DESTDIR="$work/stage" cmake --install "$b" --prefix /opt/dsm-client >/dev/null
grep -qx "prefix=/opt/dsm-client" "$work/stage/opt/dsm-client/$libdir/pkgconfig/$name.pc" \
  || fail "the staged pkg-config file does not name the final prefix"
# 7. The tool's component: dsmpl with a run path to its own prefix's library
#    folder only (none into the build tree), its man page and completions;
#    the simulator only in its own component.
cli=$work/cli
cmake --install "$b" --prefix "$cli" --component cli >/dev/null
for f in bin/dsmpl share/man/man1/dsmpl.1 share/bash-completion/completions/dsmpl \
         share/zsh/site-functions/_dsmpl; do
  [ -f "$cli/$f" ] || fail "the cli component lacks $f"
done
[ ! -e "$cli/bin/dsm-sim" ] || fail "dsm-sim is installed with the cli component"
runpath=$(readelf -d "$cli/bin/dsmpl" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p')
[ "$runpath" = "RUNPATH \$ORIGIN/../$libdir" ] || fail "the installed dsmpl's run path is '$runpath', not RUNPATH \$ORIGIN/../$libdir"
# Without its library (the cli component alone), the tool still names its
# own version, fails, and says where the library can be named.
if ! ldconfig -p 2>/dev/null | grep -q "lib$name.so "; then
  if env -u DSMPL_LIB -u LD_LIBRARY_PATH "$cli/bin/dsmpl" --version >"$work/nolib.out" 2>"$work/nolib.err"; then
    fail "dsmpl --version without its library succeeded"
  fi
  grep -qx "dsmpl    $version" "$work/nolib.out" || fail "dsmpl --version without its library does not name its version"
  for w in --lib DSMPL_LIB ldconfig; do
    grep -q -- "$w" "$work/nolib.err" || fail "the load failure does not name $w: $(cat "$work/nolib.err")"
  done
fi
# With the library in the same prefix (what `cmake --install --prefix P`
# gives), P/bin/dsmpl loads P's library with nothing on the loader's path,
# also after the prefix was moved.
cmake --install "$b" --prefix "$cli" --component runtime >/dev/null
mv "$cli" "$work/cli-moved"
cli=$work/cli-moved
for a in version --version; do
  out=$(cd / && env -u DSMPL_LIB -u LD_LIBRARY_PATH "$cli/bin/dsmpl" "$a") \
    || fail "the installed dsmpl $a failed"
  grep -q "^library  $version (lib$name.so)$" <<<"$out" \
    || fail "the installed dsmpl $a does not load its prefix's library: $out"
done
echo "installed dsmpl: $runpath, loads $cli/$libdir/lib$name.so"
head -1 "$cli/share/man/man1/dsmpl.1" | grep -q '^\.TH DSMPL 1 ' || fail "the man page has no .TH line"
if command -v man >/dev/null; then
  man -l "$cli/share/man/man1/dsmpl.1" 2>/dev/null | grep -q -- "--pin-sha256" || fail "the man page does not render"
fi
words=$(PATH="$cli/bin:$PATH" LD_LIBRARY_PATH="$prefix/$libdir" bash -c "
  source '$cli/share/bash-completion/completions/dsmpl'
  COMP_WORDS=(dsmpl l); COMP_CWORD=1; _dsmpl; echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(dsmpl --ot); COMP_CWORD=1; _dsmpl; echo \"\${COMPREPLY[*]}\"")
[ "$words" = "$(printf 'login logout ls\n--otp')" ] || fail "the bash completion offers '$words'"
cmake --install "$b" --prefix "$work/sim" --component sim >/dev/null
[ -x "$work/sim/bin/dsm-sim" ] || fail "the sim component lacks dsm-sim"

# 7b. The libcurl host, built against the install prefix alone through the
#     CMake package, run against the installed simulator on a loopback port.
cmake -S examples/curl-host -B "$work/ch" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror >/dev/null
grep -q "^$name""_DIR:PATH=$prefix/$libdir/cmake/$name$" "$work/ch/CMakeCache.txt" \
  || fail "curl-host did not take the CMake package from the install prefix"
cmake --build "$work/ch" >/dev/null
bash examples/curl-host/try-with-sim.sh "$work/sim/bin/dsm-sim" "$work/ch/curl-host" >"$work/ch.log" 2>&1 \
  || { cat "$work/ch.log"; fail "curl-host failed against dsm-sim"; }
tail -n 1 "$work/ch.log"
python3 tools/dsmpl-cli/manual.py check tools/dsmpl-cli/manual.md README.md

# 8. The Debian package: its dependencies, then installed on this system,
#    run, and removed.
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps (package dpkg-dev) is needed for the package's dependencies"
(cd "$b" && rm -f ./*.deb && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$b"/"$name"_"$version"_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), Depends: $depends"
for d in libc6 libcurl4 libssl3 libyyjson0 libstdc++6; do
  grep -q "$d" <<<"$depends" || fail "the package does not depend on $d"
done
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q " installed$"; then fail "$name is installed already: remove it first"; fi
if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null; then
  deb_installed=1
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  out=$(env -u DSMPL_LIB -u LD_LIBRARY_PATH /usr/bin/dsmpl --version) || fail "the packaged dsmpl failed"
  echo "$out"
  grep -q "^library  $version (" <<<"$out" || fail "the packaged dsmpl did not load the packaged library"
  [ -f /usr/share/man/man1/dsmpl.1 ] || fail "the package has no man page"
  dpkg -P "$name" >/dev/null
  deb_installed=
  [ ! -e /usr/bin/dsmpl ] || fail "dsmpl is left after dpkg -P"
else
  echo "40-package: not root: the Debian package is built and checked, not installed"
fi
echo "40-package: install, package files, example hosts, tool and Debian package are fine"
