#!/usr/bin/env python3
"""Writes tests/time/fixtures/refraction_erfa.txt: refraction from pyerfa's refco constants applied by atioq.

For each weather case and altitude, the observed zenith distance of an object on the meridian is taken from
erfa.atioq twice, with the refco constants and with none; their difference is the refraction that ERFA applies at
that (unrefracted) altitude. Each line: pressure (hPa), temperature (C), humidity (0-1), wavelength (um),
altitude (rad), refraction (rad).
Run with the project's virtualenv: .venv/bin/python tools/make_refraction_fixture.py
"""
import math
import pathlib

import erfa

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "time" / "fixtures" / "refraction_erfa.txt"
WEATHER = [
    (1013.25, 15.0, 0.5, 0.55),
    (800.0, -10.0, 0.2, 0.40),
    (1013.25, 30.0, 0.9, 0.70),
    (1013.25, 30.0, 0.9, 2.0e5),  # radio
    (600.0, 0.0, 0.0, 150.0),  # radio just above the optical limit
    (20000.0, 250.0, 1.5, 0.05),  # outside every clamp
]
ALTITUDES_DEG = [0.5, 2.0, 5.0, 15.0, 30.0, 45.0, 60.0, 75.0, 89.0]


def observed_zenith_distance(dec, refa, refb):
    astrom = erfa.apio(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, refa, refb)
    _, zob, _, _, _ = erfa.atioq(0.0, dec, astrom)
    return float(zob)


def main():
    lines = [f"# pyerfa {erfa.__version__} (ERFA {erfa.version.erfa_version}) refco + apio + atioq"]
    for p, t, rh, wl in WEATHER:
        refa, refb = erfa.refco(p, t, rh, wl)
        for alt_deg in ALTITUDES_DEG:
            dec = math.radians(90.0 - alt_deg)  # observer on the equator, object on the meridian to the north
            z_geo = observed_zenith_distance(dec, 0.0, 0.0)
            z_obs = observed_zenith_distance(dec, refa, refb)
            lines.append(f"{p!r} {t!r} {rh!r} {wl!r} {math.pi / 2 - z_geo!r} {z_geo - z_obs!r}")
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
