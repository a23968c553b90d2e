#!/bin/sh
# Times compare on two 256-CPU matrices (two sockets of 64 cores, two threads each): another
# machine, the same machine imported twice, and the server against a small measured survey.
#     bench/compare-256.sh BUILD_DIR
set -e
survey="${1:-build}/zarnith-survey"
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_matrix.py" --seed 1 > "$work/a.csv"
python3 "$here/make_matrix.py" --seed 2 --scale 1.1 > "$work/b.csv"
"$survey" import --name server-a --json "$work/a.json" --quiet "$work/a.csv" > /dev/null
"$survey" import --name server-a --json "$work/a2.json" --quiet "$work/b.csv" > /dev/null
"$survey" import --name server-b --json "$work/b.json" --quiet "$work/b.csv" > /dev/null
small="$here/../survey/tests/data/survey_small.json"
for pair in "a.json b.json" "a.json a2.json" "a.json $small"; do
    set -- $pair
    b="$2"; [ -f "$b" ] || b="$work/$2"
    /usr/bin/time -o "$work/time" -f "compare $1 $(basename "$2"): %e s, %M KB at most" \
        "$survey" compare --no-color "$work/$1" "$b" > "$work/out.txt"
    cat "$work/time"; awk '{ if (length($0) > m) m = length($0) } END { print "  longest line: " m " characters" }' "$work/out.txt"
done
uptime
