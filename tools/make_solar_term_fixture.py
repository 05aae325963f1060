#!/usr/bin/env python3
"""Writes tests/bazi/fixtures/solar_terms_de421.txt: the 24 solar terms of every year 1900-2049 from Skyfield + DE421.

A solar term k is the instant at which the Sun's apparent geocentric longitude in the true ecliptic and equinox of
date reaches (270 + 15 k) mod 360 degrees. Skyfield 1.55 (DE421 from skyfield-data 7.0.0, its built-in time scales)
finds each to 1 ms with find_discrete. Lines "k tt_day tt_fraction ut1_jd": TT as Skyfield's split Julian date
(whole day and fraction), UT1 with Skyfield's own delta T.
Run with the project's virtualenv: .venv/bin/python tools/make_solar_term_fixture.py (about two minutes).
"""
import os
import pathlib

import numpy as np
import skyfield
import skyfield_data
from skyfield import searchlib
from skyfield.api import load, load_file
from skyfield.framelib import ecliptic_frame

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "bazi" / "fixtures" / "solar_terms_de421.txt"
FIRST_YEAR, END_YEAR = 1900, 2050


def main():
    eph = load_file(os.path.join(os.path.dirname(skyfield_data.__file__), "data", "de421.bsp"))
    ts = load.timescale(builtin=True)
    earth, sun = eph["earth"], eph["sun"]

    def sector(t):
        _, lon, _ = earth.at(t).observe(sun).apparent().frame_latlon(ecliptic_frame)
        return np.floor(lon.degrees / 15.0).astype(int) % 24

    sector.step_days = 5
    lines = [f"# Skyfield {skyfield.__version__} + DE421, apparent geocentric ecliptic longitude of date:"
             " k tt_day tt_fraction ut1_jd"]
    for year in range(FIRST_YEAR, END_YEAR):
        times, sectors = searchlib.find_discrete(ts.tt(year, 1, 1), ts.tt(year + 1, 1, 1), sector)
        for t, s in zip(times, sectors):
            k = (int(s) - 18) % 24
            lines.append(f"{k} {int(t.whole)} {float(t.tt_fraction)!r} {float(t.ut1)!r}")
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
