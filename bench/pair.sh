#!/usr/bin/env bash
# Compares two builds of dsmpl_bench on the large listing, paired:
#
#   bash bench/pair.sh OLD_BENCH NEW_BENCH [ROUNDS]
#
# - instructions: callgrind's count of one listing (after a warm one) for
#   each binary; they do not depend on machine load;
# - documents: the last document of each, compared byte for byte;
# - time: ROUNDS rounds (default 4) of the two binaries one after the other,
#   the first of a round alternating, each running only the large listing
#   and its floor (5 interleaved repetitions); per run the listing's median
#   and its ratio to the floor, with the 1-minute load average.
set -euo pipefail
old=$1 new=$2 rounds=${3:-4}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ir() { # binary -> instructions of one marked listing
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
    '--toggle-collect=dsmpl_bench_marked_listings*' "$1" --profile list 1 >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg"
}
if command -v valgrind >/dev/null; then
  a=$(ir "$old") b=$(ir "$new")
  awk -v a="$a" -v b="$b" 'BEGIN {printf "instructions: %.1f M -> %.1f M (%+.2f%%)\n", a/1e6, b/1e6, (b-a)*100/a}'
fi
DSMPL_BENCH_DUMP="$tmp/old.json" "$old" --profile list 1 >/dev/null
DSMPL_BENCH_DUMP="$tmp/new.json" "$new" --profile list 1 >/dev/null
if cmp -s "$tmp/old.json" "$tmp/new.json"; then echo "documents: byte-identical"
else echo "documents: DIFFER"; fi

run() { # label binary
  local out ld
  ld=$(cut -d' ' -f1 /proc/loadavg)
  out=$("$2" --no-python --no-callgrind --table-only --benchmark_repetitions=5 \
    '--benchmark_filter=^list_large/(library|floor)/' 2>/dev/null)
  echo "$out" | awk -v l="$1" -v ld="$ld" -F' [|] ' \
    '/^large listing \/ its floor/ {split($2, m, " "); printf "%s: listing %s / %s ms (median / min), / floor %.2fx / %.2fx, load %s\n", l, m[1], m[4], $4, $5, ld}'
}
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then run old "$old"; run new "$new"; else run new "$new"; run old "$old"; fi
done | tee "$tmp/runs"
# The medians over the runs of each binary: listing time and listing / floor.
for l in old new; do
  grep "^$l:" "$tmp/runs" | awk -v l="$l" '
    {t[NR] = $3 + 0; r[NR] = $12 + 0}
    function med(a, n,   i, j, x) {
      for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {printf "%s: median over %d runs: listing %.2f ms, / floor %.2fx\n", l, NR, med(t, NR), med(r, NR)}'
done
