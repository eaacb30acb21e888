#!/usr/bin/env bash
# End to end: a real 100,000-file folder served by dsm-sim on 127.0.0.1 over
# keep-alive, listed three ways, interleaved round-robin in one run:
#   dsmpl    `dsmpl --json ls FOLDER`: discovery, login, 200 pages, logout,
#            the items document written to a file
#   curl     one curl process fetching the same 200 page URLs (the library's
#            exact query) into one file; the login before it and the logout
#            after it are not timed
#   python   bench/e2e_client.py: urllib and json, discovery, login, 200
#            pages parsed as they come, the same items document written, logout
# Prints min / median / max of each, the ratios dsmpl / curl, python / dsmpl
# and dsmpl's peak RSS / the document's size, with the load average before
# and after, and whether dsmpl's and Python's documents are byte-identical.
#
#   bash bench/e2e_bench.sh [--build-dir DIR] [--repeat N] [--quick] [--count N]
#
# Builds dsmpl and dsm-sim in Release (default build/bench, the benchmarks'
# build directory). The folder is made once and kept in build/e2e-folder,
# under a name keyed by the entry count and the generator's hash. Exit
# status 1 when the set-up fails or the two documents differ; the figures
# are printed, never checked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b="$root/build/bench"
reps=5
count=100000
py=${PYTHON:-python3}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) b=$2; shift ;;
    --repeat) reps=$2; shift ;;
    --quick) reps=3 ;;
    --count) count=$2; shift ;;
    *) echo "e2e_bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$reps" -ge 1 ] 2>/dev/null || { echo "e2e_bench: --repeat needs a number >= 1" >&2; exit 2; }
page=500
pages=$(( (count + page - 1) / page ))
for tool in curl /usr/bin/time "$py"; do
  command -v "$tool" >/dev/null || { echo "e2e_bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake -S "$root" -B "$b" -DCMAKE_BUILD_TYPE=Release -DDSMPL_BUILD_BENCH=ON \
  -DDSMPL_BUILD_TESTS=OFF -DDSMPL_BUILD_FUZZ=OFF -DDSMPL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$b" -j "${DSMPL_JOBS:-8}" --target dsmpl-cli dsm-sim >/dev/null
dsmpl="$b/bin/dsmpl" sim="$b/bin/dsm-sim"

# The folder, made once: DIR/media/big holds the files, the share is "media".
key="n$count-$(sha1sum "$root/bench/e2e_folder.py" | cut -c1-12)"
cache="$root/build/e2e-folder"
tree="$cache/$key"
folder=/media/big
if [ ! -d "$tree/media/big" ]; then
  mkdir -p "$cache"
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
  echo "e2e: making the $count-file folder in $tree (once)" >&2
  mkdir -p "$tree/media"
  "$py" "$root/bench/e2e_folder.py" --dir "$tree/media/big" --count "$count"
fi

# The run's files (account, URLs, the three outputs) in memory when /dev/shm
# is there, so that writing the outputs again and again causes no disk traffic.
scratch=${TMPDIR:-/tmp}
[ -n "${TMPDIR:-}" ] || { [ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm; }
tmp=$(mktemp -d "$scratch/dsmpl-e2e.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# An account whose password is made up for the run; it travels in files only.
pw=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
(umask 077; printf 'bench:%s\n' "$pw" >"$tmp/users"; printf '%s\n' "$pw" >"$tmp/pw"; mkdir "$tmp/config")
"$sim" --root "$tree" --users-file "$tmp/users" --port-file "$tmp/port" --die-with-parent \
  >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || { echo "e2e_bench: dsm-sim did not start:" >&2; cat "$tmp/sim.err" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$tmp/port")"
client=("$py" "$root/bench/e2e_client.py")

# timed NAME: one timed run of a case; appends its wall time (µs), peak RSS
# (kB) and CPU time (user + system, ms, as /usr/bin/time counts it).
declare -A times rss cpu
# dsmpl runs without the variables it would read from the environment; they
# are dropped in a subshell that execs /usr/bin/time, as curl's case execs it,
# rather than through env(1), whose own start (about 1 ms here) the timing
# would count as dsmpl's.
run_dsmpl() {
  (
    unset DSMPL_PASSWORD DSMPL_URL DSMPL_USER DSMPL_PROFILE DSMPL_LIB
    export XDG_CONFIG_HOME="$tmp/config"
    exec /usr/bin/time -f "%M %U %S" -o "$tmp/rss" \
      "$dsmpl" --url "$url" --user bench --password-file "$tmp/pw" "$@" --json ls "$folder" \
      >"$tmp/dsmpl.json" 2>"$tmp/dsmpl.err"
  )
}
run_curl() {
  /usr/bin/time -f "%M %U %S" -o "$tmp/rss" curl -sS --fail -K "$tmp/pages.curl" >"$tmp/curl.out" 2>"$tmp/curl.err"
}
run_python() {
  /usr/bin/time -f "%M %U %S" -o "$tmp/rss" "${client[@]}" list --url "$url" --user bench \
    --password-file "$tmp/pw" --folder "$folder" --out "$tmp/python.json" 2>"$tmp/python.err"
}
# The curl case's session and its page URLs, made before the timed fetch.
curl_login() {
  sid=$("${client[@]}" login --url "$url" --user bench --password-file "$tmp/pw")
  (umask 077; "${client[@]}" curl-config --url "$url" --sid="$sid" --folder "$folder" \
     --pages "$pages" --out "$tmp/pages.curl")
}
curl_logout() { "${client[@]}" logout --url "$url" --sid="$sid"; }
fail() { echo "e2e_bench: $1 failed:" >&2; cat "$tmp/$2" >&2; exit 1; }
timed() {
  local name=$1 t0 t1
  [ "$name" != curl ] || curl_login
  t0=$EPOCHREALTIME
  "run_$name" || fail "$name" "$name.err"
  t1=$EPOCHREALTIME
  [ "$name" != curl ] || curl_logout
  times[$name]+="$(( ${t1//[.,]/} - ${t0//[.,]/} )) "
  local kb u sy
  read -r kb u sy <"$tmp/rss"
  rss[$name]+="$kb "
  cpu[$name]+="$(awk -v u="$u" -v s="$sy" 'BEGIN { printf "%d", (u + s) * 1000 }') "
}

# Warm-up round, not timed: the simulator reads the folder, the page cache
# holds it, and the set-up is checked. dsmpl runs with --verbose once, so
# that the curl URLs can be compared with the requests the library sent.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_dsmpl --verbose || fail dsmpl dsmpl.err
curl_login
run_curl || fail curl curl.err
curl_logout
run_python || fail python python.err
sed -n 's/^dsmpl: GET \([^ ]*api=SYNO\.FileStation\.List[^ ]*\) -> .*/\1/p' "$tmp/dsmpl.err" >"$tmp/lib.urls"
sed -e 's/^url = "\(.*\)"$/\1/' -e 's/_sid=[^&]*/_sid=***/' "$tmp/pages.curl" >"$tmp/curl.urls"
if ! cmp -s "$tmp/lib.urls" "$tmp/curl.urls"; then
  echo "e2e_bench: the curl page URLs are not the ones the library sends:" >&2
  diff "$tmp/lib.urls" "$tmp/curl.urls" | head -n 6 >&2
  exit 1
fi
got=$(grep -o '"success":true' "$tmp/curl.out" | wc -l)
[ "$got" -eq "$pages" ] || { echo "e2e_bench: curl got $got successful pages of $pages" >&2; exit 1; }
curl_bytes=$(stat -c %s "$tmp/curl.out")

# The timed rounds: each round runs the three cases once, the first case of
# a round moving on by one each round.
cases=(dsmpl curl python)
for ((r = 0; r < reps; r++)); do
  for ((i = 0; i < 3; i++)); do timed "${cases[(r + i) % 3]}"; done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# dsmpl prints the document and a newline; the document is what precedes it.
doc_bytes=$(stat -c %s "$tmp/dsmpl.json")
[ "$(tail -c 1 "$tmp/dsmpl.json" | od -An -c | tr -d ' ')" != '\n' ] || doc_bytes=$((doc_bytes - 1))
head -c "$doc_bytes" "$tmp/dsmpl.json" >"$tmp/dsmpl.doc"

# stats "v1 v2 ...": min median max (the median of an even count: the mean of the middle two).
stats() {
  tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'
}
read -r dmin dmed dmax <<<"$(stats "${times[dsmpl]}")"
read -r cmin cmed cmax <<<"$(stats "${times[curl]}")"
read -r pmin pmed pmax <<<"$(stats "${times[python]}")"
read -r _ drss drss_max <<<"$(stats "${rss[dsmpl]}")"
read -r _ crss _ <<<"$(stats "${rss[curl]}")"
read -r _ prss _ <<<"$(stats "${rss[python]}")"
# dsmpl / curl round by round: the two ran within a second of each other,
# so the machine's speed, which moves between rounds, mostly cancels.
paired=$(paste -d' ' <(tr ' ' '\n' <<<"${times[dsmpl]}" | grep .) <(tr ' ' '\n' <<<"${times[curl]}" | grep .) |
  awk '{ printf "%.4f ", $1 / $2 }')
read -r rmin rmed rmax <<<"$(stats "$paired")"
read -r _ dcpu _ <<<"$(stats "${cpu[dsmpl]}")"
read -r _ ccpu _ <<<"$(stats "${cpu[curl]}")"
read -r _ pcpu _ <<<"$(stats "${cpu[python]}")"

echo
echo "end to end: $count-file folder $folder, dsm-sim on 127.0.0.1 (keep-alive), $reps rounds interleaved," \
  "$(nproc) cores"
echo "load average before: $load_before"
awk -v dmin="$dmin" -v dmed="$dmed" -v dmax="$dmax" -v cmin="$cmin" -v cmed="$cmed" -v cmax="$cmax" \
    -v pmin="$pmin" -v pmed="$pmed" -v pmax="$pmax" -v drss="$drss" -v drssmax="$drss_max" \
    -v crss="$crss" -v prss="$prss" -v dcpu="$dcpu" -v ccpu="$ccpu" -v pcpu="$pcpu" -v rmin="$rmin" -v rmed="$rmed" -v rmax="$rmax" -v doc="$doc_bytes" -v cb="$curl_bytes" -v pages="$pages" 'BEGIN {
  f = "%-50s %9.1f %9.1f %9.1f %8d %8.1f\n"
  printf "%-50s %9s %9s %9s %8s %8s\n", "case (wall time; CPU and RSS: medians)", "min ms", "median ms",
    "max ms", "CPU ms", "RSS MB"
  printf f, "dsmpl --json ls (discovery, login, pages, logout)",
    dmin / 1e3, dmed / 1e3, dmax / 1e3, dcpu, drss / 1024
  printf f, "curl, " pages " page URLs in one process", cmin / 1e3, cmed / 1e3, cmax / 1e3, ccpu, crss / 1024
  printf f, "python urllib client (e2e_client.py)", pmin / 1e3, pmed / 1e3, pmax / 1e3, pcpu, prss / 1024
  printf "\n%-34s %9s %9s %9s %5s\n", "ratio", "medians", "minima", "target", "met"
  r = dmed / cmed
  printf "%-34s %8.2fx %8.2fx %9s %5s\n", "dsmpl / curl", r, dmin / cmin, "<= 1.3x", (r <= 1.3 ? "yes" : "no")
  printf "  paired by round: median %.2fx, %.2fx to %.2fx\n", rmed, rmin, rmax
  r = pmed / dmed
  printf "%-34s %8.2fx %8.2fx %9s %5s\n", "python / dsmpl", r, pmin / dmin, ">= 5x", (r >= 5 ? "yes" : "no")
  r = drss * 1024 / doc
  printf "%-34s %8.2fx %9s %9s %5s\n", "dsmpl peak RSS / document", r, "", "<= 2.5x", (r <= 2.5 ? "yes" : "no")
  printf "  peak RSS median %.1f MB (max %.1f MB), document %.1f MB (%d bytes), curl fetched %.1f MB\n",
    drss / 1024, drssmax / 1024, doc / 1048576, doc, cb / 1048576
}'
status=0
if cmp -s "$tmp/dsmpl.doc" "$tmp/python.json"; then
  echo "documents: dsmpl's (its output without the final newline) and python's byte-identical ($doc_bytes bytes)"
else
  status=1
  echo "documents: dsmpl and python DIFFER: $(cmp "$tmp/dsmpl.doc" "$tmp/python.json" 2>&1 | head -n 1)," \
    "sizes $doc_bytes and $(stat -c %s "$tmp/python.json")"
  at=$(cmp "$tmp/dsmpl.doc" "$tmp/python.json" 2>/dev/null | awk '{ print $5 + 0 }' | tr -d ,)
  if [ -n "$at" ] && [ "$at" -gt 0 ]; then
    from=$(( at > 60 ? at - 60 : 1 ))
    echo "  dsmpl:  $(tail -c +"$from" "$tmp/dsmpl.doc" | head -c 160)"
    echo "  python: $(tail -c +"$from" "$tmp/python.json" | head -c 160)"
  fi
fi
echo "load average after: $load_after"
exit "$status"
