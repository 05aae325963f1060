#!/usr/bin/env python3
"""Writes tests/formats/kepler_oracle_tables.h: two-body states from NAIF's conics (through spiceypy).

conics propagates by universal variables, a different algorithm from the Newton solution of Kepler's equation
under test, so agreement checks the element rotation, the anomaly solution and the velocity formula together.
Units are AU and days throughout: conics is unit-agnostic as long as mu, distances and times agree.
Run: .venv/bin/python tools/kepler_oracle.py > tests/formats/kepler_oracle_tables.h
"""
import math
import sys
import spiceypy

# Gaussian gravitational constant squared: GM of the Sun in AU^3/day^2.
MU_SUN = 0.01720209895 ** 2

# a, e, i, Omega, omega, M0 (AU, radians); epoch and instant as (day, fraction) so t - epoch is exact.
SETS = [
    (1.0, 0.0, 0.0, 0.0, 0.0, 0.3),
    (1.5236, 0.0934, 0.0323, 0.8650, 5.0004, 0.3381),
    (2.7675, 0.0758, 0.1849, 1.4010, 1.2837, -2.9),
    (17.834, 0.96714, 2.8320, 1.0230, 1.9503, 0.05),
    (3.2, 0.7999, 0.5, 4.0, 3.0, 3.1),
    (3.2, 0.8, 0.5, 4.0, 3.0, -3.1),
    (0.387, 0.2056, 0.1222, 0.8435, 0.5083, math.pi),
]
EPOCH = (2451545, 0.0)
INSTANTS = [(2451545, 0.0), (2451545, 0.25), (2451000, 0.5), (2460000, 0.125), (2433282, 0.75)]


def render():
    lines = []
    print = lines.append
    print("// Written by tools/kepler_oracle.py from NAIF conics (spiceypy %s); do not edit." % spiceypy.__version__)
    print("#pragma once")
    print("")
    print("struct KeplerOracleCase {")
    print("  double a, e, i, node, peri, m0;")
    print("  long long day;")
    print("  double fraction;")
    print("  double position[3];")
    print("  double velocity[3];")
    print("};")
    print("")
    print("inline constexpr double kKeplerOracleMu = %r;" % MU_SUN)
    print("inline constexpr long long kKeplerOracleEpochDay = %d;" % EPOCH[0])
    print("inline constexpr KeplerOracleCase kKeplerOracleCases[] = {")
    for a, e, inc, node, peri, m0 in SETS:
        for day, frac in INSTANTS:
            dt = (day - EPOCH[0]) + (frac - EPOCH[1])
            rp = a * (1.0 - e)
            state = spiceypy.conics([rp, e, inc, node, peri, m0, 0.0, MU_SUN], dt)
            pos = ", ".join(repr(float(v)) for v in state[:3])
            vel = ", ".join(repr(float(v)) for v in state[3:])
            print("    {%r, %r, %r, %r, %r, %r, %d, %r, {%s}, {%s}}," % (a, e, inc, node, peri, m0, day, frac, pos, vel))
    print("};")
    return "\n".join(lines) + "\n"


def main():
    sys.stdout.write(render())


if __name__ == "__main__":
    main()
