#!/usr/bin/env python3
"""Serial against concurrent pair maps of the same cores, back to back.

Runs `zarnith-survey pairs` with --schedule serial, then --schedule concurrent, TIMES times in turn
(so that a drift of the machine falls on both), and prints per run its time and the load, then per
serial/concurrent couple: each pair's figure concurrent / serial (median and range over the pairs),
whether the two found the same levels of sharing, and each run's model of the time of a full map
on 256 and 1,024 CPUs.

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


def compare(serial, concurrent):
    a, b = figures(serial), figures(concurrent)
    ratios = sorted(b[p] / a[p] for p in a if p in b and a[p] > 0)
    print(f"  per-pair figure concurrent / serial over {len(ratios)} pairs: median {statistics.median(ratios):.3f}, "
          f"range {ratios[0]:.3f} to {ratios[-1]:.3f}, middle half {ratios[len(ratios) // 4]:.3f} to "
          f"{ratios[(3 * len(ratios)) // 4]:.3f}")
    la, lb = levels(serial), levels(concurrent)
    print(f"  levels: serial {len(la)}, concurrent {len(lb)}: {'the same' if la == lb else 'different'}")
    for name, study in (("serial", serial), ("concurrent", concurrent)):
        for level in levels(study):
            print(f"    {name}: " + " ".join("[" + ",".join(map(str, g)) + "]" for g in level))
    print(f"  time concurrent / serial: {concurrent['schedule']['measuring_s'] / serial['schedule']['measuring_s']:.3f}")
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
    p.add_argument("--times", type=int, default=1, help="serial/concurrent couples, in turn")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for k in range(a.times):
            serial = run(a.survey, "serial", a.cores, a.repeats, folder, k)
            concurrent = run(a.survey, "concurrent", a.cores, a.repeats, folder, k)
            compare(serial, concurrent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
