#!/usr/bin/env python3
"""Writes tests/time/fixtures/tdb_minus_tt_erfa.txt: TDB-TT from pyerfa's dtdb over -3000 to +3000.

Each line: whole Julian day, fraction, UT fraction, east longitude (rad), u (km), v (km), dtdb (s).
Run with the project's virtualenv: .venv/bin/python tools/make_tdb_fixture.py
"""
import pathlib

import erfa

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "time" / "fixtures" / "tdb_minus_tt_erfa.txt"

# Geocentre and two observatories (spin-axis and equatorial-plane distances in km).
SITES = [(0.0, 0.0, 0.0), (-1.5538, 5371.04, 3515.67), (2.7356, 6116.02, -1462.85)]


def main():
    lines = [f"# pyerfa {erfa.__version__} (ERFA {erfa.version.erfa_version}) dtdb"]
    for year in range(-3000, 3001, 250):
        # About the same date each year; only the spread over the span matters.
        day = int(2451545 + (year - 2000) * 365.25)
        for k, fraction in enumerate((0.0, 0.1234567, 0.75)):
            elong, u, v = SITES[(year // 250 + k) % len(SITES)]
            ut = (fraction + 0.5) % 1.0
            value = erfa.dtdb(float(day), fraction, ut, elong, u, v)
            lines.append(f"{day} {fraction!r} {ut!r} {elong!r} {u!r} {v!r} {float(value)!r}")
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
