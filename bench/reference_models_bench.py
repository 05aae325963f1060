#!/usr/bin/env python3
"""Per-call cost of pyerfa's counterparts of bench/reference_models_bench.cpp, scalar calls and vectorised calls."""
import timeit

import erfa
import numpy as np

DAYS = 2415021.0 + (np.arange(20000) * 7919 % 73000)
FRACTION = 0.37


def per_call(statement, number):
    return min(timeit.repeat(statement, number=number, repeat=5)) / number * 1e9


def main():
    for name, fn in (("nut00b", erfa.nut00b), ("nut06a", erfa.nut06a), ("ltpb", None), ("pmat06", erfa.pmat06)):
        if fn is None:
            scalar = per_call(lambda: erfa.ltpb(erfa.epj(2451545.0, 0.37)), 2000)
            vector = per_call(lambda: erfa.ltpb(erfa.epj(DAYS, FRACTION)), 5) / DAYS.size
        else:
            scalar = per_call(lambda: fn(2451545.0, 0.37), 2000)
            vector = per_call(lambda: fn(DAYS, FRACTION), 5) / DAYS.size
        print(f"{name:8s} scalar call {scalar:9.1f} ns   vectorised {vector:8.1f} ns/element")


if __name__ == "__main__":
    main()
