#!/usr/bin/env bash
# The whole `zarnith-survey import FILE --json OUT`, start to exit, median of 5 runs: on the
# largest published matrix and on synthetic ones that hierarchy_bench writes (256 and 4,096 CPUs
# by default). The load average is printed beside, since other work on the machine slows it.
#   bench/import_bench.sh [build dir] [published file] [CPU counts ...]
set -euo pipefail
build=${1:-./build}
published=${2:-survey/tests/data/published/dual-intel-xeon-gold-6242.csv}
shift $(($# > 2 ? 2 : $#))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(256 4096)
survey="$build/zarnith-survey"
[ -x "$survey" ] && [ -x "$build/bench/hierarchy_bench" ] || { echo "import_bench: build first ($build)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median_seconds() {  # the median of 5 whole runs of an import of $1
  for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    "$survey" import "$1" --json "$work/out.json" >/dev/null
    awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }'
  done | sort -g | sed -n 3p
}

report() {  # file, label
  printf '%-48s %8.3f s   load %s\n' "$2" "$(median_seconds "$1")" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

report "$published" "$(basename "$published")"
for cpus in "${counts[@]}"; do
  "$build/bench/hierarchy_bench" --write "$work/synthetic-$cpus.csv" "$cpus"
  report "$work/synthetic-$cpus.csv" "synthetic, $cpus CPUs"
done
