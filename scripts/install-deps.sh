#!/usr/bin/env bash
# Installs everything the project needs to build, test (on the host and, cross-built,
# on 32-bit and 64-bit ARM under qemu), fuzz, benchmark and demo.
# Safe to run again: when every package is already present it returns without
# touching apt. Runs as root (or through sudo when available).
set -euo pipefail

# The one list of packages. yyjson is handled separately below. ffmpeg
# (ffprobe, ffplay) plays the stream URLs in the end-to-end tests and the
# demo; installed alone it took 23 s on a bookworm machine (91 packages).
PACKAGES=(
  g++ cmake make pkg-config binutils file
  clang-14 libclang-rt-14-dev llvm-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  python3 dpkg-dev man-db
  curl time ffmpeg
  crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user-static
)
YYJSON_MIN=0.10

# The cross stage's target architectures, and what each needs as its own
# (multiarch) package: GoogleTest to link the tests, the C library and the C++
# runtime that the emulated programs load. All from the machine's own suite;
# yyjson for each comes by package as below.
FOREIGN_ARCHS=(armhf arm64)
FOREIGN_PACKAGES=(libgtest-dev libc6 libstdc++6)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: run as root (or install sudo)" >&2; exit 1; fi
fi
export DEBIAN_FRONTEND=noninteractive
. /etc/os-release

native=$(dpkg --print-architecture)
# installed NAME[:ARCH]: installed for that architecture (without one: for the
# machine's own, or for all).
installed() {
  local a=${1#*:} p=${1%%:*}
  [ "$a" != "$1" ] || a="($native|all)"
  dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null | grep -qE "^$a install ok installed$"
}
# yyjson_ok [:arch]: libyyjson-dev of that architecture (default: the machine's
# own) is installed and new enough.
yyjson_ok() {
  local v
  installed "libyyjson-dev${1:-:$native}" || return 1
  v=$(dpkg-query -W -f='${Version}' "libyyjson-dev${1:-:$native}" 2>/dev/null) || return 1
  dpkg --compare-versions "$v" ge "$YYJSON_MIN"
}
arch_added() { dpkg --print-foreign-architectures | grep -qx "$1"; }

missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
new_archs=() yy_archs=()
for a in "${FOREIGN_ARCHS[@]}"; do
  arch_added "$a" || new_archs+=("$a")
  for p in "${FOREIGN_PACKAGES[@]}"; do installed "$p:$a" || missing+=("$p:$a"); done
  yyjson_ok ":$a" || yy_archs+=("$a")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#new_archs[@]} -eq 0 ] && [ ${#yy_archs[@]} -eq 0 ] && yyjson_ok ""; then
  echo "install-deps: everything is installed"
  exit 0
fi

for a in "${new_archs[@]}"; do $SUDO dpkg --add-architecture "$a"; done
$SUDO apt-get update -qq
# libc6:<arch> takes the version of the machine's own libc6 (they must be
# equal): apt upgrades the own one within its suite when the mirror is ahead.
[ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The next Debian release, through the mirror apt already uses, pinned low so
# that nothing is ever upgraded from that suite; yyjson is taken from it by
# package only. Prints the suite's name.
next_suite() {
  local next
  case "${VERSION_CODENAME:-}" in
    bookworm) next=trixie ;;
    trixie) next=forky ;;
    *) echo "install-deps: no yyjson >= $YYJSON_MIN for ${VERSION_CODENAME:-this system}" >&2; return 1 ;;
  esac
  if [ ! -f /etc/apt/sources.list.d/dsmpl-$next.sources ] || [ ! -f /etc/apt/preferences.d/dsmpl-$next ]; then
    local uri="" f
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      uri=$(awk -v code="$VERSION_CODENAME" '
        /^[[:space:]]*$/ { if (u != "" && s) { print u; exit } u=""; s=0; next }
        /^URIs:/ { u=$2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == code) s=1 }
        END { if (u != "" && s) print u }' "$f" | head -n 1)
      [ -n "$uri" ] && break
    done
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
      uri=$(awk -v code="$VERSION_CODENAME" '$1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i+1) == code) { print $i; exit } }' /etc/apt/sources.list)
    fi
    if [ -z "$uri" ]; then echo "install-deps: no Debian mirror found in the apt sources" >&2; return 1; fi
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$next" | $SUDO tee /etc/apt/sources.list.d/dsmpl-$next.sources >/dev/null
    printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n' "$next" \
      | $SUDO tee /etc/apt/preferences.d/dsmpl-$next >/dev/null
    $SUDO apt-get update -qq >&2
  fi
  echo "$next"
}

# own_version PACKAGE: the newest version of PACKAGE that the machine's own
# suite (or its -updates / -security) offers; empty when there is none.
own_version() {
  apt-cache policy "$1" 2>/dev/null | awk -v c="$VERSION_CODENAME" '
    $1 == "***" { v = $2; next }
    NF == 2 && $2 ~ /^[0-9]+$/ && $1 !~ /^[0-9]+$/ && $1 !~ /:$/ { v = $1; next }
    $2 ~ /^[a-z]+:/ && $3 ~ ("^" c "(-[a-z]+)?/") { print v; exit }'
}

# yyjson_install [:arch]: the machine's own suite's package when it is new
# enough, else libyyjson-dev and libyyjson0 from the next suite, by package.
# (A whole-suite request such as `-t trixie` would also take that suite's C
# library for the architecture, after which emulated programs fail.) The
# packages those two need are already installed from the own suite.
yyjson_install() {
  local own next
  own=$(own_version "libyyjson-dev$1")
  if [ -n "$own" ] && dpkg --compare-versions "$own" ge "$YYJSON_MIN"; then
    $SUDO apt-get install -y -qq --no-install-recommends "libyyjson-dev$1=$own"
  else
    next=$(next_suite)
    $SUDO apt-get install -y -qq --no-install-recommends "libyyjson-dev$1/$next" "libyyjson0$1/$next"
  fi
}

yyjson_ok "" || yyjson_install ""
for a in "${FOREIGN_ARCHS[@]}"; do yyjson_ok ":$a" || yyjson_install ":$a"; done

for a in "" "${FOREIGN_ARCHS[@]/#/:}"; do
  yyjson_ok "$a" || { echo "install-deps: libyyjson-dev$a >= $YYJSON_MIN is not installed" >&2; exit 1; }
done
echo "install-deps: done (yyjson $(dpkg-query -W -f='${Version}' "libyyjson-dev:$native") for $native ${FOREIGN_ARCHS[*]})"
