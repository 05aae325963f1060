"""Heliocentric reference positions of the nine planetary-system barycentres from DE431.

DE431 is read as compressed in the Swiss Ephemeris data files of Debian's swe-standard-data (4.0-20221111, within
about 0.001" of DE431 over -5400..+5400) through pyswisseph:

    apt-get install -y swe-standard-data          # found through dpkg, or name them in SWE_EPHE_PATH
    .venv/bin/pip install pyswisseph

Positions are geometric (no light time, aberration, deflection or nutation), relative to the Sun's centre, taken in
the ICRS and rotated about x by 84381.406" into the theory's J2000 ecliptic (no frame bias). The Earth-Moon
barycentre is the Earth plus the Moon fraction 0.012150584395829193 of the geocentric Moon. Units: km.
"""
import importlib.metadata
import math
import os
import subprocess

import numpy as np

import swe_ephe

KM_PER_AU = 149597870.7
OBLIQUITY = 84381.406 / 3600.0 * math.pi / 180.0
MOON_FRACTION = 0.012150584395829193


def _swe():
    import swisseph as swe
    swe.set_ephe_path(swe_ephe.ephe_path(("swe-standard-data",)))
    return swe


def reference_version():
    swe = _swe()
    try:
        package = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "swe-standard-data"], capture_output=True,
                                 text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        package = "unknown"
    return "DE431 via Swiss Ephemeris data files (Debian swe-standard-data %s), pyswisseph %s (Swiss Ephemeris %s)" % (
        package, importlib.metadata.version("pyswisseph"), swe.version)


def heliocentric_ecliptic(body, jd):
    """(n, 3) km positions of barycentre record `body` (1..9) at TDB Julian dates `jd`."""
    swe = _swe()
    base = (swe.FLG_SWIEPH | swe.FLG_J2000 | swe.FLG_EQUATORIAL | swe.FLG_XYZ | swe.FLG_TRUEPOS |
            swe.FLG_NONUT | swe.FLG_ICRS | swe.FLG_NOABERR | swe.FLG_NOGDEFL)
    ids = {1: swe.MERCURY, 2: swe.VENUS, 3: swe.EARTH, 4: swe.MARS, 5: swe.JUPITER, 6: swe.SATURN,
           7: swe.URANUS, 8: swe.NEPTUNE, 9: swe.PLUTO}
    out = np.empty((len(jd), 3))
    for i, t in enumerate(jd):
        xyz, flags = swe.calc(float(t), ids[body], base | swe.FLG_HELCTR)
        if not flags & swe.FLG_SWIEPH:
            raise RuntimeError("Swiss Ephemeris files not used at JD %r" % t)
        p = np.array(xyz[:3])
        if body == 3:
            moon, mflags = swe.calc(float(t), swe.MOON, base)
            if not mflags & swe.FLG_SWIEPH:
                raise RuntimeError("Swiss Ephemeris moon file not used at JD %r" % t)
            p = p + MOON_FRACTION * np.array(moon[:3])
        out[i] = p
    out *= KM_PER_AU
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    y = c * out[:, 1] + s * out[:, 2]
    z = -s * out[:, 1] + c * out[:, 2]
    out[:, 1] = y
    out[:, 2] = z
    return out
