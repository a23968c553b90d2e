#!/usr/bin/env bash
# `zarnith-survey place PATTERN --from MATRIX`, start to exit, against `import MATRIX` of the same
# file: the median of 3 runs each, with the peak memory, on a synthetic matrix that
# hierarchy_bench writes (4,096 CPUs by default). The load average is printed beside, since other
# work on the machine slows every figure.
#   bench/place_cli_bench.sh [build dir] [CPUs]
set -euo pipefail
build=${1:-./build}
cpus=${2:-4096}
survey="$build/zarnith-survey"
[ -x "$survey" ] && [ -x "$build/bench/hierarchy_bench" ] || { echo "place_cli_bench: build first ($build)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "place_cli_bench: needs /usr/bin/time" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/hierarchy_bench" --write "$work/matrix.csv" "$cpus" >/dev/null

run() {  # label, arguments: median seconds and the largest peak of 3 runs
  local label=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$survey" "$@" --quiet >/dev/null
    cat "$work/time"
  done | sort -g | awk -v label="$label" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    { s[NR] = $1; if ($2 > m) m = $2 }
    END { printf "%-32s %7.2f s  %5.0f MB   load %s\n", label, s[2], m / 1024, load }'
}

run "import (the read)" import "$work/matrix.csv"
run "place pair" place pair --from "$work/matrix.csv"
run "place pair --whole-cores" place pair --whole-cores --from "$work/matrix.csv"
run "place group --threads 4" place group --threads 4 --from "$work/matrix.csv"
run "place group --threads 8" place group --threads 8 --from "$work/matrix.csv"
run "place group --threads 16" place group --threads 16 --from "$work/matrix.csv"
run "place apart --threads 2" place apart --threads 2 --from "$work/matrix.csv"
run "place pipeline --threads 4" place pipeline --threads 4 --from "$work/matrix.csv"
run "place services --threads 3,3" place services --threads 3,3 --from "$work/matrix.csv"
