#!/usr/bin/env bash
# Runs curl-host against tools/dsm-sim on a free loopback port, over HTTPS:
# checked against the simulator's certificate, then against its key's pin,
# then the failures a host must word (a wrong password, a wrong pin, a
# certificate nobody vouched for), and a listing cancelled from another
# thread while it waits for a slow simulator (over plain HTTP).
#
#   bash examples/curl-host/try-with-sim.sh PATH/TO/dsm-sim PATH/TO/curl-host
set -euo pipefail
sim=$1 host=$2
fail() { echo "try-with-sim: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/curl-host.XXXXXX")
sim_pid= slow_pid=
cleanup() {
  for p in $sim_pid $slow_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A media folder: one share with a film whose first bytes are known.
mkdir -p "$work/nas/video/Films" "$work/nas/music"
printf '\x1a\x45\xdf\xa3matroska-sample-bytes' >"$work/nas/video/Films/Clip, The (2024).mkv"
truncate -s 65536 "$work/nas/video/Films/Clip, The (2024).mkv"
# The account goes through a file only this user reads, never a command line.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
(umask 077 && echo "demo:$password" >"$work/users")

"$sim" --root "$work/nas" --users-file "$work/users" --port 0 --https --tls-dir "$work/tls" \
  --die-with-parent --lifetime 120 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do [ "$(wc -l <"$work/sim.out")" -ge 3 ] && break; sleep 0.05; done
[ "$(wc -l <"$work/sim.out")" -ge 3 ] || { cat "$work/sim.err"; fail "dsm-sim did not start"; }
url=$(sed -n 's/^listening on //p' "$work/sim.out")
cert=$(sed -n 's/^certificate //p' "$work/sim.out")
pin=$(sed -n 's/^pin //p' "$work/sim.out")
case "$url" in https://127.0.0.1:*) ;; *) fail "dsm-sim is not on loopback: $url" ;; esac

# Loopback only: no proxy in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY='*' no_proxy='*'

run() {  # run WANTED-EXIT PASSWORD ARGS...: the host's output is in $work/out
  local want=$1 pw=$2 rc=0
  shift 2
  echo "\$ curl-host $(printf '%q ' "$@")"
  NAS_PASSWORD=$pw "$host" "$@" >"$work/out" 2>&1 || rc=$?
  sed 's/^/  /' "$work/out"
  [ "$rc" = "$want" ] || fail "curl-host exited $rc, not $want"
  if grep -qF -- "$password" "$work/out"; then fail "the password shows in the output"; fi
}
has() { grep -qE -- "$1" "$work/out" || fail "no line matches: $1"; }

run 0 "$password" --cacert "$cert" "$url" demo /video/Films "/video/Films/Clip, The (2024).mkv"
has '^check: https://127\.0\.0\.1:[0-9]+$'
has '^  Clip, The \(2024\)\.mkv$'
has '^stream: https://127\.0\.0\.1:[0-9]+/webapi/entry\.cgi\?.*mode=open.*_sid=\*\*\*'
has '^player: opened, HTTP 206, 16 byte\(s\)$'
has '^cancelled listing: RTPLG_E_NETWORK \(-4\): GET .*: cancelled$'

run 0 "$password" --pin "$pin" "$url" demo
has '^  music$'
has '^  video$'

# A wrong password: the library's text for the login's DSM code.
run 1 "wrong-$password" --cacert "$cert" "$url" demo
has '^check: RTPLG_E_AUTH \(-1\): SYNO error 400 \(No such account or incorrect password\)$'

run 1 "$password" --pin "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$url" demo
has '^check: RTPLG_E_NETWORK \(-4\): GET .*(pinned|public key)'

run 1 "$password" "$url" demo
has '^check: RTPLG_E_NETWORK \(-4\): GET .*certificate'

# Cancelled from another thread while the first request of a listing waits
# for a slow answer: the exchange in flight is aborted (without that, the
# listing would fail at its next request, the login).
"$sim" --root "$work/nas" --users-file "$work/users" --port 0 --latency-ms 5000 \
  --die-with-parent --lifetime 120 >"$work/slow.out" 2>"$work/slow.err" &
slow_pid=$!
for _ in $(seq 200); do [ -s "$work/slow.out" ] && break; sleep 0.05; done
slow_url=$(sed -n 's/^listening on //p' "$work/slow.out")
[ -n "$slow_url" ] || { cat "$work/slow.err"; fail "the slow dsm-sim did not start"; }
run 0 "$password" --cancel-after 200 "$slow_url" demo /video
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
has '^listing: RTPLG_E_NETWORK \(-4\): GET http://127\.0\.0\.1:[0-9]+/webapi/query\.cgi\?.*: cancelled$'
echo "try-with-sim: curl-host works against dsm-sim at $url"
