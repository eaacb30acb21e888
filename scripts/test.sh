#!/usr/bin/env bash
# The whole test suite: installs what is missing, then runs every stage in
# scripts/stages/ in order (build and unit tests with g++, sanitizer builds
# with clang, fuzzing, packaging checks, ...). Stops at the first failure.
#
#   bash scripts/test.sh            all stages
#   bash scripts/test.sh 10 20      only the stages whose names start so
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/stage-env.sh"

bash "$here/install-deps.sh"

start=$(date +%s)
for stage in "$here"/stages/*.sh; do
  name=$(basename "$stage" .sh)
  if [ $# -gt 0 ]; then
    keep=0
    for want in "$@"; do case "$name" in "$want"*) keep=1 ;; esac; done
    [ $keep -eq 1 ] || continue
  fi
  t0=$(date +%s)
  echo "=== stage $name"
  bash "$stage"
  echo "=== stage $name passed in $(( $(date +%s) - t0 )) s"
done
echo "=== all stages passed in $(( $(date +%s) - start )) s"
