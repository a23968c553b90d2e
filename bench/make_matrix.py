#!/usr/bin/env python3
"""Writes a made-up latency matrix as a lower-triangle CSV that `zarnith-survey import` reads (row i
holding CPU i against CPUs 0 .. i-1, first row empty), for timing compare on big machines and for
trying the hierarchy's kinds against outliers: SOCKETS sockets of CORES cores each, two hardware
threads per core (CPU c and c + SOCKETS*CORES), and with --complex cores sharing a cache in
complexes of that many cores inside each socket. --spike K raises K sibling pairs (spread over the
machine) to --spike-ns.

    bench/make_matrix.py [--sockets 2] [--cores 64] [--complex 8] [--spike 1 --spike-ns 13.5] [--seed 1] > matrix.csv
"""
import argparse
import random


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sockets", type=int, default=2)
    p.add_argument("--cores", type=int, default=64, help="cores per socket")
    p.add_argument("--complex", type=int, default=0, help="cores per complex sharing a cache (0: none)")
    p.add_argument("--spike", type=int, default=0, help="sibling pairs raised to --spike-ns")
    p.add_argument("--spike-ns", type=float, default=13.5)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=1.0, help="factor on every figure")
    args = p.parse_args()
    rng = random.Random(args.seed)
    physical = args.sockets * args.cores
    n = 2 * physical
    if not 0 <= args.spike <= physical:
        p.error(f"--spike takes 0 to {physical} sibling pairs")
    # Spread over the machine, so that they fall in different complexes and sockets.
    spiked = {k * physical // args.spike for k in range(args.spike)} if args.spike else set()

    def latency(i, j):
        ci, cj = i % physical, j % physical
        if ci == cj:
            base = 8.0
        elif args.complex and ci // args.complex == cj // args.complex and ci // args.cores == cj // args.cores:
            base = 18.0
        elif ci // args.cores == cj // args.cores:
            base = 52.0
        else:
            base = 135.0
        if ci == cj and ci in spiked:
            return args.spike_ns
        return args.scale * base * rng.uniform(0.95, 1.05)

    for i in range(n):
        row = [f"{latency(i, j):.3f}" for j in range(i)]
        print(",".join(row + [""] * (n - i)))


if __name__ == "__main__":
    main()
