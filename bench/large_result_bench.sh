#!/usr/bin/env bash
# Time and peak memory of `plot` and `compare` on the largest result files: a synthetic matrix
# that hierarchy_bench writes is imported into a result file, which is then plotted and compared
# with itself. Without CPU counts, the count whose result file comes nearest the 256 MiB that a
# result file may hold by default (found from the size of a 512-CPU one), at most the 4,096 CPUs
# the survey reads. Each figure is one whole run,
# start to exit, with the load average beside it, since other work on the machine slows it.
#   bench/large_result_bench.sh [build dir] [CPU counts ...]
set -euo pipefail
build=${1:-./build}
shift $(($# > 0 ? 1 : 0))
counts=("$@")
cap=$((256 << 20))
survey="$build/zarnith-survey"
[ -x "$survey" ] && [ -x "$build/bench/hierarchy_bench" ] || { echo "large_result_bench: build first ($build)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "large_result_bench: needs /usr/bin/time (Debian package time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # label, then the command: its wall time and peak resident size
  local label=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r seconds kib <"$work/time"
  printf '%-40s %7.2f s %7d MB   load %s\n' "$label" "$seconds" $((kib / 1024)) "$(cut -d' ' -f1-3 /proc/loadavg)"
}

imported() {  # CPU count: the result file of an imported synthetic matrix, and its size
  "$build/bench/hierarchy_bench" --write "$work/m$1.csv" "$1" >/dev/null
  "$survey" import "$work/m$1.csv" --json "$work/r$1.json" >/dev/null
  stat -c %s "$work/r$1.json"
}

if [ ${#counts[@]} -eq 0 ]; then
  # The size grows with the pairs: the largest multiple of 32 CPUs under the limit, then down
  # until it fits.
  per_pair=$(awk -v s="$(imported 512)" 'BEGIN { print s / (512 * 512) }')
  cpus=$(awk -v c="$cap" -v p="$per_pair" 'BEGIN { print int(sqrt(c / p) / 32) * 32 }')
  [ "$cpus" -le 4096 ] || cpus=4096
  while [ "$(imported "$cpus")" -gt "$cap" ]; do cpus=$((cpus - 32)); done
  counts=("$cpus")
fi

for cpus in "${counts[@]}"; do
  [ -f "$work/m$cpus.csv" ] || "$build/bench/hierarchy_bench" --write "$work/m$cpus.csv" "$cpus" >/dev/null
  measure "import, $cpus CPUs" "$survey" import "$work/m$cpus.csv" --json "$work/r$cpus.json"
  printf '%-40s %7.1f MiB\n' "  the result file" "$(awk -v s="$(stat -c %s "$work/r$cpus.json")" 'BEGIN { print s / 1048576 }')"
  measure "plot, $cpus CPUs" "$survey" plot "$work/r$cpus.json" --out "$work/plots$cpus"
  printf '%-40s %7.1f MiB\n' "  the plot folder" "$(du -sb "$work/plots$cpus" | awk '{ print $1 / 1048576 }')"
  measure "compare with itself, $cpus CPUs" "$survey" compare "$work/r$cpus.json" "$work/r$cpus.json" --no-color
done
