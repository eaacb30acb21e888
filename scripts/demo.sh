#!/usr/bin/env bash
# The demo: installs what is missing, builds the library and its tools
# (Release, build/demo), serves a generated media library through the DSM
# simulator over HTTPS on loopback and walks the path a NAS owner takes:
# trust the NAS's certificate, log in once, list, stream, play (through
# ffprobe when it is installed), then every other command of the
# command-line host. Everything it makes lives in a temporary folder that is removed
# at the end, and the simulator is stopped whatever happens.
#
#   bash scripts/demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/demo
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 8 ] && jobs=8

bash "$root/scripts/install-deps.sh"

echo "==> building (Release, $build)"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDSMPL_BUILD_TESTS=OFF \
         -DDSMPL_BUILD_BENCH=OFF -DDSMPL_BUILD_EXAMPLES=OFF -DDSMPL_BUILD_FUZZ=OFF &&
       cmake --build "$build" -j "$jobs" --target dsmpl dsm-sim dsmpl-cli; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log"
  echo "demo: the build failed (full log: $build/demo-build.log)" >&2
  exit 1
fi
sim_bin=$build/bin/dsm-sim
cli_bin=$build/bin/dsmpl
lib=$build/libquendrel-marlovane-synology-dsm-client.so

work=$(mktemp -d "${TMPDIR:-/tmp}/dsmpl-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------
# A small media library. Large files are sparse: only their first bytes
# (a container signature and some data) take space on disk.
lib_root=$work/nas
media() {  # media PATH SIZE [HEADER-HEX]
  local path=$lib_root/$1
  mkdir -p "$(dirname "$path")"
  if [ -n "${3:-}" ]; then printf '%b' "$3" >"$path"; else : >"$path"; fi
  head -c 4096 /dev/urandom >>"$path"
  truncate -s "$2" "$path"
}
mkv='\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x88matroska'
mp4='\x00\x00\x00\x20ftypisom\x00\x00\x02\x00isomiso2avc1mp41'
flac='fLaC\x00\x00\x00\x22'
jpg='\xff\xd8\xff\xe0\x00\x10JFIF\x00'

echo "==> generating a sample library in $lib_root"
media "video/Movies/Big Buck Bunny (2008)/Big Buck Bunny (2008) 1080p.mkv" 734003200 "$mkv"
media "video/Movies/Big Buck Bunny (2008)/Big Buck Bunny (2008).en.srt" 48213
media "video/Movies/Sintel (2010)/Sintel (2010) 2160p.mkv" 3951369216 "$mkv"
media "video/Movies/Tears of Steel (2012).mp4" 1289748480 "$mp4"
media "video/Movies/Amélie & Nino – Le Fabuleux (2001) [Director's Cut].mkv" 2147483648 "$mkv"
for e in 01 02 03 04 05 06 07 08 09 10; do
  media "video/TV Shows/Elephants Dream/Season 01/Elephants Dream - S01E$e.mkv" $((350000000 + 1000000 * 10#$e)) "$mkv"
done
for t in "01 - Opening" "02 - The Long Road" "03 - Interlude" "04 - Night Drive" "05 - Finale"; do
  media "music/Nordic Lights - Aurora (2019)/$t.flac" $((28000000 + RANDOM * 300)) "$flac"
done
media "music/Nordic Lights - Aurora (2019)/cover.jpg" 482133 "$jpg"
# One large folder: several pages of 500 entries for the library to read.
python3 - "$lib_root/photo/Camera Roll" <<'EOF'
import os, sys
d = sys.argv[1]
os.makedirs(d)
for i in range(1, 2401):
    with open(os.path.join(d, "IMG_%04d.jpg" % i), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00")
        f.truncate(2000000 + i * 997)
EOF
mkdir -p "$lib_root/downloads"
# One real clip for the players (its index at the end, as many MP4 files have).
if command -v ffmpeg >/dev/null 2>&1; then
  mkdir -p "$lib_root/video/Clips"
  ffmpeg -v error -f lavfi -i testsrc=duration=10:size=320x240:rate=25 -c:v mpeg4 \
    "$lib_root/video/Clips/Test Pattern (2024).mp4"
fi

# ---------------------------------------------------------------------------
# The simulator, with a password made up for this run. The account lives in a
# config file only this user can read, not on a command line.
password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
umask 077
cat >"$work/sim.conf" <<EOF
user = demo:$password
ds-default-dest = downloads
EOF
umask 022
"$sim_bin" --config "$work/sim.conf" --root "$lib_root" --port 0 --lifetime 600 \
  --https --tls-dir "$work/tls" --port-file "$work/port" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the simulator did not start:"; cat "$work/sim.err"; exit 1; }
for _ in $(seq 100); do [ "$(wc -l <"$work/sim.out")" -ge 3 ] && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/sim.out")
pin=$(sed -n 's/^pin //p' "$work/sim.out")
echo "==> $(head -n 1 "$work/sim.out") (pid $sim_pid), with a self-signed certificate as a NAS has;"
echo "    its pin, as DSM shows it (Control Panel > Security > Certificate): $pin"

# A configuration folder of the demo's own, for the profile that login writes.
export XDG_CONFIG_HOME=$work/config
export DSMPL_PASSWORD=$password DSMPL_LIB=$lib
export NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# Shows a command line with its arguments quoted where a shell needs it.
show() {
  local out="\$" a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then out+=" $a"; else out+=" '${a//\'/\'\\\'\'}'"; fi
  done
  echo
  echo "$out"
}
run() {
  show dsmpl "$@"
  "$cli_bin" --table "$@"
}

run version
echo
echo "==> first contact: the certificate is not trusted yet"
set +e
run --url "$url" --user demo ls
echo "(exit status $?)"
set -e
echo
echo "==> trust it (its pin compared with the one DSM shows), keep it for players, log in once"
run trust "$url" --pin-sha256 "$pin" --save-cert "$work/nas.pem"
run --url "$url" --user demo --pin-sha256 "$pin" login
conn=()
run status
run validate
run ls
run "${conn[@]}" ls /video/Movies
run "${conn[@]}" ls "/video/Movies/Big Buck Bunny (2008)"
run "${conn[@]}" ls "/video/TV Shows/Elephants Dream/Season 01"
run "${conn[@]}" ls "/music/Nordic Lights - Aurora (2019)"
show dsmpl "${conn[@]}" ls "/photo/Camera Roll"
echo "(the large folder: the first and the last lines)"
"$cli_bin" --table "${conn[@]}" ls "/photo/Camera Roll" >"$work/large.txt"
head -n 4 "$work/large.txt"; echo "  ..."; tail -n 3 "$work/large.txt"

run "${conn[@]}" stream "/video/Movies/Sintel (2010)/Sintel (2010) 2160p.mkv" --head 64
run "${conn[@]}" stream "/video/Movies/Tears of Steel (2012).mp4" --range 0-31
stream_url=$("$cli_bin" --json "${conn[@]}" stream "/video/Movies/Tears of Steel (2012).mp4" \
  | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
run redact "$stream_url"
echo
echo "==> a season: one session for every episode, as a playlist"
run stream "/video/TV Shows/Elephants Dream/Season 01" --m3u "$work/season.m3u"
head -n 3 "$work/season.m3u" | sed 's/_sid=[^&]*/_sid=***/'
echo "  ..."
run ls -R /music --include '*.flac'
echo
echo "==> play: the player checks the NAS's certificate; the run logs out when it ends"
if command -v ffprobe >/dev/null 2>&1; then
  # A stand-in for ffplay: takes ffplay's options and prints what it reads.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexec ffprobe -v error -show_entries format=format_name,duration,size -of default=noprint_wrappers=1 "$@"\n' \
    >"$work/bin/ffplay"
  chmod +x "$work/bin/ffplay"
  clip="/video/Clips/Test Pattern (2024).mp4"
  run play "$clip" --player "$work/bin/ffplay"
  echo
  echo "\$ ffprobe -tls_verify 1 -ca_file nas.pem -ss 5 ... \"\$(dsmpl --tsv stream '$clip')\""
  ffprobe -v error -tls_verify 1 -ca_file "$work/nas.pem" -read_intervals 5%+0.2 -select_streams v \
    -show_entries frame=pts_time -of csv=p=0 "$("$cli_bin" --tsv stream "$clip")" | sed -n 1,3p
else
  echo "(ffprobe is not installed: scripts/install-deps.sh installs ffmpeg)"
fi

set +e
run "${conn[@]}" download "https://media.example.org/open-movies/Cosmos Laundromat (2015).mkv"
echo "(exit status $?: writes are refused until the host allows them)"
set -e
run "${conn[@]}" download "https://media.example.org/open-movies/Cosmos Laundromat (2015).mkv" --allow-writes
run "${conn[@]}" download "magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056&dn=Agent+327" \
  --dest /video/Movies --allow-writes
show curl --cacert nas.pem "$url/sim/tasks"
echo "(what DownloadStation on the simulator now holds)"
python3 - "$url/sim/tasks" "$work/nas.pem" <<'EOF'
import json, ssl, sys, urllib.request
ctx = ssl.create_default_context(cafile=sys.argv[2])
for t in json.load(urllib.request.urlopen(sys.argv[1], timeout=10, context=ctx))["tasks"]:
    d = t["additional"]["detail"]
    print("  %-8s %-9s -> %-13s %s" % (t["id"], t["status"], d["destination"], d["uri"]))
EOF

# A FileStation answer saved earlier by some other client, read offline.
cat >"$work/answer.json" <<'EOF'
{"data":{"files":[{"isdir":true,"name":"Extras","path":"/video/Movies/Extras"},{"isdir":false,"name":"Trailer.mp4","path":"/video/Movies/Trailer.mp4","additional":{"size":73400320,"time":{"mtime":1700000000}}}],"offset":0,"total":2},"success":true}
EOF
run parse-items "$work/answer.json" --parent /video/Movies

set +e
show DSMPL_PASSWORD=wrong dsmpl "${conn[@]}" ls
DSMPL_PASSWORD=wrong "$cli_bin" --table "${conn[@]}" ls
echo "(exit status $?)"
set -e

run logout

echo
echo "==> done; stopping the simulator"
