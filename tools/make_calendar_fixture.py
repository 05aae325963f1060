#!/usr/bin/env python3
"""Writes tests/time/fixtures/calendar_erfa.txt: Gregorian dates after the 1582 reform and their Julian dates
from pyerfa's cal2jd and jd2cal (which are Gregorian throughout, so only dates from 1582-10-15 compare).

Lines "C year month day mjd" (cal2jd: MJD of 0h) and "J day fraction year month day fd" (jd2cal of the split
Julian date day + fraction, fd the fraction of the civil day).
Run with the project's virtualenv: .venv/bin/python tools/make_calendar_fixture.py
"""
import pathlib

import erfa

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "time" / "fixtures" / "calendar_erfa.txt"


def main():
    lines = [f"# pyerfa {erfa.__version__} (ERFA {erfa.version.erfa_version}) cal2jd, jd2cal"]
    dates = [(1582, 10, 15), (1600, 2, 29), (1700, 3, 1), (1899, 12, 31), (1900, 3, 1), (2000, 1, 1),
             (2000, 2, 29), (2024, 7, 2), (2100, 2, 28), (2400, 12, 31), (2999, 6, 15)]
    for y, m, d in dates:
        djm0, djm = erfa.cal2jd(y, m, d)
        lines.append(f"C {y} {m} {d} {float(djm)!r}")
    for k in range(40):
        day = 2299161 + k * 17707  # 1582-10-16 to about 3470
        fraction = (k * 0.137) % 1.0
        y, m, d, fd = erfa.jd2cal(float(day), fraction)
        lines.append(f"J {day} {fraction!r} {int(y)} {int(m)} {int(d)} {float(fd)!r}")
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
