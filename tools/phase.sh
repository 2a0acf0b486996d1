# Sourced by tools/setup.sh and .ci/run: `phase <name> <command...>` runs the
# command and prints its elapsed time and the CPU time it took, so a slow
# phase shows in every log.
phase() {
  local name=$1 start cpu_before status=0
  shift
  start=$(date +%s.%N)
  _phase_child_cpu
  cpu_before=$_phase_cpu
  "$@" || status=$?
  _phase_child_cpu
  awk -v n="$name" -v s="$start" -v e="$(date +%s.%N)" -v c="$cpu_before" -v d="$_phase_cpu" \
    'BEGIN { printf "== phase %-14s %7.1f s elapsed, %5.1f CPU-min\n", n, e - s, (d - c) / 60 }'
  return $status
}

# Sets _phase_cpu to the user plus system seconds of this shell's finished
# children. `times` must run in this shell, not in a subshell, to see them.
_phase_child_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  _phase_cpu=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    print total
  }' "$file")
  rm -f "$file"
}
