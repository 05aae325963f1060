#!/usr/bin/env python3
"""Writes src/theories/satellite_tables.cpp and tests/data/satellites/reference_positions.txt.

Fits the segment-fitted records of Phobos (401) and Deimos (402) w.r.t. the centre of Mars (499), Triton (801)
w.r.t. 899 and Charon (901) w.r.t. 999, and the two-angle records of Nix, Hydra, Kerberos and Styx (902 to 905)
w.r.t. 999, to the Swiss Ephemeris satellite files of Debian's swe-sat-data (sepm9401.se1 and kin, read through
pyswisseph with the planet centres of swe-standard-data).

Frame: the theories' J2000 ecliptic is ICRF rotated about x by 84381.406 arcseconds (no frame bias); the ICRS
equatorial vectors of the reference are rotated here. Time: the reference's TT is used as TDB (the difference,
below 2 ms, moves Phobos by less than 5 m).

Where a record's window reaches past the span that the reference file covers, the positions fitted there come from
a mean-element model (a Kepler ellipse with linearly precessing node and pericentre and a quadratic mean longitude)
least-squares fitted to the reference over the covered span; the small moons' model is an ellipse about the
Pluto-Charon barycentre plus Pluto's reflex motion from Charon's model.

Usage: tools/gen_satellite_tables.py [--ephe DIR:DIR] [--cache DIR]
The output depends only on the reference files: every sample time comes from a seeded generator, and the cache
(reference positions keyed by body and sample set) only saves reading time.
"""
import argparse
import hashlib
import math
import pathlib
import sys

import numpy as np
from scipy.optimize import least_squares

import swe_ephe

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src" / "theories" / "satellite_tables.cpp"
FIXTURE = ROOT / "tests" / "data" / "satellites" / "reference_positions.txt"

KM_PER_AU = 149597870.7
J2000 = 2451545.0
DAYS_PER_CENTURY = 36525.0
OBLIQUITY = 84381.406 / 3600.0 * math.pi / 180.0
CHARON_FRACTION = 0.10877361223122109  # Charon's share of the Pluto system mass, as the evaluator composes it

# Swiss Ephemeris body numbers of the planet centres.
SWE_MARS, SWE_JUPITER, SWE_NEPTUNE, SWE_PLUTO = 4, 5, 8, 9

# The spans of the reference files (Julian dates), a day inside the first and last instants they answer; the Phobos
# file stops answering at JD 2462296 (2029 Aug) although its header runs to 2047.
REFERENCE_SPANS = {
    401: (2415016.0, 2462290.0),
    402: (2378492.0, 2524599.0),
    501: (2378492.0, 2524599.0), 502: (2378492.0, 2524599.0),
    503: (2378492.0, 2524599.0), 504: (2378492.0, 2524599.0),
    801: (2396760.0, 2469811.0),
    901: (2415030.0, 2488069.0), 902: (2415030.0, 2488069.0), 903: (2415030.0, 2488069.0),
    904: (2415030.0, 2488069.0), 905: (2415030.0, 2488069.0),
}
CENTRES = {4: SWE_MARS, 5: SWE_JUPITER, 8: SWE_NEPTUNE, 9: SWE_PLUTO}

# The segment-fitted records: window, segments, blending and the row structure of each.
FITTED = [
    dict(id=401, name="Phobos", start=2305447.5, end=2670691.5, seg_len=365.25, blend=7.0, seg_count=1000,
         lon_count=5, g_deg=2, g_harm=16, s_deg=6, s_harm=2, a_deg=1, pole="mean",
         lon_poly=[2878419.6279732604, 719617.658946555, 0.21987985879567012, -1.1670693149302138e-06,
                   1.7776324584072085e-07],
         radius0=9375.096158451744, rates=(159.0, -159.0), minimax_steps=5),
    dict(id=402, name="Deimos", start=2305447.5, end=2670691.5, seg_len=365.25, blend=7.0, seg_count=1000,
         lon_count=5, g_deg=2, g_harm=16, s_deg=6, s_harm=2, a_deg=1, pole="mean", rates=(6.6, -6.6),
         minimax_steps=5),
    dict(id=801, name="Triton", start=2378496.5, end=2524592.5, seg_len=365.25, blend=14.0, seg_count=400,
         lon_count=3, g_deg=2, g_harm=32, s_deg=4, s_harm=4, a_deg=2, pole="cone", rates=(0.5, -0.5)),
    dict(id=901, name="Charon", start=2378497.5, end=2524591.5, seg_len=365.25, blend=14.0, seg_count=400,
         lon_count=3, g_deg=1, g_harm=12, s_deg=4, s_harm=1, a_deg=1, pole="mean", rates=(0.0, 0.0)),
]
SMALL = [
    dict(id=902, name="Nix", a=48694.0), dict(id=903, name="Hydra", a=64738.0),
    dict(id=904, name="Kerberos", a=57783.0), dict(id=905, name="Styx", a=42656.0),
]
SMALL_WINDOW = (2378497.5, 2524591.5)
SMALL_TERMS, SMALL_DEGREE = 300, 1
SMALL_MINIMAX_STEPS = 5
CHARON_A = 19596.0

# Printed resolution of the coefficients: 1e-6 km in the distance rows, 1e-11 rad in the longitude rows.
RESOLUTION = (1e-6, 1e-11, 1e-6)


# ----------------------------------------------------------------------------------------------------------------
# Reference positions


class Reference:
    def __init__(self, ephe, cache):
        import swisseph as swe
        self.swe = swe
        swe.set_ephe_path(ephe)
        self.flags = (swe.FLG_SWIEPH | swe.FLG_J2000 | swe.FLG_XYZ | swe.FLG_EQUATORIAL | swe.FLG_ICRS |
                      swe.FLG_TRUEPOS | swe.FLG_NOABERR | swe.FLG_NOGDEFL | swe.FLG_HELCTR | swe.FLG_SPEED)
        self.cache = pathlib.Path(cache) if cache else None
        if self.cache:
            self.cache.mkdir(parents=True, exist_ok=True)

    def states(self, naif, jd):
        """Planetocentric states (km, km/day) in the J2000 ecliptic at Julian dates jd (inside the span)."""
        jd = np.asarray(jd, dtype=float)
        key = hashlib.sha256(np.int64(naif).tobytes() + jd.tobytes()).hexdigest()[:24]
        path = self.cache / f"{naif}_{key}.npy" if self.cache else None
        if path and path.exists():
            return np.load(path)
        swe = self.swe
        centre = CENTRES[naif // 100]
        out = np.empty((len(jd), 6))
        for i, t in enumerate(jd):
            m = swe.calc(float(t), 9000 + naif, self.flags)[0]
            p = swe.calc(float(t), centre, self.flags | swe.FLG_CENTER_BODY)[0]
            out[i] = np.subtract(m, p)
        out *= KM_PER_AU
        out = equatorial_to_ecliptic(out)
        if path:
            np.save(path, out)
        return out


def equatorial_to_ecliptic(v):
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    out = v.copy()
    for k in range(0, v.shape[1], 3):
        y, z = v[:, k + 1], v[:, k + 2]
        out[:, k + 1] = c * y + s * z
        out[:, k + 2] = -s * y + c * z
    return out


def stratified_times(a, b, count, rng):
    """count instants in [a, b], one uniformly at random in each of count equal cells."""
    edges = np.linspace(a, b, count + 1)
    return edges[:-1] + (edges[1:] - edges[:-1]) * rng.random(count)


# ----------------------------------------------------------------------------------------------------------------
# Frames and the mean-element model


def frame_from_pole(pole):
    """Columns: ascending node of the plane on the ecliptic, the in-plane normal to it, the pole."""
    pole = pole / np.linalg.norm(pole)
    node = np.cross([0.0, 0.0, 1.0], pole)
    node /= np.linalg.norm(node)
    return np.column_stack([node, np.cross(pole, node), pole])


def mean_pole(states):
    h = np.cross(states[:, :3], states[:, 3:])
    h /= np.linalg.norm(h, axis=1)[:, None]
    return h.mean(axis=0)


def cone_axis(states):
    """Axis of the cone that the orbit poles trace: the normal of the plane through their tips."""
    h = np.cross(states[:, :3], states[:, 3:])
    h /= np.linalg.norm(h, axis=1)[:, None]
    w, v = np.linalg.eigh(np.cov(h.T))
    axis = v[:, 0]
    return axis if axis @ h.mean(axis=0) > 0 else -axis


def wrap(a):
    return (a + math.pi) % (2.0 * math.pi) - math.pi


def kepler_positions(p, tau):
    """Precessing ellipse in its own frame; p = a, e cos w0, e sin w0, w1, i cos O0, i sin O0, O1, L0, L1, L2.

    w is the longitude of pericentre and O the node, both linear in tau (centuries); L = L0 + L1 tau + L2 tau^2.
    """
    a, k0, h0, w1, q0, p0, o1, l0, l1, l2 = p
    e = math.hypot(k0, h0)
    inc = math.hypot(q0, p0)
    varpi = math.atan2(h0, k0) + w1 * tau
    node = math.atan2(p0, q0) + o1 * tau
    lam = l0 + l1 * tau + l2 * tau * tau
    m = lam - varpi
    ecc = m + e * np.sin(m)
    for _ in range(8):
        ecc = ecc - (ecc - e * np.sin(ecc) - m) / (1.0 - e * np.cos(ecc))
    x = a * (np.cos(ecc) - e)
    y = a * math.sqrt(1.0 - e * e) * np.sin(ecc)
    om = varpi - node
    co, so = np.cos(om), np.sin(om)
    x1, y1 = co * x - so * y, so * x + co * y
    ci, si = math.cos(inc), math.sin(inc)
    y2, z2 = ci * y1, si * y1
    cn, sn = np.cos(node), np.sin(node)
    return np.column_stack([cn * x1 - sn * y2, sn * x1 + cn * y2, z2])


def argument_of_latitude(pos, vel):
    """Angle from the ascending node on the frame's plane to the position, in the instantaneous orbit plane."""
    h = np.cross(pos, vel)
    h /= np.linalg.norm(h, axis=1)[:, None]
    node = np.column_stack([-h[:, 1], h[:, 0], np.zeros(len(h))])
    node /= np.linalg.norm(node, axis=1)[:, None]
    return np.arctan2(np.einsum("ij,ij->i", np.cross(node, pos), h), np.einsum("ij,ij->i", node, pos))


def unwrapped_longitude(jd, theta, rate, epoch):
    """Continuous longitude from wrapped values along the sample order, guided by a mean rate (rad/day)."""
    guide = rate * (np.asarray(jd) - epoch)
    return guide + np.unwrap(wrap(theta - guide))


class MeanElementModel:
    """A precessing ellipse least-squares fitted to states over the covered span."""

    def __init__(self, jd, states, frame, rates_deg_per_year, epoch, rate):
        self.frame, self.epoch = frame, epoch
        local = states[:, :3] @ frame
        tau = (jd - epoch) / DAYS_PER_CENTURY
        theta = unwrapped_longitude(jd, np.arctan2(local[:, 1], local[:, 0]), rate, epoch)
        a0 = float(np.mean(np.linalg.norm(local, axis=1)))
        l_fit = np.polyfit(tau, theta, 2)
        # Start the node and inclination from the orbit pole nearest the epoch.
        h = np.cross(local, states[:, 3:] @ frame)
        h0 = h[np.argmin(np.abs(jd - epoch))]
        h0 = h0 / np.linalg.norm(h0)
        inc = math.acos(max(-1.0, min(1.0, h0[2])))
        node = math.atan2(h0[0], -h0[1])
        per_century = math.radians(100.0)
        p0 = np.array([a0, 1e-4, 0.0, rates_deg_per_year[0] * per_century, inc * math.cos(node),
                       inc * math.sin(node), rates_deg_per_year[1] * per_century, l_fit[2], l_fit[1], l_fit[0]])
        self.p = least_squares(lambda p: (kepler_positions(p, tau) - local).ravel(), p0, x_scale="jac",
                               method="lm", max_nfev=4000).x
        self.rms = float(np.sqrt(np.mean(np.sum((kepler_positions(self.p, tau) - local) ** 2, axis=1))))

    def positions(self, jd):
        return kepler_positions(self.p, (np.asarray(jd) - self.epoch) / DAYS_PER_CENTURY) @ self.frame.T


# ----------------------------------------------------------------------------------------------------------------
# Truth over a record's window: the reference inside its span, the model outside


class Truth:
    def __init__(self, ref, naif, rates, pole_kind, rng, charon_truth=None):
        self.ref, self.naif = ref, naif
        self.span = REFERENCE_SPANS[naif]
        a, b = self.span
        self.epoch = 0.5 * (a + b)
        self.charon = charon_truth
        jd = stratified_times(a, b, 8000, rng)
        st = self.barycentric(jd)
        # Mean motion from a densely sampled stretch, to follow the longitude between the sparse samples.
        dense = self.epoch + np.arange(-1000, 1000) * 0.02
        dst = self.barycentric(dense)
        dframe = frame_from_pole(mean_pole(dst))
        loc = dst[:, :3] @ dframe
        self.rate = float(np.polyfit(dense - self.epoch, np.unwrap(np.arctan2(loc[:, 1], loc[:, 0])), 1)[0])
        frame = frame_from_pole(cone_axis(st) if pole_kind == "cone" else mean_pole(st))
        self.model = MeanElementModel(jd, st, frame, rates, self.epoch, self.rate)

    def barycentric(self, jd):
        """Reference states; for the small moons relative to the Pluto-Charon barycentre."""
        st = self.ref.states(self.naif, jd)
        if self.charon is not None:
            st = st - CHARON_FRACTION * self.ref.states(901, jd)
        return st

    def positions(self, jd):
        st, inside = self.states(jd)
        return st[:, :3], inside

    def states(self, jd):
        """Positions and velocities; the model's velocities by central differences over 1e-3 day."""
        jd = np.asarray(jd, dtype=float)
        inside = (jd >= self.span[0]) & (jd <= self.span[1])
        out = np.empty((len(jd), 6))
        if inside.any():
            out[inside] = self.ref.states(self.naif, jd[inside])
        if (~inside).any():
            t = jd[~inside]
            out[~inside, :3] = self.model_positions(t)
            out[~inside, 3:] = (self.model_positions(t + 1e-3) - self.model_positions(t - 1e-3)) / 2e-3
        return out, inside

    def model_positions(self, jd):
        pos = self.model.positions(jd)
        if self.charon is not None:
            pos = pos + CHARON_FRACTION * self.charon.model.positions(jd)
        return pos


# ----------------------------------------------------------------------------------------------------------------
# The theories' series, as the evaluator forms them


def century(jd):
    return (np.asarray(jd) - J2000) / DAYS_PER_CENTURY


def polyval_t(coefs, jd):
    t = century(jd)
    acc = np.zeros_like(t)
    for c in reversed(coefs):
        acc = acc * t + c
    return acc


def cheb_basis(x, n):
    out = [np.ones_like(x)]
    if n >= 1:
        out.append(x)
    for k in range(1, n):
        out.append(2.0 * x * out[k] - out[k - 1])
    return out


def cheb_var(jd, a, b):
    return (np.asarray(jd) - 0.5 * (a + b)) / (0.5 * (b - a))


def global_basis(r, jd, lam):
    cols = cheb_basis(cheb_var(jd, r["start"], r["end"]), r["g_deg"])
    for j in range(1, r["g_harm"] + 1):
        cols += [np.cos(j * lam), np.sin(j * lam)]
    return np.column_stack(cols)


def segment_bounds(r, k):
    s = r["start"] + k * r["seg_len"]
    e = r["end"] if k + 1 == r["seg_count"] else s + r["seg_len"]
    return s, e


def segment_basis(r, k, jd, lam):
    s, e = segment_bounds(r, k)
    basis = cheb_basis(cheb_var(jd, s, e), max(r["s_deg"], r["a_deg"]))
    cols = basis[:r["s_deg"] + 1]
    for j in range(1, r["s_harm"] + 1):
        cj, sj = np.cos(j * lam), np.sin(j * lam)
        cols += [b * cj for b in basis[:r["a_deg"] + 1]] + [b * sj for b in basis[:r["a_deg"] + 1]]
    return np.column_stack(cols)


def blended_segments(r, seg, jd, lam):
    """The blended segment part of the three coordinates at jd (arrays), with the evaluator's rules."""
    d = np.asarray(jd) - r["start"]
    k = np.clip(np.floor(d / r["seg_len"]).astype(np.int64), 0, r["seg_count"] - 1)
    h = r["blend"] / 2.0
    out = np.zeros((len(d), 3))
    for kk in np.unique(k):
        idx = np.nonzero(k == kk)[0]
        t, lm = np.asarray(jd)[idx], lam[idx]
        b = d[idx] - kk * r["seg_len"]

        def series(n):
            return segment_basis(r, n, t, lm) @ seg[n].T

        val = series(kk)
        if r["blend"] > 0.0:
            if kk > 0:
                m = b < h
                if m.any():
                    w = hermite(r, t[m], r["start"] + kk * r["seg_len"] - h)[:, None]
                    val[m] = w * val[m] + (1.0 - w) * series(kk - 1)[m]
            if kk + 1 < r["seg_count"]:
                m = (b > r["seg_len"] - h) & ~((kk > 0) & (b < h))
                if m.any():
                    w = hermite(r, t[m], r["start"] + (kk + 1) * r["seg_len"] - h)[:, None]
                    val[m] = w * series(kk + 1)[m] + (1.0 - w) * val[m]
        out[idx] = val
    return out


def hermite(r, jd, t0):
    a = (jd - t0) / r["blend"]
    return a * a * (3.0 - 2.0 * a)


def fitted_positions(r, frame, lon, glob, seg, jd):
    jd = np.asarray(jd, dtype=float)
    lam = polyval_t(lon, jd)
    val = global_basis(r, jd, lam) @ glob.T + blended_segments(r, seg, jd, lam)
    rho, theta, w = val[:, 0], lam + val[:, 1], val[:, 2]
    return np.column_stack([rho * np.cos(theta), rho * np.sin(theta), w]) @ frame.T


def small_positions(rec, jd):
    jd = np.asarray(jd, dtype=float)
    lam, phi = polyval_t(rec["lon"], jd), polyval_t(rec["phi"], jd)
    val = small_basis(rec["mult"], jd, lam, phi) @ rec["coefs"].T
    rho, theta, w = val[:, 0], lam + val[:, 1], val[:, 2]
    return np.column_stack([rho * np.cos(theta), rho * np.sin(theta), w]) @ rec["frame"].T


def small_basis(mult, jd, lam, phi):
    cols = cheb_basis(cheb_var(jd, *SMALL_WINDOW), SMALL_DEGREE)
    for m1, m2 in mult:
        arg = m1 * lam + m2 * phi
        cols += [np.cos(arg), np.sin(arg)]
    return np.column_stack(cols)


# ----------------------------------------------------------------------------------------------------------------
# Fitting


def orbital_coordinates(pos, frame, lam):
    """(radius in the plane, longitude offset from lam, height); the offset is unwrapped along the time order."""
    local = pos @ frame
    rho = np.hypot(local[:, 0], local[:, 1])
    off = np.unwrap(wrap(np.arctan2(local[:, 1], local[:, 0]) - lam))
    off -= 2.0 * math.pi * round(float(np.median(off)) / (2.0 * math.pi))
    return np.column_stack([rho, off, local[:, 2]])


def quantize(values, resolution):
    """Rounds every number to the printed resolution; returns the numbers and their texts."""
    texts, nums = [], []
    for v in np.asarray(values, dtype=float).ravel():
        if v == 0.0 or abs(v) < resolution / 2.0:
            texts.append("0.0")
            nums.append(0.0)
            continue
        digits = int(math.floor(math.log10(abs(v)))) - int(math.floor(math.log10(resolution))) + 1
        digits = max(1, min(17, digits))
        text = repr(float(f"{v:.{digits}g}"))
        texts.append(text)
        nums.append(float(text))
    return np.array(nums).reshape(np.shape(values)), texts


def fit_fitted(r, truth, rng):
    start, end = r["start"], r["end"]
    n_seg = 700 if r["g_harm"] <= 16 else 900
    per_seg = []
    for k in range(r["seg_count"]):
        s, e = segment_bounds(r, k)
        a, b = max(start, s - r["blend"] / 2.0), min(end, e + r["blend"] / 2.0)
        per_seg.append(np.sort(stratified_times(a, b, n_seg, rng)))
    jd = np.concatenate(per_seg)
    st, inside = truth.states(jd)
    pos = st[:, :3]
    if r["pole"] == "cone":
        # The plane that the orbit precesses about: the inclination to it stays constant, and with the argument of
        # latitude as the angle the harmonics of every coordinate keep constant amplitudes.
        frame = truth.model.frame
    else:
        frame = frame_from_pole(mean_pole_of_span(truth))
    # Mean longitude: the printed polynomial, or a fit to the longitude (or argument of latitude) in the frame.
    if "lon_poly" in r:
        lon = np.array(r["lon_poly"])
        lon_text = [repr(v) for v in r["lon_poly"]]
    else:
        local = pos @ frame
        if r["pole"] == "cone":
            angle = argument_of_latitude(local, st[:, 3:] @ frame)
        else:
            angle = np.arctan2(local[:, 1], local[:, 0])
        theta = unwrapped_longitude(jd, angle, truth.rate, truth.epoch)
        lon = np.polynomial.polynomial.polyfit(century(jd), theta, r["lon_count"] - 1)
        lon, lon_text = quantize(lon, 1e-13)
    lam = polyval_t(lon, jd)
    coords = orbital_coordinates(pos, frame, lam)
    # Where a segment holds both, the reference outweighs the model, and the model leaves the last month before the
    # span to the segment's own bend, so that no step between model and reference enters the span.
    a, b = truth.span
    near = np.minimum(np.abs(jd - a), np.abs(jd - b)) < 30.0
    weight = np.where(inside, 1.0, np.where(near, 1e-6, 1e-3))

    seg = np.zeros((r["seg_count"], 3, r["s_deg"] + 1 + 2 * r["s_harm"] * (r["a_deg"] + 1)))
    glob = np.zeros((3, r["g_deg"] + 1 + 2 * r["g_harm"]))
    offsets = np.cumsum([0] + [len(x) for x in per_seg])
    sub = slice(None, None, 5)
    gb = global_basis(r, jd[sub], lam[sub])
    passes = 3
    for p in range(passes):
        # Global rows against what the segments leave, then every segment against what the global rows leave.
        seg_part = np.vstack([segment_basis(r, k, per_seg[k], lam[offsets[k]:offsets[k + 1]]) @ seg[k].T
                              for k in range(r["seg_count"])])
        target = coords - seg_part
        for c in range(3):
            y = target[sub, c]
            if c == 0 and "radius0" in r:
                sol = np.linalg.lstsq(gb[:, 1:], y - r["radius0"], rcond=None)[0]
                glob[c] = np.concatenate([[r["radius0"]], sol])
            else:
                glob[c] = np.linalg.lstsq(gb, y, rcond=None)[0]
        glob, _ = quantize(glob, 1e-9)
        if "radius0" in r:
            glob[0, 0] = r["radius0"]
        resid = coords - global_basis(r, jd, lam) @ glob.T
        steps = r.get("minimax_steps", 0) if p + 1 == passes else 0
        scale = np.array([1.0, glob[0, 0], 1.0])  # the longitude row in km
        for k in range(r["seg_count"]):
            sl = slice(offsets[k], offsets[k + 1])
            bk = segment_basis(r, k, per_seg[k], lam[sl])
            seg[k] = segment_fit(bk, resid[sl], weight[sl], scale, steps)
    glob_q, glob_text = quantize(glob, 1e-9)
    if "radius0" in r:
        glob_q[0, 0] = r["radius0"]
        glob_text[0] = repr(r["radius0"])
    seg_q = np.empty_like(seg)
    seg_text = np.empty(seg.shape, dtype=object)
    for c in range(3):
        seg_q[:, c, :], t = quantize(seg[:, c, :], RESOLUTION[c])
        seg_text[:, c, :] = np.array(t, dtype=object).reshape(seg[:, c, :].shape)
    return dict(frame=frame, lon=lon, lon_text=lon_text, glob=glob_q, glob_text=glob_text, seg=seg_q,
                seg_text=list(seg_text.ravel()))


def segment_fit(basis, resid, weight, scale, steps):
    """Weighted least squares of one segment's rows. With steps > 0, in a segment of one weight throughout (the
    reference or the model, not both), as many Lawson steps then reweight each sample by its distance error: the
    largest error falls where the rows cannot follow the orbit, at the cost of some rms."""
    wk = np.sqrt(weight)[:, None]
    sol = np.linalg.lstsq(basis * wk, resid * wk, rcond=None)[0]
    if steps and np.ptp(weight) == 0.0:
        lawson = np.ones(len(resid))
        for _ in range(steps):
            err = np.sqrt(np.sum(((resid - basis @ sol) * scale) ** 2, axis=1))
            lawson *= err + 1e-3 * err.mean()
            lawson /= lawson.mean()
            wk = np.sqrt(weight * lawson)[:, None]
            sol = np.linalg.lstsq(basis * wk, resid * wk, rcond=None)[0]
    return sol.T


def mean_pole_of_span(truth):
    a, b = truth.span
    jd = np.linspace(a, b, 6001)
    st = truth.ref.states(truth.naif, jd)
    return mean_pole(st)


def weighted_lstsq(basis, y, weight):
    """Least squares by the normal equations: the columns are sines and cosines of distinct frequencies over many
    periods, nearly orthogonal, so the equations stay well conditioned."""
    a = basis * weight
    return np.linalg.solve(a.T @ a, a.T @ (y * weight))


def free_precession_rate(jd, angle, resid, weight, row):
    """Rate (rad/day, in (0, 0.01] for row 0, [-0.01, 0) for row 2) that maximises the amplitude of
    resid[:, row] at the angle minus the rate times the time: the precession of the free eccentricity (radius row)
    or of the free inclination (height row)."""
    t = np.asarray(jd) - J2000
    y = resid[:, row] * weight[:, 0] * np.exp(-1j * angle)
    grid = np.arange(1, 5001) * 2e-6 * (1.0 if row == 0 else -1.0)

    def power(rates):
        return np.array([abs(np.sum(y * np.exp(1j * r * t))) for r in np.atleast_1d(rates)])

    best = float(grid[int(np.argmax(np.concatenate([power(grid[i:i + 500]) for i in range(0, len(grid), 500)])))])
    lo, hi = best - 2e-6, best + 2e-6
    golden = (math.sqrt(5.0) - 1.0) / 2.0
    for _ in range(40):
        a, b = hi - golden * (hi - lo), lo + golden * (hi - lo)
        if power(a)[0] > power(b)[0]:
            hi = b
        else:
            lo = a
    return 0.5 * (lo + hi)


def fit_small_terms(m, jd, inside, coords, weight, lon, phi_poly):
    """The 300 terms over the two angles, the first 17 fixed and the rest chosen by amplitude; returns the
    multipliers, the coefficients, the largest error (km) at the samples inside the reference span and what the
    fixed terms leave."""
    lam, phi = polyval_t(lon, jd), polyval_t(phi_poly, jd)
    scale = np.array([1.0, m["a"], 1.0])  # compare the longitude row in km
    fixed = [(j, 0) for j in range(1, 17)] + [(-1, 1)]
    base = small_basis(fixed, jd, lam, phi)
    resid = coords - base @ weighted_lstsq(base, coords, weight)
    # Rank the other arguments by the amplitude they take in what the fixed terms leave.
    cands = [(m1, m2) for m2 in range(0, 9) for m1 in range(-40, 41)
             if (m2 > 0 or m1 > 0) and (m1, m2) not in fixed]
    score = []
    for m1, m2 in cands:
        arg = m1 * lam + m2 * phi
        c, s = np.cos(arg), np.sin(arg)
        amp = (2.0 / len(jd)) * np.hypot(resid.T @ c, resid.T @ s) * scale
        score.append(float(np.sum(amp ** 2)))
    order = sorted(range(len(cands)), key=lambda i: (-score[i], i))
    mult = fixed + [cands[i] for i in order[:SMALL_TERMS - len(fixed)]]
    basis = small_basis(mult, jd, lam, phi)
    coefs = weighted_lstsq(basis, coords, weight)
    # Lawson steps reweight the samples inside the reference span by their distance error, for a smaller largest
    # error there; the model's samples outside keep their weight.
    w2 = weight[:, 0] ** 2
    for _ in range(SMALL_MINIMAX_STEPS):
        err = np.sqrt(np.sum(((coords - basis @ coefs) * scale) ** 2, axis=1))
        w2 = np.where(inside, w2 * (err + 1e-3 * err.mean()), w2)
        w2[inside] /= w2[inside].mean()
        coefs = weighted_lstsq(basis, coords, np.sqrt(w2)[:, None])
    coefs = coefs.T
    q = np.empty_like(coefs)
    text = []
    for c in range(3):
        q[c], t = quantize(coefs[c], RESOLUTION[c])
        text += t
    fit = basis[inside] @ q.T
    d = np.hypot(coords[inside, 0] - fit[:, 0], coords[inside, 2] - fit[:, 2])
    d = np.hypot(d, coords[inside, 0] * (coords[inside, 1] - fit[:, 1]))
    return mult, q, text, float(d.max()), resid


def fit_small(m, truth, charon_lon, rng):
    a, b = SMALL_WINDOW
    jd = np.sort(stratified_times(a, b, 60000, rng))
    pos, inside = truth.positions(jd)
    frame = frame_from_pole(mean_pole_of_span(truth))
    local = pos @ frame
    theta = unwrapped_longitude(jd, np.arctan2(local[:, 1], local[:, 0]), truth.rate, truth.epoch)
    lon = np.polynomial.polynomial.polyfit(century(jd), theta, 2)
    lon, _ = quantize(lon, 1e-13)
    coords = orbital_coordinates(pos, frame, polyval_t(lon, jd))
    weight = np.sqrt(np.where(inside, 1.0, 0.05))[:, None]
    best = None
    # No pair of multipliers reaches the free eccentricity's or inclination's precession when the angles are the
    # mean longitudes. Both angles less the same rate delta keep every argument m1 lambda + m2 phi with
    # m1 + m2 = 0 (Charon's pull and Pluto's reflex), turn (j, 0) into j times (lambda - pericentre) or
    # (lambda - node), and leave delta times the time to the longitude row's linear term. Of the unshifted angles
    # and the two rates, the one with the smallest error at the samples inside the reference span is kept.
    rates = [0.0]
    _, _, _, _, resid = fit_small_terms(m, jd, inside, coords, weight, lon, charon_lon)
    rates += [free_precession_rate(jd, polyval_t(lon, jd), resid, weight, row) for row in (0, 2)]
    for rate in rates:
        shift = np.array([0.0, rate * DAYS_PER_CENTURY, 0.0])
        lon_s, lon_text = quantize(lon - shift, 1e-13)
        phi_s, phi_text = quantize(np.asarray(charon_lon) - shift, 1e-13)
        coords_s = orbital_coordinates(pos, frame, polyval_t(lon_s, jd))
        mult, q, text, worst, _ = fit_small_terms(m, jd, inside, coords_s, weight, lon_s, phi_s)
        if best is None or worst < best["worst"]:
            best = dict(frame=frame, lon=lon_s, lon_text=lon_text, phi=phi_s, phi_text=phi_text, mult=mult, coefs=q,
                        coef_text=text, worst=worst, rate=rate)
    return best


# ----------------------------------------------------------------------------------------------------------------
# Errors


def errors(truth, evaluate, window, rng):
    """Largest and rms distance (km) from the truth, inside the reference span and in the rest of the window."""
    a, b = window
    s0, s1 = max(a, truth.span[0]), min(b, truth.span[1])
    jd_in = stratified_times(s0, s1, 20000, rng)
    ref = truth.ref.states(truth.naif, jd_in)[:, :3]
    d_in = np.linalg.norm(evaluate(jd_in) - ref, axis=1)
    out = {"in_max": float(d_in.max()), "in_rms": float(np.sqrt(np.mean(d_in ** 2)))}
    parts = [p for p in ((a, s0), (s1, b)) if p[1] - p[0] > 1.0]
    if parts:
        jd_out = np.concatenate([stratified_times(p0, p1, 4000, rng) for p0, p1 in parts])
        d_out = np.linalg.norm(evaluate(jd_out) - truth.model_positions(jd_out), axis=1)
        out.update(out_max=float(d_out.max()), out_rms=float(np.sqrt(np.mean(d_out ** 2))))
    return out


def describe(name, naif, e):
    text = f"{name} ({naif}): inside {e['in_max']:.3f} km max, {e['in_rms']:.3f} km rms"
    if "out_max" in e:
        text += f"; outside (against the model) {e['out_max']:.1f} km max, {e['out_rms']:.1f} km rms"
    return text


# ----------------------------------------------------------------------------------------------------------------
# Output


def c_array(name, texts, ctype="double", per_line=8):
    lines = [f"constexpr {ctype} {name}[] = {{"]
    for i in range(0, len(texts), per_line):
        lines.append("    " + ", ".join(texts[i:i + per_line]) + ",")
    lines.append("};")
    return lines


def frame_text(frame):
    return ", ".join(repr(float(v)) for v in frame.T.ravel())


def write_tables(fitted, small, notes):
    lines = [
        "// Generated by tools/gen_satellite_tables.py from the Swiss Ephemeris satellite files of Debian's",
        "// swe-sat-data (sepm9401.se1, sepm9402.se1, sepm9801.se1, sepm9901.se1 to sepm9905.se1) and the planet",
        "// centres of swe-standard-data, read through pyswisseph. Do not edit.",
        "//",
        "// Planetocentric positions in the J2000 ecliptic (ICRF rotated about x by 84381.406\"), km.",
        "// Reference spans (JD): " + ", ".join(f"{n} {REFERENCE_SPANS[n][0]:.1f}-{REFERENCE_SPANS[n][1]:.1f}"
                                           for n in (401, 402, 801)) + ",",
        f"// 901 to 905 {REFERENCE_SPANS[901][0]:.1f}-{REFERENCE_SPANS[901][1]:.1f}.",
        "// Outside its span but inside its window each record is fitted to a mean-element model (precessing",
        "// ellipse, quadratic mean longitude) least-squares fitted to the reference over the covered span; the",
        "// small moons' model is an ellipse about the Pluto-Charon barycentre plus Pluto's reflex from Charon's.",
        "// The Phobos file stops answering at JD 2462296 (2029 Aug), before the end its header names.",
        "// Triton's frame is the plane its orbit precesses about and its angle polynomial the mean argument of",
        "// latitude from that plane's node, so that the harmonics of all three rows keep constant amplitudes.",
        "// Phobos's and Deimos's rows cannot follow their orbits within 1 km: over a 365.25-day segment an amplitude",
        "// linear in time meets Phobos's node and pericentre turning 159 degrees a year, and Deimos keeps solar terms",
        "// of half a Mars year and terms at twice its motion relative to Mars's rotation. Their segment rows are",
        "// therefore fitted for the smallest largest error (5 Lawson reweighting steps after least squares).",
        "// The small moons' angles are their own and Charon's mean longitudes less one common rate, the precession",
        "// of the free eccentricity or of the free inclination (whichever fits better) measured from the reference:",
        "// the (j, 0) terms then follow j times the angle from the pericentre or node, while every argument with",
        "// m1 + m2 = 0 (Charon's pull, Pluto's reflex) is unchanged and the rate times the time falls to the",
        "// longitude row's linear term. The other free precession is not representable; it and long-period",
        "// near-resonant terms bound these fits to tens (Nix) or hundreds of km. Their coefficients take 5 Lawson",
        "// reweighting steps inside the reference span for the smallest largest error.",
        "// Fit errors against the reference inside its span (20000 random instants), and against the model outside:",
    ]
    lines += ["//   " + n for n in notes]
    lines += ["", '#include <cstddef>', '#include <cstdint>', "", '#include "theories/fitted_satellites.h"', "", "namespace velmor {",
              "namespace {", ""]
    for r, f in fitted:
        n = r["name"]
        lines += c_array(f"k{n}Longitude", f["lon_text"])
        lines += c_array(f"k{n}Global", f["glob_text"])
        lines += c_array(f"k{n}Segments", f["seg_text"])
        lines.append("")
    for m, f in small:
        n = m["name"]
        lines += c_array(f"k{n}Longitude", f["lon_text"])
        lines += c_array(f"k{n}Angle", f["phi_text"])
        lines += c_array(f"k{n}Multipliers", [f"{a}, {b}" for a, b in f["mult"]], "std::int16_t", 8)
        lines += c_array(f"k{n}Coefs", f["coef_text"])
        lines.append("")
    lines += ["", "constexpr FittedSatelliteRecord kFittedRecords[] = {"]
    for r, f in fitted:
        n = r["name"]
        g_row = r["g_deg"] + 1 + 2 * r["g_harm"]
        s_row = r["s_deg"] + 1 + 2 * r["s_harm"] * (r["a_deg"] + 1)
        lines += [f"    {{{r['start']!r}, {r['end']!r}, {r['seg_len']!r}, {r['blend']!r}, {r['seg_count']},",
                  f"     {{{frame_text(f['frame'])}}},",
                  f"     k{n}Longitude, {r['lon_count']}, k{n}Global, {g_row}, {r['g_harm']}, {r['g_deg']},",
                  f"     k{n}Segments, {s_row}, {r['s_deg']}, {r['s_harm']}, {r['a_deg']}}},"]
    lines += ["};", "constexpr std::int32_t kFittedIds[] = {" + ", ".join(str(r["id"]) for r, _ in fitted) + "};",
              "", "constexpr SmallMoonRecord kSmallMoonRecords[] = {"]
    for m, f in small:
        n = m["name"]
        lines += [f"    {{{SMALL_WINDOW[0]!r}, {SMALL_WINDOW[1]!r}, {{{frame_text(f['frame'])}}},",
                  f"     k{n}Longitude, 3, k{n}Angle, 3, k{n}Multipliers, {SMALL_TERMS}, {SMALL_DEGREE},",
                  f"     k{n}Coefs, {SMALL_DEGREE + 1 + 2 * SMALL_TERMS}}},"]
    lines += ["};", "constexpr std::int32_t kSmallMoonIds[] = {" + ", ".join(str(m["id"]) for m, _ in small) + "};",
              "", "}  // namespace", "",
              "const FittedSatelliteRecord* find_fitted_satellite_record(std::int32_t id) {",
              "  for (std::size_t i = 0; i < sizeof kFittedIds / sizeof kFittedIds[0]; ++i) {",
              "    if (kFittedIds[i] == id) return &kFittedRecords[i];",
              "  }",
              "  return nullptr;",
              "}", "",
              "const SmallMoonRecord* find_small_moon_record(std::int32_t id) {",
              "  for (std::size_t i = 0; i < sizeof kSmallMoonIds / sizeof kSmallMoonIds[0]; ++i) {",
              "    if (kSmallMoonIds[i] == id) return &kSmallMoonRecords[i];",
              "  }",
              "  return nullptr;",
              "}", "", "}  // namespace velmor", ""]
    OUT.write_text("\n".join(lines))


def write_fixture(rows):
    lines = ["# Written by tools/gen_satellite_tables.py: planetocentric reference positions from swe-sat-data,",
             "# J2000 ecliptic, km. Columns: naif id, Julian date (TDB), x, y, z."]
    for naif, jd, p in rows:
        lines.append(f"{naif} {jd!r} {float(p[0])!r} {float(p[1])!r} {float(p[2])!r}")
    FIXTURE.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE.write_text("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ephe", default=None, help="Swiss Ephemeris directories (default: tools/swe_ephe.py)")
    ap.add_argument("--cache", default=str(ROOT / "build" / "satellite_reference_cache"))
    args = ap.parse_args()
    ref = Reference(args.ephe or swe_ephe.ephe_path(), args.cache)
    notes, fitted, small = [], [], []
    truths = {}
    for r in FITTED:
        truths[r["id"]] = Truth(ref, r["id"], r["rates"], r["pole"], np.random.default_rng(r["id"]))
    for m in SMALL:
        a = m["a"]
        rate = 0.75 * CHARON_FRACTION * (1 - CHARON_FRACTION) * (CHARON_A / a) ** 2 * \
            math.sqrt(975.5 * 86400.0 ** 2 / a ** 3) * 36525.0
        rates = (math.degrees(rate) / 100.0, -math.degrees(rate) / 100.0)
        truths[m["id"]] = Truth(ref, m["id"], rates, "mean", np.random.default_rng(m["id"]), truths[901])
    for naif, t in truths.items():
        print(f"{naif}: model rms {t.model.rms:.3f} km", file=sys.stderr)
    for r in FITTED:
        f = fit_fitted(r, truths[r["id"]], np.random.default_rng(r["id"] + 1))
        fitted.append((r, f))
        e = errors(truths[r["id"]], lambda jd, r=r, f=f: fitted_positions(r, f["frame"], f["lon"], f["glob"],
                                                                            f["seg"], jd),
                   (r["start"], r["end"]), np.random.default_rng(r["id"] + 2))
        f["errors"] = e
        notes.append(describe(r["name"], r["id"], e))
        print(notes[-1], file=sys.stderr)
    charon_lon = next(f["lon"] for r, f in fitted if r["id"] == 901)
    for m in SMALL:
        f = fit_small(m, truths[m["id"]], charon_lon, np.random.default_rng(m["id"] + 1))
        small.append((m, f))
        e = errors(truths[m["id"]], lambda jd, f=f: small_positions(f, jd), SMALL_WINDOW,
                   np.random.default_rng(m["id"] + 2))
        f["errors"] = e
        notes.append(describe(m["name"], m["id"], e) + f"; angles less {f['rate']:.9f} rad/day")
        print(notes[-1], file=sys.stderr)
    write_tables(fitted, small, notes)
    rows = []
    fixture_rng = np.random.default_rng(2024)
    for naif in (401, 402, 501, 502, 503, 504, 801, 901, 902, 903, 904, 905):
        a, b = REFERENCE_SPANS[naif]
        jd = np.round(np.sort(stratified_times(a, b, 6, fixture_rng)) * 8.0) / 8.0
        for t, p in zip(jd, ref.states(naif, jd)[:, :3]):
            rows.append((naif, float(t), p))
    write_fixture(rows)


if __name__ == "__main__":
    main()
