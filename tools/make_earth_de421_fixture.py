"""Writes tests/data/builtin/earth_de421.txt: the heliocentric Earth (399 relative to the Sun, 10) from JPL's DE421
in the ICRF, AU and AU/day, at 151 instants (TDB) from 1900 to 2050, for the built-in evaluator's test.

Source: de421.bsp as shipped in the skyfield-data package (PyPI), read with jplephem.
Run: .venv/bin/python tools/make_earth_de421_fixture.py
"""
import os

import numpy as np
import skyfield_data
from jplephem.spk import SPK

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "builtin", "earth_de421.txt")
AU_KM = 149597870.7


def main():
    kernel = SPK.open(os.path.join(os.path.dirname(skyfield_data.__file__), "data", "de421.bsp"))
    # From 1900-01-01 in steps a little short of a year, so that the instants walk through every season.
    jds = 2415020.75 + 362.83 * np.arange(151)
    lines = ["# jd_tdb x y z vx vy vz (AU, AU/day, ICRF): Earth relative to the Sun, DE421 via jplephem"]
    for jd in jds:
        p_emb, v_emb = kernel[0, 3].compute_and_differentiate(jd)
        p_e, v_e = kernel[3, 399].compute_and_differentiate(jd)
        p_sun, v_sun = kernel[0, 10].compute_and_differentiate(jd)
        p = (p_emb + p_e - p_sun) / AU_KM
        v = (v_emb + v_e - v_sun) / AU_KM
        lines.append(f"{jd:.2f} " + " ".join(f"{x:.17e}" for x in (*p, *v)))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
