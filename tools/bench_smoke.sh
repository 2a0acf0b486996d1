#!/usr/bin/env bash
# Starts every benchmark of a build once in smoke mode (VAULT_BENCH_SMOKE=1:
# one iteration at the smallest size, small inputs; see bench/smoke.h), so
# that a bench that aborts, hangs or reports an error fails here instead of
# rotting unseen. Usage: tools/bench_smoke.sh [build folder] (default build).
# BENCH_SMOKE_JOBS benches run at once (default: the number of cores); each
# has BENCH_SMOKE_SECONDS (default 120) to end. Each bench's output is kept in
# <build>/bench-smoke/<name>.log and printed when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

smoke_one() {
  local bench=$1 build=$2 seconds=$3 name log root objects status=0 start
  name=$(basename "$bench")
  log=$build/bench-smoke/$name.log
  # A machine of its own: a root and named objects no other run shares.
  root=$(mktemp -d "${TMPDIR:-/tmp}/vault-smoke-XXXXXX")
  objects=$(mktemp -d /dev/shm/vault-smoke-XXXXXX 2>/dev/null || echo "$root/ipc")
  start=$(date +%s.%N)
  VAULT_BENCH_SMOKE=1 VAULT_TEST_BINARY_DIR=$build VAULT_ROOT=$root VAULT_IPC_DIR=$objects \
    VAULT_IPC_PREFIX="vsmoke.$name.$$." timeout --kill-after=10 "$seconds" "$bench" </dev/null >"$log" 2>&1 || status=$?
  # What a bench that died left of its own named objects goes too.
  rm -rf "$root" "$objects"
  if [ "$status" -eq 0 ]; then
    echo "bench $name: ran to its end in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s"
  else
    [ "$status" -ne 124 ] || echo "(stopped after $seconds s)" >>"$log"
    echo "bench $name FAILED (exit $status):"
    tail -n 80 "$log"
    return 1
  fi
}

benches=()
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] && benches+=("$bench")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks in $build/bench" >&2
  exit 1
fi
mkdir -p "$build/bench-smoke"
jobs=${BENCH_SMOKE_JOBS:-$(nproc)}
echo "${#benches[@]} benches in smoke mode, $jobs at a time"
export -f smoke_one
status=0
start=$(date +%s)
printf '%s\n' "${benches[@]}" |
  xargs -P "$jobs" -I{} bash -c 'smoke_one "$1" "$2" "$3"' _ {} "$build" "${BENCH_SMOKE_SECONDS:-120}" || status=$?
echo "benches in smoke mode: $(($(date +%s) - start)) s, $([ "$status" -eq 0 ] && echo "every one ran to its end" || echo "some FAILED")"
exit "$status"
