#!/usr/bin/env bash
# Installs everything the project needs to build, test, fuzz, benchmark and demo.
# Safe to run again: when every package is already present it returns without
# touching apt. Runs as root (or through sudo when available).
set -euo pipefail

# The one list of packages. yyjson is handled separately below.
PACKAGES=(
  g++ cmake make pkg-config binutils file
  clang-14 libclang-rt-14-dev llvm-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  python3
)
YYJSON_MIN=0.10

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: run as root (or install sudo)" >&2; exit 1; fi
fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
yyjson_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null) || return 1
  installed libyyjson-dev && dpkg --compare-versions "$v" ge "$YYJSON_MIN"
}

missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && yyjson_ok; then
  echo "install-deps: everything is installed"
  exit 0
fi

$SUDO apt-get update -qq
[ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

if ! yyjson_ok; then
  cand=$(apt-cache policy libyyjson-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -n "$cand" ] && [ "$cand" != "(none)" ] && dpkg --compare-versions "$cand" ge "$YYJSON_MIN"; then
    # The system offers a new enough yyjson: take the plain package.
    $SUDO apt-get install -y -qq --no-install-recommends libyyjson-dev
  else
    # Take it from the next Debian release, through the mirror apt already uses,
    # pinned low so that nothing else is ever upgraded from that suite.
    . /etc/os-release
    case "${VERSION_CODENAME:-}" in
      bookworm) next=trixie ;;
      trixie) next=forky ;;
      *) echo "install-deps: no yyjson >= $YYJSON_MIN for ${VERSION_CODENAME:-this system}" >&2; exit 1 ;;
    esac
    uri=""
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
    if [ -z "$uri" ]; then echo "install-deps: no Debian mirror found in the apt sources" >&2; exit 1; fi
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$next" | $SUDO tee /etc/apt/sources.list.d/dsmpl-$next.sources >/dev/null
    printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n' "$next" \
      | $SUDO tee /etc/apt/preferences.d/dsmpl-$next >/dev/null
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "libyyjson-dev/$next"
  fi
fi
yyjson_ok || { echo "install-deps: libyyjson-dev >= $YYJSON_MIN is not installed" >&2; exit 1; }
echo "install-deps: done (yyjson $(dpkg-query -W -f='${Version}' libyyjson-dev))"
