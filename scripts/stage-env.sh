# Sourced by scripts/test.sh and by every stage in scripts/stages/, so that a
# stage also runs alone (`bash scripts/stages/20-sanitize.sh`). Sets, unless
# the caller already did:
#   DSMPL_ROOT  the repository root (the folder above scripts/)
#   DSMPL_JOBS  parallel build and test jobs: the number of CPUs, at most 8
# and changes to DSMPL_ROOT.
if [ -z "${DSMPL_ROOT:-}" ]; then
  DSMPL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fi
if [ -z "${DSMPL_JOBS:-}" ]; then
  DSMPL_JOBS=$(nproc 2>/dev/null || echo 2)
  [ "$DSMPL_JOBS" -gt 8 ] && DSMPL_JOBS=8
fi
export DSMPL_ROOT DSMPL_JOBS
cd "$DSMPL_ROOT"
