#!/usr/bin/env python3
"""Serial against concurrent pair maps of the same cores, back to back.

Runs `zarnith-survey pairs` with --schedule serial, then concurrent, then serial again (the second
serial map is the control: on a machine whose cores move, two serial maps differ too), TIMES times,
and prints per run its time and the load, then: each pair's figure concurrent / serial and serial /
serial (median and range over the pairs), whether the maps found the same levels of sharing, each
run's model of the time of a full map on 256 and 1,024 CPUs, and the hand-written loop
(build/bench/pingpong_check) on one round of disjoint pairs, each alone and all at once, beside
the maps' figures for those pairs.

    bench/schedule_bench.py [--survey build/zarnith-survey] [--cores LIST] [--repeats 3] [--times 1]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def run(survey, schedule, cores, repeats, folder, k):
    path = os.path.join(folder, f"{schedule}-{k}.json")
    command = [survey, "pairs", "--schedule", schedule, "--repeats", str(repeats), "--json", path, "--quiet",
               "--no-color"]
    if cores:
        command += ["--cores", cores]
    before = load()
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - started
    study = json.load(open(path))["studies"]["pairs"]
    s = study["schedule"]
    print(f"{schedule:>10}: {s['measuring_s']:7.2f} s measuring, {wall:6.2f} s the whole command; "
          f"round size {s['round_size']}, {s['rounds_per_repeat']} steps a repeat; load {before} before, {load()} after")
    return study


def figures(study):
    m = study["matrix"]
    cores, rows = m["cores"], m["figure_ns"]
    return {(cores[i], cores[j]): rows[i][j] for i in range(len(cores)) for j in range(i + 1, len(cores))
            if rows[i][j] is not None}


def levels(study):
    return [sorted(sorted(g) for g in level["groups"]) for level in study["groups"].get("levels", [])]


def ratios(what, base, other):
    a, b = figures(base), figures(other)
    r = sorted(b[p] / a[p] for p in a if p in b and a[p] > 0)
    print(f"  per-pair figure {what} over {len(r)} pairs: median {statistics.median(r):.3f}, "
          f"range {r[0]:.3f} to {r[-1]:.3f}, middle half {r[len(r) // 4]:.3f} to {r[(3 * len(r)) // 4]:.3f}")


def hand_check(hand, serial, concurrent, cores):
    cores = sorted(cores)
    round_ = [(cores[i], cores[i + 1]) for i in range(0, len(cores) - 1, 2)]
    args = [f"{a}:{b}" for a, b in round_]
    alone = {}
    for arg in args:
        a, b, ns = subprocess.run([hand, "100", "100", arg], check=True, capture_output=True, text=True).stdout.split()
        alone[(int(a), int(b))] = float(ns)
    at_once = {}
    for line in subprocess.run([hand, "100", "100"] + args, check=True, capture_output=True, text=True).stdout.splitlines():
        a, b, ns = line.split()
        at_once[(int(a), int(b))] = float(ns)
    fs, fc = figures(serial), figures(concurrent)
    print("  by hand, right after (ns): pair, serial map, concurrent map, hand alone, hand at once")
    for p in round_:
        print(f"    {p[0]:>3}-{p[1]:<3} {fs.get(p, float('nan')):8.1f} {fc.get(p, float('nan')):8.1f} "
              f"{alone[p]:8.1f} {at_once[p]:8.1f}")


def compare(serial, concurrent, control, hand):
    ratios("concurrent / serial", serial, concurrent)
    ratios("serial again / serial (control)", serial, control)
    la, lb, lc = levels(serial), levels(concurrent), levels(control)
    print(f"  levels: serial {len(la)}, concurrent {len(lb)}, serial again {len(lc)}: concurrent "
          f"{'the same as' if la == lb else 'different from'} serial, serial again "
          f"{'the same as' if la == lc else 'different from'} serial")
    for name, study in (("serial", serial), ("concurrent", concurrent), ("serial again", control)):
        for level in levels(study):
            print(f"    {name}: " + " ".join("[" + ",".join(map(str, g)) + "]" for g in level))
    serial_s = (serial["schedule"]["measuring_s"] + control["schedule"]["measuring_s"]) / 2
    print(f"  time concurrent / mean of the serial maps: {concurrent['schedule']['measuring_s'] / serial_s:.3f}")
    if os.path.exists(hand):
        hand_check(hand, serial, concurrent, serial["settings"]["cores"])
    for name, study in (("serial", serial), ("concurrent", concurrent)):
        s = study["schedule"]
        model = "; ".join(f"{m['cpus']} CPUs: {m['serial_s']:.0f} s serial, {m['concurrent_s']:.0f} s concurrent"
                          for m in s["model"])
        print(f"  model from the {name} run ({s['step_s'] * 1000:.2f} ms a step): {model}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--survey", default=os.path.join(os.path.dirname(__file__), "..", "build", "zarnith-survey"))
    p.add_argument("--cores", default="", help="default: every allowed core")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--times", type=int, default=1, help="serial, concurrent, serial triples, in turn")
    a = p.parse_args()
    hand = os.path.join(os.path.dirname(a.survey), "bench", "pingpong_check")
    with tempfile.TemporaryDirectory() as folder:
        for k in range(a.times):
            serial = run(a.survey, "serial", a.cores, a.repeats, folder, k)
            concurrent = run(a.survey, "concurrent", a.cores, a.repeats, folder, k)
            control = run(a.survey, "serial", a.cores, a.repeats, folder, f"{k}-again")
            compare(serial, concurrent, control, hand)
    return 0


if __name__ == "__main__":
    sys.exit(main())
