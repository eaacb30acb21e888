#!/usr/bin/env bash
# Checks the dynamic symbol table and the library dependencies of the shared
# object against the version script's export list.
set -euo pipefail
so=$1 map=$2
want=$(sed -n 's/^[[:space:]]*\([a-z_][a-z0-9_]*\);[[:space:]]*$/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort)
status=0
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"; diff <(echo "$want") <(echo "$have") || true
  status=1
fi
n=$(echo "$have" | grep -c .)
echo "defined dynamic symbols: $n"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(echo $needed)"
for lib in $needed; do
  case "$lib" in
    libyyjson.so.*|libc.so.*|libpthread.so.*|ld-linux*) ;;
    *) echo "unexpected dependency: $lib"; status=1 ;;
  esac
done
if nm -D "$so" | grep -E ' [TDBRW] (_Z|yyjson_)' ; then
  echo "C++ or yyjson symbols are re-exported"; status=1
fi
exit $status
