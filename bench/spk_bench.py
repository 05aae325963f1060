#!/usr/bin/env python3
"""The SPK benchmark's instants through spiceypy (spkgeo / spkpos) and jplephem, beside build/spk_bench.
Run from the repository root: .venv/bin/python bench/spk_bench.py TYPE21_KERNEL (spk/Ryugu-21.bsp of the shared data)"""
import os
import subprocess
import sys
import time

import skyfield_data
import spiceypy as sp
from jplephem.spk import SPK

DE421 = os.path.join(os.path.dirname(skyfield_data.__file__), "data", "de421.bsp")
if len(sys.argv) < 2:
    sys.exit(__doc__)
TYPE21 = sys.argv[1]


def instants(jd0, days):
    return [jd0 + days * (i + 0.5) / 1000.0 for i in range(1000)]


def measure(name, fn, values, repeat=20):
    fn(values[0])
    t0 = time.perf_counter()
    for _ in range(repeat):
        for v in values:
            fn(v)
    ns = (time.perf_counter() - t0) / (repeat * len(values)) * 1e9
    print("%-40s %12.1f ns %10d calls" % (name, ns, repeat * len(values)))


def main():
    print("# velmor (build/spk_bench)")
    sys.stdout.flush()
    subprocess.run([os.path.join("build", "spk_bench"), DE421, TYPE21], check=True)
    print("# spiceypy")
    sp.furnsh(DE421)
    sp.furnsh(TYPE21)
    jds = instants(2451536.5, 32.0)
    ets = [(jd - 2451545.0) * 86400.0 for jd in jds]
    measure("spkpos 301/3", lambda et: sp.spkpos("301", et, "J2000", "NONE", "3"), ets)
    measure("spkgeo 301/3", lambda et: sp.spkgeo(301, et, "J2000", 3), ets)
    measure("spkgeo 399/0", lambda et: sp.spkgeo(399, et, "J2000", 0), ets)
    ets21 = [(jd - 2451545.0) * 86400.0 for jd in instants(2451545.0, 32.0)]
    measure("spkgeo Ryugu/0 (type 21)", lambda et: sp.spkgeo(2162173, et, "J2000", 0), ets21)
    sp.kclear()
    print("# jplephem (no type 21)")
    k = SPK.open(DE421)
    moon, emb, earth = k[3, 301], k[0, 3], k[3, 399]
    measure("compute 301/3", lambda jd: moon.compute(jd), jds)
    measure("compute_and_differentiate 301/3", lambda jd: moon.compute_and_differentiate(jd), jds)
    measure("compute_and_differentiate 399/0", lambda jd: (emb.compute_and_differentiate(jd),
                                                           earth.compute_and_differentiate(jd)), jds)
    t0 = time.perf_counter()
    for _ in range(200):
        SPK.open(DE421).close()
    print("%-40s %12.1f ns %10d calls" % ("SPK.open DE421", (time.perf_counter() - t0) / 200 * 1e9, 200))
    k.close()


if __name__ == "__main__":
    main()
