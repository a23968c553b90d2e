#!/usr/bin/env bash
# Time, peak memory and file sizes of import, compare, plot and place on a synthetic matrix of
# many CPUs (4,096 by default) that hierarchy_bench writes: import writes the result file and an
# --out folder, which compare (with itself), plot and place --from (the result and the matrix) read.
# Each figure is one whole run, start to exit, with the load average beside it, since other work
# on the machine slows it. EXTRA is passed to every reading subcommand (an older build needs a
# raised --max-input-mib).
#   bench/big_files_bench.sh [build dir] [CPUs] [survey program] [EXTRA ...]
set -euo pipefail
build=${1:-./build}
cpus=${2:-4096}
survey=${3:-$build/zarnith-survey}
shift $(($# > 3 ? 3 : $#))
extra=("$@")
[ -x "$survey" ] && [ -x "$build/bench/hierarchy_bench" ] || { echo "big_files_bench: build first ($build)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "big_files_bench: needs /usr/bin/time (Debian package time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # label, then the command: its wall time and peak resident size
  local label=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r seconds kib <"$work/time"
  printf '%-34s %7.2f s %7d MB   load %s\n' "$label" "$seconds" $((kib / 1024)) "$(cut -d' ' -f1-3 /proc/loadavg)"
}

size() {  # label, path (a file or a folder)
  printf '%-34s %7.1f MiB\n' "$1" "$(du -sb "$2" | awk '{ print $1 / 1048576 }')"
}

"$build/bench/hierarchy_bench" --write "$work/m.csv" "$cpus" >/dev/null
size "the matrix ($cpus CPUs)" "$work/m.csv"
measure "import --json" "$survey" import "$work/m.csv" --json "$work/r.json"
size "  the result file" "$work/r.json"
measure "import --out" "$survey" import "$work/m.csv" --out "$work/imported"
for f in "$work"/imported/*; do size "  $(basename "$f")" "$f"; done
measure "compare with itself" "$survey" compare "$work/r.json" "$work/r.json" --no-color "${extra[@]}"
measure "plot" "$survey" plot "$work/r.json" --out "$work/plots" "${extra[@]}"
size "  the plot folder" "$work/plots"
measure "place group --from the result" "$survey" place group --threads 8 --from "$work/r.json" --quiet "${extra[@]}"
measure "place group --from the matrix" "$survey" place group --threads 8 --from "$work/m.csv" --quiet
