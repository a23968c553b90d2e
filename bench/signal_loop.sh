#!/usr/bin/env bash
# Random stops of every subcommand that runs long enough to be stopped: each is run once to learn
# how long it takes, then STOPS times (20 by default) given SIGINT at a random moment within that
# time. Every exit must be 130 within a second of the signal (or 0 when it finished before the
# signal came, counted apart), and every result file written must say "complete": true at the top
# and in a study only where it is: no study with a run stopped or a pair not measured, none
# missing. Short settings keep the whole loop to a few minutes.
#   bench/signal_loop.sh [build dir] [stops]
set -uo pipefail
build=${1:-./build}
stops=${2:-20}
survey="$build/zarnith-survey"
[ -x "$survey" ] && [ -x "$build/bench/hierarchy_bench" ] || { echo "signal_loop: build first ($build)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/out"

# Four cores the survey may use (the first four of its affinity).
cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
"$build/bench/hierarchy_bench" --write "$work/m512.csv" 512 >/dev/null
"$survey" import "$work/m512.csv" --json "$work/r512.json" >/dev/null || exit 2

short=(--cores "$cores" --repeats 1 --target-ms 2 --quiet)
commands=(
  "all|all ${short[*]} --out $out/all"
  "pairs|pairs --cores $cores --samples 100 --round-trips 200 --repeats 2 --json $out/p.json --quiet"
  "contention|contention ${short[*]} --json $out/c.json"
  "sharing|sharing ${short[*]} --json $out/s.json"
  "hooks|hooks ${short[*]} --json $out/h.json"
  "place|place pair --cores $cores --samples 100 --round-trips 200 --repeats 2 --json $out/pl.json --quiet"
  "import 512 --out|import $work/m512.csv --out $out/import"
  "plot|plot $work/r512.json --out $out/plots"
  "compare|compare $work/r512.json $work/r512.json --json $out/cmp.json --no-color"
  "conditions|conditions --json $out/cond.json"
)

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }

# The faults of the files in $out, one a line: a complete flag where the file shows otherwise, a
# file not marked at all, a temporary file or lock left behind.
check_files() {
  python3 - "$out" <<'EOF'
import json, os, sys

def stopped_runs(value):
    if isinstance(value, dict):
        if value.get("outcome") == "stopped":
            return True
        return any(stopped_runs(v) for v in value.values())
    if isinstance(value, list):
        return any(stopped_runs(v) for v in value)
    return False

def unmeasured_pairs(study):
    rows = (study.get("matrix") or {}).get("figure_ns") or []
    if any(c is None for i, r in enumerate(rows) for j, c in enumerate(r) if i != j):
        return True
    return any(not r.get("complete", True) for r in study.get("repeats") or [])

for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(folder, name)
        if name.startswith("."):
            print(f"{path}: left behind")
            continue
        if not name.endswith(".json"):
            continue
        try:
            d = json.load(open(path))
        except ValueError as e:
            print(f"{path}: not JSON ({e})")
            continue
        if d.get("schema") != "zarnith-survey":
            continue  # a comparison or the conditions: written whole or not at all
        top, studies, not_run = d.get("complete"), d.get("studies", {}), d.get("not_run", [])
        if not isinstance(top, bool):
            print(f"{path}: no complete flag at the top")
        whole = []
        for sname, s in studies.items():
            flag = s.get("complete")
            if not isinstance(flag, bool):
                print(f"{path}: {sname}: no complete flag")
                continue
            lacking = stopped_runs(s) or (sname == "pairs" and unmeasured_pairs(s))
            if flag and lacking:
                print(f"{path}: {sname} is marked complete, but a run was stopped or a pair not measured")
            whole.append(flag)
        if top and (not all(whole) or not_run):
            print(f"{path}: marked complete with a study incomplete or not run ({not_run})")
        if top is False and all(whole) and not not_run:
            print(f"{path}: marked incomplete, though every study is complete")
EOF
}

total_fail=0
printf '%-18s %6s %6s %6s %8s %s\n' command usual stops 130 finished slowest
for entry in "${commands[@]}"; do
  label=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  rm -rf "$out" && mkdir -p "$out"
  start=$(now)
  "$survey" "${args[@]}" >/dev/null 2>"$work/err"
  status=$?
  usual=$(elapsed "$start" "$(now)")
  if [ $status -ne 0 ]; then
    echo "$label: fails when left alone (status $status): $(head -c 300 "$work/err")"
    total_fail=$((total_fail + 1))
    continue
  fi
  if awk -v u="$usual" 'BEGIN { exit !(u < 0.2) }'; then
    printf '%-18s %6s  too short to stop\n' "$label" "$usual"
    continue
  fi
  stopped=0 finished=0 slowest=0 faults=()
  for ((i = 0; i < stops; i++)); do
    rm -rf "$out" && mkdir -p "$out"
    wait_s=$(awk -v u="$usual" -v r=$RANDOM 'BEGIN { printf "%.3f", u * r / 32768 }')
    "$survey" "${args[@]}" >/dev/null 2>"$work/err" &
    pid=$!
    sleep "$wait_s"
    # A process that has ended (a zombie not yet waited for) finished before the signal.
    state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || echo Z)
    if [ "$state" = Z ]; then
      wait "$pid"
      status=$?
      sent=""
    else
      sent=$(now)
      kill -INT "$pid"
      wait "$pid"
      status=$?
    fi
    ended=$(now)
    if [ -z "$sent" ]; then
      [ $status -eq 0 ] && finished=$((finished + 1)) || faults+=("stop $i: status $status with no signal")
    else
      took=$(elapsed "$sent" "$ended")
      slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a ? b : a) }')
      if [ $status -eq 130 ]; then
        stopped=$((stopped + 1))
      elif [ $status -eq 0 ]; then
        # The signal came as it ended: everything it wrote must then be whole.
        finished=$((finished + 1))
      else
        faults+=("stop $i at ${wait_s}s: status $status: $(head -c 200 "$work/err")")
      fi
      awk -v t="$took" 'BEGIN { exit !(t > 1) }' && faults+=("stop $i at ${wait_s}s: ended ${took}s after the signal")
    fi
    while IFS= read -r fault; do
      [ -n "$fault" ] && faults+=("stop $i at ${wait_s}s (status $status): $fault")
    done < <(check_files)
  done
  printf '%-18s %6s %6d %6d %8d %6ss\n' "$label" "$usual" "$stops" "$stopped" "$finished" "$slowest"
  for f in "${faults[@]}"; do echo "    $f"; done
  total_fail=$((total_fail + ${#faults[@]}))
done
echo "faults: $total_fail   load $(cut -d' ' -f1-3 /proc/loadavg)"
[ $total_fail -eq 0 ]
