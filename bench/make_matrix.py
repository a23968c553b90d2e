#!/usr/bin/env python3
"""Writes a made-up latency matrix as a lower-triangle CSV that `zarnith-survey import` reads (row i
holding CPU i against CPUs 0 .. i-1, first row empty), for timing compare on big machines:
SOCKETS sockets of CORES cores each, two hardware threads per core (CPU c and c + SOCKETS*CORES).

    bench/make_matrix.py [--sockets 2] [--cores 64] [--seed 1] > matrix.csv
"""
import argparse
import random


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sockets", type=int, default=2)
    p.add_argument("--cores", type=int, default=64, help="cores per socket")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=1.0, help="factor on every figure")
    args = p.parse_args()
    rng = random.Random(args.seed)
    physical = args.sockets * args.cores
    n = 2 * physical

    def latency(i, j):
        ci, cj = i % physical, j % physical
        if ci == cj:
            base = 8.0
        elif ci // args.cores == cj // args.cores:
            base = 52.0
        else:
            base = 135.0
        return args.scale * base * rng.uniform(0.95, 1.05)

    for i in range(n):
        row = [f"{latency(i, j):.3f}" for j in range(i)]
        print(",".join(row + [""] * (n - i)))


if __name__ == "__main__":
    main()
