#!/usr/bin/env python3
"""Writes tests/data/runtime/expected_route_query.csv: the states the route query must give from the DE421 excerpt.

The oracle is jplephem, reading tests/data/spk/de421_excerpt.bsp directly: the Earth relative to the Sun,
(399, 3) + (3, 0) - (10, 0), and the Moon relative to the Earth, (301, 3) - (399, 3), at instants spread over the
excerpt's window (JD 2451536.5 to 2451568.5, TDB). Velocities are jplephem's own derivatives.

Each row: target,center,day,fraction,x,y,z,vx,vy,vz in km and km/day (TDB, J2000 frame).
Run from the repository root: .venv/bin/python tools/make_route_query_fixture.py
"""
import os

from jplephem.spk import SPK

KERNEL = os.path.join("tests", "data", "spk", "de421_excerpt.bsp")
OUT = os.path.join("tests", "data", "runtime", "expected_route_query.csv")

# (day, fraction): block edges of the 32-day grid (2451552.0 starts block 76611), the window's ends and inside.
INSTANTS = [(2451536, 0.5), (2451540, 0.125), (2451545, 0.0), (2451551, 0.999), (2451552, 0.0),
            (2451560, 0.3125), (2451568, 0.25)]


def state(kernel, target, center, day, fraction):
    p, v = kernel[center, target].compute_and_differentiate(float(day), fraction)
    return p, v


def main():
    kernel = SPK.open(KERNEL)
    rows = []
    for day, fraction in INSTANTS:
        e3, ve3 = state(kernel, 399, 3, day, fraction)
        b0, vb0 = state(kernel, 3, 0, day, fraction)
        s0, vs0 = state(kernel, 10, 0, day, fraction)
        m3, vm3 = state(kernel, 301, 3, day, fraction)
        rows.append((399, 10, day, fraction, e3 + b0 - s0, ve3 + vb0 - vs0))
        rows.append((301, 399, day, fraction, m3 - e3, vm3 - ve3))
    with open(OUT, "w") as f:
        f.write("# written by tools/make_route_query_fixture.py from de421_excerpt.bsp with jplephem; "
                "target,center,day,fraction,x,y,z,vx,vy,vz (km, km/day, TDB, J2000)\n")
        for target, center, day, fraction, p, v in rows:
            f.write("%d,%d,%d,%r,%s,%s\n" % (target, center, day, fraction, ",".join(repr(float(x)) for x in p),
                                            ",".join(repr(float(x)) for x in v)))
    kernel.close()


if __name__ == "__main__":
    main()
