#!/usr/bin/env bash
# The layer check on a small tree (fixture/): passes as it stands, and fails,
# naming file and line, on each fault planted in a copy of it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../tools/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# name | change made to the copy | expected result (0 passes) | text the output must hold
cases=(
  'as it stands|true|0|'
  'upward include|printf "#include \"high/high.h\"\n" >>src/low/user.cpp|1|src/low/user.cpp:4: includes high/high.h: high is above low'
  'upward include in a header|printf "#include \"high/high.h\"\n" >>src/low/call.h|1|src/low/call.h:4: includes high/high.h'
  'upward include from test code|printf "#include \"high/high.h\"\n" >src/low/user_test.cpp|0|'
  'test support from a source|printf "#include \"tests/support/x.h\"\n" >>src/high/call.cpp|1|src/high/call.cpp:5: includes tests/support/x.h'
  'folder not listed|mkdir src/extra && printf "int x;\n" >src/extra/x.cpp|1|folder src/extra is not listed'
  'order reversed|sed -i "s/^low /lowest /;s/^high /low /;s/^lowest /high /" src/LAYERS|1|src/high/high.h:2: includes low/call.h: low is above high'
  'seam filler missing|sed -i "s#high/call.cpp#high/gone.cpp#" src/LAYERS|1|seam low/call.h: high/gone.cpp does not exist'
  'seam filler not including it|printf "#pragma once\n" >src/high/high.h|1|seam low/call.h: high/call.cpp does not include it'
  'seam header in another folder|sed -i "s#seam low/call.h#seam high/high.h#" src/LAYERS|1|seam high/high.h is not a header of low'
)

for row in "${cases[@]}"; do
  IFS='|' read -r name change expected text <<<"$row"
  rm -rf "$work/tree" && cp -r "$here/fixture" "$work/tree"
  (cd "$work/tree" && eval "$change")
  output=$(bash "$check" "$work/tree" 2>&1)
  result=$?
  [ "$result" -eq 0 ] || result=1
  if [ "$result" != "$expected" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; }; then
    echo "FAILED: $name: result $result (expected $expected), output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done
exit $((failures > 0))
