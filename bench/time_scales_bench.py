#!/usr/bin/env python3
"""pyerfa counterpart of time_scales_bench.cpp: erfa.dtdb per call, scalar and vectorised.

Run with the project's virtualenv: .venv/bin/python bench/time_scales_bench.py
"""
import timeit

import erfa
import numpy as np


def per_call(stmt, number, globals_):
    best = min(timeit.repeat(stmt, number=number, repeat=5, globals=globals_))
    return best / number * 1e9


def main():
    day = 2415021.0 + (np.arange(100000) * 7919 % 73049)  # 1900-2100, as the C++ benchmark
    g = {"erfa": erfa, "day": day}
    print(f"pyerfa {erfa.__version__}")
    print(f"{'dtdb scalar (1950)':28s} {per_call('erfa.dtdb(2433283.0, 0.37, 0.0, 0.0, 0.0, 0.0)', 20000, g):10.1f} ns/call")
    vec = per_call("erfa.dtdb(day, 0.37, 0.0, 0.0, 0.0, 0.0)", 3, g) / len(day)
    print(f"{'dtdb vectorised (1e5)':28s} {vec:10.1f} ns/element")
    topo = per_call("erfa.dtdb(day, 0.37, 0.3, 1.2, 5371.0, 3515.0)", 3, g) / len(day)
    print(f"{'dtdb topocentric (1e5)':28s} {topo:10.1f} ns/element")


if __name__ == "__main__":
    main()
