#!/usr/bin/env bash
# Readers that only read must not slow each other down: the slowest of 2 and of 4 readers on a
# half-line area against a lone reader with the same settings. Runs are alternated so that drift
# hits all three alike; the figures are medians over the rounds.
#   bench/readers_alone_bench.sh [zarnith] [rounds] [sweeps]
set -euo pipefail
zarnith=${1:-./build/zarnith}
rounds=${2:-15}
sweeps=${3:-200000}
[ -x "$zarnith" ] || { echo "readers_alone_bench: no program at $zarnith (build first)" >&2; exit 2; }

slowest() {  # slowest reader's ns per byte of one run
  "$zarnith" -r "$1" -w 0 -m 32 -X "$sweeps" 2>/dev/null | awk '$2 == "reader" && $3 > m { m = $3 } END { print m }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A figures
for ((round = 0; round < rounds; ++round)); do
  for readers in 1 2 4; do
    figures[$readers]+="$(slowest "$readers")"$'\n'
  done
done
lone=$(printf '%s' "${figures[1]}" | median)
printf 'readers  slowest ns per byte (median of %d)  ratio to a lone reader\n' "$rounds"
for readers in 1 2 4; do
  m=$(printf '%s' "${figures[$readers]}" | median)
  awk -v r="$readers" -v m="$m" -v l="$lone" 'BEGIN { printf "%7d  %36.3f  %22.3f\n", r, m, m / l }'
done
