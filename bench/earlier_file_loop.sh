#!/usr/bin/env bash
# Random stops over an earlier complete result: each subcommand is run once to completion, which
# leaves the earlier result (a file, or an --out folder) and tells how long a run takes; then STOPS
# times (20 by default) the earlier result is put back, the same command is run again and given
# SIGINT at a random moment within that time. Nothing may be lost: afterwards the earlier result
# must stand byte for byte, or have been replaced by a complete one (a run that finished before the
# stop), and a folder must hold one run with no hidden file left. What a stop kept beside
# (NAME.incomplete.json, DIR.incomplete) is counted.
#   bench/earlier_file_loop.sh [build dir] [stops] [names: a regular expression, default all]
set -uo pipefail
build=${1:-./build}
stops=${2:-20}
only=${3:-.}
survey="$build/zarnith-survey"
[ -x "$survey" ] || { echo "earlier_file_loop: build first ($build)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/out"
mkdir -p "$out"

cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
short=(--cores "$cores" --repeats 1 --target-ms 2 --quiet)
"$survey" pairs --cores "$cores" --samples 20 --round-trips 50 --repeats 1 --json "$work/map.json" --quiet >/dev/null 2>&1 ||
  { echo "earlier_file_loop: cannot make a map" >&2; exit 2; }
python3 - "$work/matrix.txt" <<'EOF'
import sys
n = 64
with open(sys.argv[1], "w") as f:
    f.write("CPU " + " ".join(map(str, range(n))) + "\n")
    for i in range(n):
        f.write(str(i) + " " + " ".join("-" if i == j else str(20 + (i // 8 != j // 8) * 40 + (i + j) % 3) for j in range(n)) + "\n")
EOF

# name|what it writes (a file, or a folder ending in /)|the command
commands=(
  "pairs|$out/p.json|pairs --cores $cores --samples 200 --round-trips 200 --repeats 2 --json $out/p.json --quiet"
  "pairs long|$out/pl2.json|pairs --cores $cores --samples 3000 --round-trips 200 --repeats 3 --json $out/pl2.json --csv $out/pl2.csv --quiet"
  "contention|$out/c.json|contention ${short[*]} --json $out/c.json"
  "sharing|$out/s.json|sharing ${short[*]} --json $out/s.json"
  "hooks|$out/h.json|hooks ${short[*]} --json $out/h.json"
  "place|$out/pl.json|place pair --cores $cores --samples 100 --round-trips 200 --repeats 2 --json $out/pl.json --quiet"
  "place --from|$out/pf.json|place pair --from $work/map.json --verify --json $out/pf.json --quiet"
  "all|$out/all/|all ${short[*]} --out $out/all"
  "import|$out/import/|import $work/matrix.txt --out $out/import"
  "compare|$out/cmp.json|compare $work/map.json $work/map.json --json $out/cmp.json --no-color"
  "conditions|$out/cond.json|conditions --json $out/cond.json"
)

now() { date +%s.%N; }

# True when $1 (file) is JSON whose top-level "complete" is true, or has no such member (compare,
# conditions: a file that is whole is complete).
complete_file() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d.get("complete", True) is True else 1)' "$1" 2>/dev/null
}

# Faults of the target $1 against the earlier copy $2, one a line.
faults_of() {
  local target=$1 saved=$2
  if [ "${target%/}" != "$target" ]; then
    local dir=${target%/}
    if ls -A "$dir" | grep -q '^\.'; then echo "hidden file left in $dir: $(ls -A "$dir" | grep '^\.' | tr '\n' ' ')"; fi
    if diff -r "$saved" "$dir" >/dev/null 2>&1; then return; fi
    # Replaced: only by a complete run, with no file of the earlier run beside it.
    complete_file "$dir/survey.json" || { echo "$dir replaced by an incomplete or no survey"; return; }
    # The earlier run's files were put back dated 2000-01-01: one that still is was not written anew.
    local f
    for f in "$dir"/*; do
      [ "$(stat -c %Y "$f")" = 946684800 ] && echo "$dir keeps the earlier run's $(basename "$f") beside a new survey"
    done
  else
    [ -f "$target" ] || { echo "$target is gone"; return; }
    cmp -s "$saved" "$target" && return
    complete_file "$target" || echo "$target replaced by an incomplete result"
  fi
}

printf "%-13s %5s %6s %9s %8s %7s %6s\n" command stops kept replaced beside done lost
total_lost=0
for entry in "${commands[@]}"; do
  IFS='|' read -r name target command <<<"$entry"
  [[ $name =~ $only ]] || continue
  rm -rf "${target%/}" "${target%/}".incomplete* "${target%.json}".incomplete*.json
  start=$(now)
  # shellcheck disable=SC2086
  "$survey" $command >/dev/null 2>"$work/first.err" || { echo "$name: the first run failed: $(tail -1 "$work/first.err")"; continue; }
  duration=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }')
  saved="$work/saved"
  rm -rf "$saved"
  if [ "${target%/}" != "$target" ]; then cp -a "${target%/}" "$saved"; else cp -a "$target" "$saved"; fi
  kept=0 replaced=0 beside=0 done_before=0 lost=0
  for ((i = 0; i < stops; i++)); do
    rm -rf "${target%/}" "${target%/}".incomplete* "${target%.json}".incomplete*.json
    if [ "${target%/}" != "$target" ]; then
      cp -a "$saved" "${target%/}"
      touch -d '2000-01-01 00:00:00 UTC' "${target%/}"/*
    else cp -a "$saved" "$target"; fi
    after=$(awk -v d="$duration" -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.01 + d * r / 32768 }')
    # shellcheck disable=SC2086
    "$survey" $command >/dev/null 2>"$work/err" &
    pid=$!
    sleep "$after"
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    [ "$status" = 0 ] && done_before=$((done_before + 1))
    if [ "$status" != 0 ] && [ "$status" != 130 ]; then echo "$name: status $status after ${after}s: $(tail -1 "$work/err")"; lost=$((lost + 1)); continue; fi
    f=$(faults_of "$target" "$saved")
    if [ -n "$f" ]; then echo "$name (stop at ${after}s): $f"; lost=$((lost + 1)); continue; fi
    if [ "${target%/}" != "$target" ]; then diff -r "$saved" "${target%/}" >/dev/null 2>&1 && kept=$((kept + 1)) || replaced=$((replaced + 1))
    else cmp -s "$saved" "$target" && kept=$((kept + 1)) || replaced=$((replaced + 1)); fi
    if compgen -G "${target%/}.incomplete*" >/dev/null || compgen -G "${target%.json}.incomplete*.json" >/dev/null; then
      beside=$((beside + 1))
      # What a stop kept beside is a whole document that says it is incomplete, and the stop named it.
      for f in "${target%.json}".incomplete*.json "${target%/}".incomplete*/survey.json; do
        [ -f "$f" ] || continue
        if complete_file "$f" || ! grep -q "$(basename "${f%/survey.json}")" "$work/err"; then
          echo "$name: $f is not an incomplete result the stop named"; lost=$((lost + 1))
        fi
      done
    fi
  done
  printf "%-13s %5d %6d %9d %8d %7d %6d\n" "$name" "$stops" "$kept" "$replaced" "$beside" "$done_before" "$lost"
  total_lost=$((total_lost + lost))
done
echo "lost: $total_lost"
[ "$total_lost" = 0 ]
