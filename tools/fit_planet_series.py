#!/usr/bin/env python3
"""Fits the planetary series tables and writes src/theories/planet_series_tables.cpp and the test fixture
tests/theories/planet_series_reference.inc.

Reference: DE431 through the Swiss Ephemeris files of Debian's swe-standard-data, read with pyswisseph (see
tools/planet_reference.py for installation and frame). The reference is sampled once per day over the window
625295.0 .. 2816795.0 and cached under build/planet_fit_cache (delete it to resample).

Model, per body: longitude, latitude and log distance are each a polynomial in scaled time x plus periodic terms
A_c(x) cos(Phi) - B_c(x) sin(Phi), where Phi is an integer combination of at most three planetary mean longitudes
(or a multiple of the body's own mean longitude, the auxiliary argument, for the Earth-Moon barycentre and Mars).
With the arguments fixed the model is linear in its coefficients, so each record is a linear least-squares fit.
Terms are chosen greedily by the projection of the residual onto candidate phases (for Mercury, Venus and Mars every
phase three factors reach, one argument possibly in two or three of them; for the records of TERM_EXCHANGE then
swapped, the least useful for the residual's strongest candidates, while that helps); amplitude degrees are then
given out by the size of the next Legendre coefficient each term would take, for the records of EXACT_ALLOCATION
by the loss each would save in the fit, or for those of FORWARD_ALLOCATION by the gain of each term's next degree
alone over the fit of the degrees given so far. Pluto's mean longitude is fitted together with its own harmonics
(MEAN_LONGITUDE_HARMONICS); fitted alone, its polynomial takes up part of the large equation of centre. Every record is then solved again a few
times with per-coordinate sample weights (Lawson's iteration), which trades some rms for a smaller largest
error: the Earth-Moon barycentre toward its goals (0.1" over the whole window, 0.03" over 1600-2400, 1e-7
relative distance), the other records by their error relative to the mean error.

The record table, argument degrees, harmonic counts and table sizes are the theory's fixed layout. Kept values:
record 1's mean-longitude coefficient pairs and record 3's base longitude constant and slope. Term 0 keeps its
structure (Mercury's first harmonic, amplitude degree 3) but its amplitudes are refitted (see EMB_BASE_LONGITUDE).

Usage: .venv/bin/python tools/fit_planet_series.py [--records 3,4] [--jobs 3] [--degree-budget 4=160]
A run from an empty cache takes about half an hour with three processes (records 3 and 4 about 20 minutes each,
Saturn 10).
With --records only those records are refitted; the others come from the per-record cache of an earlier run.
Running it twice gives the same files. --degree-budget R=D (repeatable) is a trial: it refits record R alone with D
amplitude degrees in place of its DEGREE_BUDGET, prints its errors and writes nothing (neither the tables, the
fixture nor the per-record cache), so accuracy can be measured against a record's budget.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # fixed summation order: reproducible results

import argparse
import json
import math
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from numpy.polynomial import legendre as npleg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planet_reference  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build", "planet_fit_cache")
OUT_TABLES = os.path.join(ROOT, "src", "theories", "planet_series_tables.cpp")
OUT_FIXTURE = os.path.join(ROOT, "tests", "theories", "planet_series_reference.inc")

WINDOW = (625295.0, 2816795.0)
MODERN = (2305447.5, 2597641.5)  # 1600-01-01 .. 2400-01-01
ARCSEC = math.pi / 648000.0

# The record table of the theory: layout and parameters are fixed; the coefficient values are fitted here.
RECORDS = [
    # id, epoch, time_scale, distance_scale, base_degree, base_first, degree_first, coef_first, argument_count,
    # harmonic_first, term_first, term_count, aux_first, aux_count, aux_harmonics
    (1, 1721039.0, 1095744.0, 58533723.00683194, 3, 0, 0, 0, 5, 0, 0, 129, 0, 0, 0),
    (2, 1721039.0, 1095744.0, 108208520.18126994, 3, 12, 5, 20, 5, 5, 129, 105, 0, 0, 0),
    (3, 1721039.0, 1095744.0, 149599507.5422209, 11, 24, 10, 40, 9, 10, 234, 232, 0, 10, 4),
    (4, 1721039.0, 1095744.0, 228473336.59885117, 4, 60, 19, 76, 6, 19, 466, 200, 10, 10, 7),
    (5, 1721044.5, 1095749.5, 778713512.9962214, 3, 75, 25, 100, 4, 25, 666, 142, 20, 0, 0),
    (6, 1721044.5, 1095749.5, 1429092617.2665477, 7, 87, 29, 116, 4, 29, 808, 214, 20, 0, 0),
    (7, 1721044.5, 1095749.5, 2872140665.9763265, 3, 111, 33, 132, 4, 33, 1022, 58, 20, 0, 0),
    (8, 1721044.5, 1095749.5, 4498810955.968398, 3, 123, 37, 148, 4, 37, 1080, 59, 20, 0, 0),
    (9, 1721044.5, 1095749.5, 5971020073.48611, 7, 135, 41, 156, 5, 41, 1139, 96, 20, 0, 0),
]
ARGUMENT_DEGREES = [3] * 37 + [1] * 4 + [4] * 5
HARMONICS = [9, 9, 9, 9, 9, 5, 9, 13, 8, 6, 19, 19, 20, 18, 20, 18, 18, 20, 18, 9, 9, 8, 9, 9, 9, 3, 8, 7, 9, 7,
             18, 9, 9, 3, 6, 7, 9, 3, 3, 8, 9, 2, 2, 5, 7, 10]
TABLE_SIZES = dict(base=159, argument_coefs=181, factors=2930, terms=1235, amplitudes=11724, aux=20)

# Which planetary mean longitude each argument of a record is (bodies 1..9 as the records).
ARGUMENT_BODIES = {1: [1, 2, 3, 4, 5], 2: [1, 2, 3, 4, 5], 3: [1, 2, 3, 4, 5, 6, 7, 8, 9], 4: [2, 3, 4, 5, 6, 7],
                   5: [8, 6, 7, 5], 6: [8, 5, 6, 7], 7: [5, 6, 8, 7], 8: [5, 6, 7, 8], 9: [5, 6, 7, 8, 9]}
# Record 1's mean longitudes of Mercury .. Jupiter start with these two coefficients (records 1 to 4 share x).
MEAN_LONGITUDE_START = {1: (78267.09471085678, 78263.28100938199), 2: (30639.88427582618, 30639.68884650536),
                        3: (18851.42504494514, 18849.12446250339), 4: (10019.347113183467, 10021.782384483104),
                        5: (1586.428958387115, 1589.0663429509273)}
# Multiples of each mean longitude fitted with it (see poly_lstsq), per record; the others fit the true longitude
# alone. Pluto 438" -> 69" with 8.
MEAN_LONGITUDE_HARMONICS = {9: 8}
# Record 3's base longitude starts with these. Term 0 (record 1) is Mercury's first harmonic with amplitude degree
# 3; its amplitudes are refitted: the longitude pairs published with the theory's layout cost 3.8" rms in Mercury's
# longitude against DE431 with these arguments (fixed: 8.04", refitted: 7.07" rms with Mercury's harmonics alone).
EMB_BASE_LONGITUDE = (18851.42502974376, 18849.12425087687)
# Extra amplitude degrees (sum of d over a record's terms); with 1235 terms they make 11724 coefficients. The outer
# planets need them most (their slow orbits leave much to the amplitude polynomials). Largest longitude errors
# measured without reweighting: Uranus 113" with 30, 30" with 60 (2074" with none); Neptune 2.7" with 20, 1.6" with
# 40; Saturn 70" with 85, 112" with 55, 57" with 115; Venus 1.07" with 35, 1.00" with 100; Mercury 1.12" with 50,
# 0.84" with 100, 0.82" with 150; Mars 5.8" with 80, 3.2" with 160. With reweighting Saturn falls off below 50
# (97" with 50, 264" with 45, 495" with 40).
# With the degrees allocated by their loss (EXACT_ALLOCATION, every 7th day): Uranus 225" with 25, 12.3" with 40,
# 11.3" with 55; Jupiter 12.7" with 45, 7.97" with 55, 7.72" with 70; Mars 3.63" with 60, 3.25" with 70, 2.42" with
# 80; Pluto 97" with none, 24.4" with 10, 8.1" with 60; Saturn (by size) 96.5" with 50, 48.4" with 80, 32.3" with 90,
# 27.0" with 110. Uranus and Jupiter gave 30 degrees to Saturn, whose error falls most per degree.
# With every reachable phase a candidate (WIDE_CANDIDATES), the best pass kept and the fit samples of FIT_SAMPLES
# (whole window, daily): Mercury 0.746" with 50, Venus 0.712" with 25, Mars 1.81" with 80. What is left is mostly
# lines no phase of these arguments reaches (Saturn's mean motion in Mercury and Venus, 0.09" and 0.11"; Mars's
# equation of centre modulated by the 4E - 8M + 3J libration, whose lower sideband 9M - 4E - 3J takes four factors)
# and the slow amplitude changes of the bodies' own harmonics that the degrees do not follow.
# With Saturn's wider triples and Uranus's exchange rounds (every day, reweighted): Saturn 23.1" with 70, 23.7" with
# 75, 20.2" with 77, 20.1" with 80; Pluto 24.4" with 10, 14.4" with 13, 15.2" with 15, 56" with 20 (its loss-based
# allocation is erratic past 15); Uranus 14.4" with 35, 6.07" with 40; Jupiter 10.9" with 50, 7.97" with 55; Neptune
# 1.06" with 35, 0.795" with 40. Saturn gave 3 degrees to Pluto. (Jupiter's figures before COMBINATION_REACH.)
# With one degree at a time by the forward gain (FORWARD_ALLOCATION): Neptune 0.282" with 40, 0.407" with 25,
# 0.557" with 20, 0.722" with 15; Mercury 0.616" with 50, 0.437" with 75. Neptune gave 25 degrees to Mercury.
DEGREE_BUDGET = {1: 75, 2: 25, 3: 339, 4: 80, 5: 55, 6: 77, 7: 40, 8: 15, 9: 13}
# Records whose degrees go by the loss each term's highest degree saves in the fit (top_degree_losses) instead of
# the size of its coefficient: near-equal phases (Pluto's sidebands of its own harmonics) take large coefficients
# that cancel each other and save little. Largest longitude errors (every 7th day) by size -> by loss: Mars 3.16" ->
# 2.42", Jupiter 9.45" -> 7.72", Uranus 17.7" -> 11.3", Pluto 69" -> 24.4"; Mercury and Venus unchanged; Neptune 0.79"
# -> 1.33" and Saturn 96" -> 643" lose (many of their terms share slow modulations, so each top degree alone
# looks dispensable).
EXACT_ALLOCATION = {4, 5, 7, 9}
# Degrees given out per allocation round (default: a third of what is left, at least 5). Every term is probed one
# degree up at once, so near-equal phases take large next coefficients that cancel each other; in large rounds they
# win degrees they do not use. Venus one at a time: 0.712" -> 0.487" longitude (latitude 0.259" -> 0.190", distance
# 1.22e-6 -> 8.4e-7), its degrees going to the terms whose slow beats follow the lines of Saturn, an argument it
# lacks (V - S and S, 0.21" and 0.12", next to 3V - 7E + Ma and 4V - 7E + Ma). Saturn in place of an argument costs
# more than it brings: for Mercury 1.01" (2Me - 5V, 0.41", and Me - 2V, 0.26", come back), for Mars 1.52".
# One at a time by the same measures, the others lose: by size Saturn's degrees pile on four terms (24, 16, 7 and 28
# of its 77; 20.2" -> 1027"), by loss (every term one up, each top degree against all the others) a pair of
# near-equal phases looks dispensable either way and takes none (Uranus 6.07" -> 22.8" one at a time, 245" three at
# a time; Pluto 14.3" -> 60.5"). Hence FORWARD_ALLOCATION for them.
ALLOCATION_STEP = {1: 1, 2: 1, 4: 1, 5: 1, 6: 1, 7: 1, 8: 1}
# Records whose allocation rounds weigh each term's next degree by the fall of the squared residual if it alone were
# added to the fit of the degrees given so far (next_degree_gains), in place of the size or loss measure. One at a time,
# whole-window longitude (latitude, distance): Mercury 0.746" -> 0.616" (0.220" -> 0.188", 1.71e-6 -> 1.49e-6; by size
# one at a time 0.673"), Mars 1.81" -> 1.03" (0.372" -> 0.215", 4.36e-6 -> 2.29e-6; by loss 1.09"), Jupiter 7.41" ->
# 6.01" (0.900" -> 0.706", 1.80e-5 -> 1.43e-5; by loss 6.56"), Saturn 20.2" -> 2.64" (7.26" -> 0.506", 5.0e-5 ->
# 7.0e-6), Uranus 6.07" -> 3.59" (1.30" -> 0.437", 1.97e-5 -> 1.18e-5), Neptune 0.795" -> 0.282" (0.211" -> 0.085",
# 3.6e-6 -> 1.18e-6). Pluto gains longitude but loses distance (14.3" -> 13.2", 2.82e-5 -> 3.11e-5; two at a time
# 17.3").
FORWARD_ALLOCATION = {1, 4, 5, 6, 7, 8}
# Weight of log distance against the angles in term selection and degree allocation.
DISTANCE_WEIGHT = {3: 4.8}
# Fit samples per record. Doubled for Mercury (0.758" -> 0.746", distance 1.79e-6 -> 1.71e-6) and Venus (0.737" ->
# 0.712", distance 1.36e-6 -> 1.22e-6): with fewer, the reweighted passes do not see the largest daily errors.
FIT_SAMPLES = {1: 480000, 2: 320000, 3: 320000, 4: 200000}
FIT_SAMPLES_OUTER = 120000
SEED = 20261215
# Least frequency (rad per unit of x) of a periodic term, and least separation between two terms' frequencies:
# closer phases are one term with a polynomial amplitude, and keeping both only makes the fit degenerate.
# The outer planets move slowly enough that their own frequencies are only some 100 rad per unit of x.
MIN_SEPARATION = {7: 2.0, 8: 1.0, 9: 1.0}
MIN_SEPARATION_DEFAULT = 8.0
# Largest multiple of the two other arguments in three-factor candidates (the body's own argument takes any).
# Saturn's largest residual lines with 5 were 2S -+ (J - 7U) (14" and 12" on either side of 2S, the Jupiter-Uranus
# near-resonance); with 9 its longitude error falls from 48.4" to 20.1" (latitude 29.3" -> 7.3").
MAX_TRIPLE_MULTIPLE = {2: 5, 3: 5, 6: 9}
# Per record and argument, the largest multiple candidates reach by naming the argument in two or three of a term's
# factors (at most three times its harmonic count). Jupiter's largest residual lines sat near J - 2(5S - 2J), i.e.
# 5J - 10S, beyond Saturn's 8 harmonics: 7.97" -> 7.41" with Saturn to 16 and Jupiter to 18.
COMBINATION_REACH = {5: {1: 16, 3: 18}}
# Records whose candidates are every phase at most three factors reach (wide_candidate_scores): whole-window longitude
# Mercury 0.868" -> 0.790", Venus 0.919" -> 0.752", Mars 2.43" -> 1.86" (Venus's latitude 0.164" -> 0.266" and
# distance 1.1e-6 -> 1.4e-6: its longitude lines take terms from them). Exchanging a selected term for a candidate
# it blocks (closer than MIN_SEPARATION), where that lowers the squared residual of the selection, lowered Mars's
# rms there by a third but left its largest final error larger (1.81" -> 1.88"); a separation of 4 for Mars made the
# fit degenerate (12.9" after one pass).
WIDE_CANDIDATES = {1, 2, 4}
# Records whose greedy selection is followed by exchange rounds (exchange_terms): (rounds, terms swapped at first).
# Uranus 12.3" -> 6.8" (its 58 terms are too few for the greedy batches: S + 2N - 4U, 4.6" in the residual, was left
# out). Saturn, Jupiter and Neptune keep no swap or lose (Neptune 0.79" -> 0.92"); Pluto loses (24.4" -> 30.2"):
# the swaps are judged with the selection's degrees, far more than its 13.
TERM_EXCHANGE = {7: (12, 8)}
# Samples near the window ends weigh up to this much more (Chebyshev weight 1/sqrt(1 - x^2), capped): unweighted,
# the polynomial amplitudes leave their largest errors in the last decades of the window.
# Mercury with 3: 0.790" -> 0.758" longitude, 0.238" -> 0.222" latitude (distance 1.69e-6 -> 1.79e-6); Venus with 3
# loses longitude (0.737" -> 0.754") for little distance.
END_WEIGHT_CAP = {1: 3.0, 3: 10.0}
# Amplitude degrees during term selection: a term of size s (arcsec) takes degree scale * log10(s / 0.05), at most
# cap (default 1 and 8). Too low, the residual keeps the slow amplitude changes of the large terms and the selection
# spends terms on phases next to theirs. Doubled for the Earth-Moon barycentre, Jupiter and Uranus, whose large terms
# drift most within the window (Jupiter 10.4" -> 9.5", Uranus 21.5" -> 17.7"); Mercury, Venus and Mars gain nothing,
# Saturn, Neptune and Pluto lose.
SELECTION_DEGREES = {3: (2.0, 12), 5: (2.0, 12), 7: (2.0, 12)}
# Reweighted passes after the final solve (Lawson's iteration): each pass multiplies every sample's weight, per
# coordinate, by its residual measure and solves again. This trades rms for a lower maximum (the maximum of a
# least-squares fit is some four times its rms). Per record: the number of passes and the measure, either
# ("goal", goals) — the residual envelope (the largest residual within a block of REWEIGHT_BLOCK days and its two
# neighbours) over the goal there, goals per coordinate (longitude, latitude in arcsec, log distance) as (whole
# window, 1600-2400), each coordinate keeping the pass whose largest ratio is least — or ("relative", power) — the
# sample's residual over the mean residual, to that power, keeping the last pass. The relative passes take the
# largest errors of the other records down by 15% (Venus) to a half (Saturn, Neptune), for an rms up to 20% larger;
# Mars goes on gaining up to 12 passes (3.35" -> 3.16"), and with the wide candidates Venus too (0.752" -> 0.737");
# Mercury does not (0.790" -> 0.811": its largest daily errors move to the window's first decades).
REWEIGHTING = {3: (14, ("goal", ((0.1, 0.03), (0.1, 0.03), (1e-7, 1e-7))))}
REWEIGHTING.update({r: (12 if r in (2, 4) else 6, ("relative", 1.0)) for r in (1, 2, 4, 5, 6, 7, 8, 9)})
REWEIGHT_BLOCK = 1826.0
# Records whose relative passes keep, per coordinate, the pass with the least largest residual instead of the last
# (Mars 1.86" -> 1.81", Uranus 6.76" -> 6.07", Saturn's latitude 7.79" -> 7.29"; Jupiter's longitude loses 0.001").
REWEIGHT_KEEP_BEST = {1, 2, 4, 6, 7, 9}


def record_params(rid):
    r = RECORDS[rid - 1]
    keys = ("id", "epoch", "time_scale", "distance_scale", "base_degree", "base_first", "degree_first",
            "coef_first", "argument_count", "harmonic_first", "term_first", "term_count", "aux_first",
            "aux_count", "aux_harmonics")
    return dict(zip(keys, r))


# ---------------------------------------------------------------------------------------------------------------
# Reference data

def grid_jd():
    return WINDOW[0] + np.arange(0, int(WINDOW[1] - WINDOW[0]) + 1, dtype=float)


def load_grid(body):
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "grid_%d.npy" % body)
    if not os.path.exists(path):
        np.save(path, planet_reference.heliocentric_ecliptic(body, grid_jd()))
    return np.load(path)


def spherical(p):
    lon = np.unwrap(np.arctan2(p[:, 1], p[:, 0]))
    lat = np.arctan2(p[:, 2], np.hypot(p[:, 0], p[:, 1]))
    r = np.sqrt(np.sum(p * p, axis=1))
    return lon, lat, r


def poly_lstsq(x, y, degree, fixed=(), harmonics=0, passes=4):
    """Monomial coefficients of a least-squares polynomial; the first len(fixed) coefficients are given.

    With harmonics > 0 the polynomial is a mean longitude: it is fitted again `passes` times beside the cosines and
    sines of multiples 1 .. harmonics of its previous value (amplitudes quadratic in x). Fitted alone, a polynomial
    takes up part of the equation of centre: over the window Pluto's (28 degrees, 24 revolutions) moves its mean
    longitude by some 0.4 degree, and every term's phase follows the argument."""
    nf = len(fixed)
    target = y - sum(c * x ** k for k, c in enumerate(fixed))
    cols = np.stack([npleg.legval(x, np.eye(degree + 1)[k]) for k in range(nf, degree + 1)], axis=1)
    # Remove the low monomials from each Legendre column so that the given coefficients stay as they are.
    for i, k in enumerate(range(nf, degree + 1)):
        mono = npleg.leg2poly(np.eye(degree + 1)[k])
        cols[:, i] -= sum(mono[m] * x ** m for m in range(nf))

    def monomial(coef):
        out = np.zeros(degree + 1)
        out[:nf] = fixed
        for i, k in enumerate(range(nf, degree + 1)):
            mono = npleg.leg2poly(np.eye(degree + 1)[k])
            out[nf:len(mono)] += coef[i] * mono[nf:]
        return out

    coef, *_ = np.linalg.lstsq(cols, target, rcond=None)
    out = monomial(coef)
    if harmonics <= 0:
        return out
    legs = [npleg.legval(x, np.eye(3)[k]) for k in range(3)]
    for _ in range(passes):
        theta = horner(out, x)
        extra = []
        for k in range(1, harmonics + 1):
            c, s = np.cos(k * theta), np.sin(k * theta)
            for leg in legs:
                extra += [leg * c, leg * s]
        coef, *_ = np.linalg.lstsq(np.concatenate([cols, np.stack(extra, axis=1)], axis=1), target, rcond=None)
        out = monomial(coef[:cols.shape[1]])
    return out


def mean_longitudes():
    """Per body: (jd samples, unwrapped longitude) on a 10-day grid, for the mean-longitude fits."""
    jd = grid_jd()[::10]
    out = {}
    for b in range(1, 10):
        lon, _, _ = spherical(load_grid(b)[::10])
        out[b] = (jd, lon)
    return out


def argument_polynomials(rid, lon_samples):
    """The record's arguments: mean longitudes as polynomials in its own x."""
    p = record_params(rid)
    polys = []
    for j, b in enumerate(ARGUMENT_BODIES[rid]):
        degree = ARGUMENT_DEGREES[p["degree_first"] + j]
        jd, lon = lon_samples[b]
        x = (jd - p["epoch"]) / p["time_scale"]
        fixed = ()
        if p["epoch"] == 1721039.0 and b in MEAN_LONGITUDE_START:
            fixed = MEAN_LONGITUDE_START[b]
            lon = lon + 2 * math.pi * np.round((fixed[0] + fixed[1] * x[0] - lon[0]) / (2 * math.pi))
        polys.append(poly_lstsq(x, lon, degree, fixed, MEAN_LONGITUDE_HARMONICS.get(rid, 0)))
    return polys


def horner(coefs, x):
    y = np.zeros_like(x)
    for c in coefs[::-1]:
        y = y * x + c
    return y


# ---------------------------------------------------------------------------------------------------------------
# Linear model

class Term:
    """factors: tuple of (argument, signed multiple); aux: auxiliary multiple (0 for none)."""

    def __init__(self, factors=(), aux=0):
        self.factors = tuple((int(a), int(m)) for a, m in factors)
        self.aux = int(aux)

    def key(self):
        return (self.aux, self.factors)

    def phase(self, thetas, aux_theta):
        if self.aux:
            return self.aux * aux_theta
        ph = np.zeros_like(thetas[0])
        for a, m in self.factors:
            ph = ph + m * thetas[a]
        return ph

    def frequency(self, rates, aux_rate):
        if self.aux:
            return self.aux * aux_rate
        return sum(m * rates[a] for a, m in self.factors)


def base_basis(x, degree):
    """Columns for the base polynomials: 1, x and Legendre polynomials less their constant and linear parts, so
    that the monomial constant and slope of a coordinate are exactly the first two coefficients."""
    cols = [np.ones_like(x), x]
    for k in range(2, degree + 1):
        mono = npleg.leg2poly(np.eye(k + 1)[k])
        cols.append(npleg.legval(x, np.eye(k + 1)[k]) - mono[0] - (mono[1] if len(mono) > 1 else 0.0) * x)
    return np.stack(cols[:degree + 1], axis=1)


def base_to_monomial(c):
    degree = len(c) - 1
    out = np.zeros(degree + 1)
    out[:min(2, degree + 1)] = c[:2]
    for k in range(2, degree + 1):
        mono = npleg.leg2poly(np.eye(k + 1)[k])
        mono[0] = 0.0
        mono[1] = 0.0
        out[:k + 1] += c[k] * mono
    return out


def modern_mask(rid, x):
    p = record_params(rid)
    return (x >= (MODERN[0] - p["epoch"]) / p["time_scale"]) & (x <= (MODERN[1] - p["epoch"]) / p["time_scale"])


def row_weights(rid, x):
    cap = END_WEIGHT_CAP.get(rid)
    if cap is None:
        return np.ones(len(x))
    return np.minimum(1.0 / np.sqrt(np.maximum(1.0 - x * x, 1e-12)), cap)


class Model:
    def __init__(self, rid, arg_polys, aux_poly):
        self.rid = rid
        self.p = record_params(rid)
        self.arg_polys = arg_polys
        self.aux_poly = aux_poly
        self.rates = [np.polynomial.polynomial.polyval(0.0, np.polynomial.polynomial.polyder(c))
                      for c in arg_polys]
        self.aux_rate = (np.polynomial.polynomial.polyval(0.0, np.polynomial.polynomial.polyder(aux_poly))
                         if aux_poly is not None else 0.0)

    def thetas(self, x):
        th = [horner(c, x) for c in self.arg_polys]
        aux = horner(self.aux_poly, x) if self.aux_poly is not None else None
        return th, aux

    def columns(self, x, terms, degrees):
        th, aux = self.thetas(x)
        blocks = [base_basis(x, self.p["base_degree"])]
        top = max(degrees, default=0)
        legs = [npleg.legval(x, np.eye(top + 1)[k]) for k in range(top + 1)]
        for t, d in zip(terms, degrees):
            ph = t.phase(th, aux)
            c, s = np.cos(ph), np.sin(ph)
            cols = []
            for k in range(d + 1):
                cols.append(legs[k] * c)
                cols.append(-legs[k] * s)
            blocks.append(np.stack(cols, axis=1))
        return np.concatenate(blocks, axis=1)

    def normal_equations(self, x, y, terms, degrees, w=None, chunk=20000):
        """Gram matrices (one per coordinate) and right-hand sides. w: sample weights per coordinate (n, 3);
        without it every coordinate takes row_weights."""
        m = self.p["base_degree"] + 1 + 2 * sum(d + 1 for d in degrees)
        g = [np.zeros((m, m)) for _ in range(1 if w is None else 3)]
        b = np.zeros((m, 3))
        for i in range(0, len(x), chunk):
            a = self.columns(x[i:i + chunk], terms, degrees)
            if w is None:
                aw = a * row_weights(self.rid, x[i:i + chunk])[:, None]
                g[0] += aw.T @ a
                b += aw.T @ y[i:i + chunk]
                continue
            for c in range(3):
                aw = a * w[i:i + chunk, c][:, None]
                g[c] += aw.T @ a
                b[:, c] += aw.T @ y[i:i + chunk, c]
        return (g * 3 if w is None else g), b

    def solve(self, x, y, terms, degrees, fixed=None, weights=None):
        """Coefficient vector per coordinate. fixed: {coordinate: {column: value}}; weights: per-coordinate sample
        weights (n, 3) in place of row_weights."""
        g, b = self.normal_equations(x, y, terms, degrees, weights)
        return solve_normal(g, b, fixed)

    def predict(self, x, terms, degrees, sol, chunk=20000):
        out = np.zeros((len(x), 3))
        for i in range(0, len(x), chunk):
            out[i:i + chunk] = self.columns(x[i:i + chunk], terms, degrees) @ sol
        return out


def solve_normal(gs, b, fixed):
    """Solution per coordinate c of gs[c] z = b[:, c], with the columns in fixed[c] ({column: value}) given."""
    sol = np.zeros_like(b)
    for c in range(3):
        fc = (fixed or {}).get(c, {})
        z = np.zeros(len(gs[c]))
        for i, v in fc.items():
            z[i] = v
        free, scale, matrix, rhs = scaled_system(gs[c], b[:, c], fc)
        z[free] = scale * np.linalg.solve(matrix, rhs)
        sol[:, c] = z
    return sol


def scaled_system(g, b, fc):
    """The normal equations g z = b over the columns not in fc ({column: value}, given), scaled to a unit diagonal
    and damped: (free columns, their scale, matrix, right-hand side); z = scale times the scaled solution."""
    free = np.array([i for i in range(len(g)) if i not in fc], dtype=int)
    rhs = b[free].copy()
    for i, v in fc.items():
        rhs -= g[free, i] * v
    gf = g[np.ix_(free, free)]
    scale = 1.0 / np.sqrt(np.maximum(np.diag(gf), 1e-300))
    matrix = gf * scale[:, None] * scale[None, :]
    matrix[np.diag_indices_from(matrix)] += 1e-10  # damps near-degenerate combinations
    return free, scale, matrix, rhs * scale


# ---------------------------------------------------------------------------------------------------------------
# Fitting one record

def record_data(rid, samples, rng_seed):
    p = record_params(rid)
    jd = grid_jd()
    rng = np.random.default_rng(rng_seed)
    idx = np.sort(rng.choice(len(jd), size=min(samples, len(jd)), replace=False))
    # Fractional offsets keep the fit samples off the whole-day grid the errors are measured on.
    frac = rng.random(len(idx))
    jd_s = jd[idx] + frac
    jd_s = np.minimum(jd_s, WINDOW[1])
    ref = planet_reference_cached(rid, jd_s, rng_seed)
    lon_s = np.arctan2(ref[:, 1], ref[:, 0])
    lat_s = np.arctan2(ref[:, 2], np.hypot(ref[:, 0], ref[:, 1]))
    r_s = np.sqrt(np.sum(ref * ref, axis=1))
    x = (jd_s - p["epoch"]) / p["time_scale"]
    y = np.stack([lon_s, lat_s, np.log(r_s / p["distance_scale"])], axis=1)
    return x, y


def planet_reference_cached(rid, jd, seed):
    path = os.path.join(CACHE, "fit_%d_%d_%d.npy" % (rid, len(jd), seed))
    if os.path.exists(path):
        return np.load(path)
    p = planet_reference.heliocentric_ecliptic(rid, jd)
    np.save(path, p)
    return p


def align_longitude(y, x, poly):
    """Add to each longitude the whole turns that bring it within half a turn of the mean longitude."""
    y[:, 0] += 2 * math.pi * np.round((horner(np.asarray(poly), x) - y[:, 0]) / (2 * math.pi))


def candidate_scores(model, x, resid, weights, selected_keys, max_triple):
    """Score every admissible phase by the power of the residual projected on it (constant and linear
    amplitude). Returns a list of (score, Term)."""
    th, _ = model.thetas(x)
    p = model.p
    hs = [HARMONICS[p["harmonic_first"] + j] for j in range(p["argument_count"])]
    self_arg = ARGUMENT_BODIES[model.rid].index(model.rid) if model.rid in ARGUMENT_BODIES[model.rid] else 0
    # Multiples beyond an argument's harmonic count are products of two or three of its harmonics (split_multiple).
    reach = [max(h, min(3 * h, COMBINATION_REACH.get(model.rid, {}).get(j, 0))) for j, h in enumerate(hs)]
    cost = [np.ceil(np.arange(1, r + 1) / h) for r, h in zip(reach, hs)]
    e = [np.exp(1j * np.outer(np.arange(1, r + 1), t)) for r, t in zip(reach, th)]
    rv = []
    leg1 = math.sqrt(3.0) * x
    for c in range(3):
        rv.append(weights[c] * resid[:, c])
        rv.append(weights[c] * resid[:, c] * leg1)
    rv = np.stack(rv)  # (6, n)
    n = len(x)
    out = []

    def add(score_arr, make):
        for idx in np.argwhere(score_arr > 0):
            t = make(*idx)
            if canonical(t) not in selected_keys:
                out.append((float(score_arr[tuple(idx)]), t))

    na = len(hs)
    # Singles.
    for j in range(na):
        s = np.abs(rv @ np.conj(e[j]).T / n) ** 2  # (6, H)
        add(s.sum(axis=0), lambda k, j=j: Term(split_multiple(j, k + 1, hs[j])))
    # Pairs.
    for i in range(na):
        for j in range(i + 1, na):
            for sign in (1, -1):
                ej = np.conj(e[j]) if sign > 0 else e[j]
                tot = np.zeros((reach[i], reach[j]))
                for v in range(6):
                    m = (rv[v] * np.conj(e[i])) @ ej.T / n
                    tot += np.abs(m) ** 2
                tot[cost[i][:, None] + cost[j][None, :] > 3] = 0.0
                add(tot, lambda k1, k2, i=i, j=j, sign=sign: Term(
                    split_multiple(i, k1 + 1, hs[i]) + split_multiple(j, sign * (k2 + 1), hs[j])))
    # Triples through the body's own argument, small multiples of the other two.
    others = [j for j in range(na) if j != self_arg]
    hi = hs[self_arg]
    for a in range(len(others)):
        for b in range(a + 1, len(others)):
            j, m = others[a], others[b]
            kj, km = min(max_triple, hs[j]), min(max_triple, hs[m])
            for sj in (1, -1):
                for sm in (1, -1):
                    ej = e[j][:kj] if sj < 0 else np.conj(e[j][:kj])
                    em = e[m][:km] if sm < 0 else np.conj(e[m][:km])
                    # phase = k_i theta_i + sj kj theta_j + sm km theta_m with k_i > 0: every phase once up
                    # to conjugation.
                    ei = np.conj(e[self_arg][:hi])
                    tot = np.zeros((hi, kj, km))
                    for v in range(6):
                        w = rv[v][None, :] * ei  # (hi, n)
                        w2 = w[:, None, :] * ej[None, :, :]  # (hi, kj, n)
                        tot += np.abs(w2.reshape(hi * kj, n) @ em.T / n).reshape(hi, kj, km) ** 2

                    def mk(k1, k2, k3, sj=sj, sm=sm, j=j, m=m):
                        return Term(canonical(Term(((self_arg, k1 + 1), (j, sj * (k2 + 1)),
                                                    (m, sm * (k3 + 1)))))[1])
                    add(tot, mk)
    return out


def split_multiple(argument, multiple, harmonics):
    """Factors (argument, signed multiple) whose multiples add up to `multiple`, none above the argument's harmonic
    count: a phase may name one argument in two or three factors to reach the multiples beyond it."""
    sign = 1 if multiple > 0 else -1
    left, out = abs(multiple), []
    while left > 0:
        m = min(left, harmonics)
        out.append((argument, sign * m))
        left -= m
    return out


def wide_candidate_scores(model, x, resid, weights, selected_keys):
    """As candidate_scores, over every phase that at most three factors reach: one argument up to three times its
    harmonic count, two arguments (one of them up to twice its count) and any three arguments. Near-resonant
    combinations of the other planets (Venus 3V - 7E + 4M, Mars 5E - 9M) and the body's own high harmonics are
    among them."""
    th, _ = model.thetas(x)
    p = model.p
    hs = [HARMONICS[p["harmonic_first"] + j] for j in range(p["argument_count"])]
    na, n = len(hs), len(x)
    e = [np.exp(1j * np.outer(np.arange(0, 3 * h + 1), t)) for h, t in zip(hs, th)]
    leg1 = math.sqrt(3.0) * x
    rv = np.stack([v for c in range(3) for v in (weights[c] * resid[:, c], weights[c] * resid[:, c] * leg1)])
    out = []

    def nfac(j, k):
        return -(-abs(k) // hs[j])

    def add(vectors, scores):
        for v, s in zip(vectors, scores):
            t = Term(sorted(f for j, k in v for f in split_multiple(j, k, hs[j])))
            if s > 0 and canonical(t) not in selected_keys:
                out.append((float(s), t))

    def project(w, j, top, vectors_of):
        """Scores of the phases prefix + k theta_j (k = +-1..top) for the weighted residual w (6, n) already
        multiplied by the conjugate prefix."""
        rows = e[j][1:top + 1]
        for sign in (1, -1):
            m = w @ (np.conj(rows) if sign > 0 else rows).T / n
            add(vectors_of(sign), np.sum(np.abs(m) ** 2, axis=0))

    for j in range(na):
        project(rv, j, 3 * hs[j], lambda sign, j=j: [((j, k),) for k in range(1, 3 * hs[j] + 1)] if sign > 0 else [])
    for a in range(na):
        for b in range(a + 1, na):
            for ka in range(1, 2 * hs[a] + 1):
                top = (2 if nfac(a, ka) == 1 else 1) * hs[b]
                project(rv * np.conj(e[a][ka])[None, :], b, top,
                        lambda sign, a=a, b=b, ka=ka, top=top: [((a, ka), (b, sign * k)) for k in range(1, top + 1)])
    for a in range(na):
        for b in range(a + 1, na):
            for c in range(b + 1, na):
                for ka in range(1, hs[a] + 1):
                    wa = rv * np.conj(e[a][ka])[None, :]
                    for kb in range(1, hs[b] + 1):
                        for sb in (1, -1):
                            eb = np.conj(e[b][kb]) if sb > 0 else e[b][kb]
                            project(wa * eb[None, :], c, hs[c],
                                    lambda sign, a=a, b=b, c=c, ka=ka, kb=kb, sb=sb: [
                                        ((a, ka), (b, sb * kb), (c, sign * k)) for k in range(1, hs[c] + 1)])
    return out


def canonical(t):
    """Conjugation-invariant key: the first factor positive, factors sorted by argument."""
    if t.aux:
        return t.key()
    fs = sorted(t.factors)
    if fs and fs[0][1] < 0:
        fs = [(a, -m) for a, m in fs]
    return (0, tuple(fs))


def fit_record(rid, lon_samples, log=print):
    p = record_params(rid)
    arg_polys = argument_polynomials(rid, lon_samples)
    samples = FIT_SAMPLES.get(rid, FIT_SAMPLES_OUTER)
    x, y = record_data(rid, samples, SEED + rid)
    self_j = ARGUMENT_BODIES[rid].index(rid)
    # The longitude is fitted less a mean longitude polynomial: the normal equations would lose the small terms
    # against a longitude of some 1e4 rad.
    lon_offset = np.array(EMB_BASE_LONGITUDE) if rid == 3 else np.array(arg_polys[self_j])
    align_longitude(y, x, lon_offset)
    y[:, 0] -= horner(lon_offset, x)
    wdist = DISTANCE_WEIGHT.get(rid, 1.0)
    weights = np.array([1.0, 1.0, wdist])

    aux_poly = None
    forced = []
    if p["aux_count"]:
        # The auxiliary argument: the body's own mean longitude as a degree-9 polynomial from a first fit.
        pre = Model(rid, arg_polys, None)
        prel = [Term(((self_j, k),)) for k in range(1, HARMONICS[p["harmonic_first"] + self_j] + 1)]
        pre.p = dict(p, base_degree=p["aux_count"] - 1)
        pre_fixed = {0: {0: 0.0, 1: 0.0}} if rid == 3 else None
        sol = pre.solve(x, y, prel, [4] * len(prel), pre_fixed)
        aux_poly = base_to_monomial(sol[:p["aux_count"], 0])
        aux_poly[:len(lon_offset)] += lon_offset
        forced = [Term(aux=h) for h in range(1, p["aux_harmonics"] + 1)]
    if rid == 1:
        forced = [Term(((0, 1),))]
    model = Model(rid, arg_polys, aux_poly)

    fixed = {}
    if rid == 3:
        fixed = {0: {0: 0.0, 1: 0.0}}

    # Greedy selection, in rounds; during selection every term carries degree 1 (the forced ones more).
    terms = list(forced)
    sel_x = x[::max(1, len(x) // 40000)]
    sel_y = y[::max(1, len(x) // 40000)]
    nterms = p["term_count"]
    max_triple = MAX_TRIPLE_MULTIPLE.get(rid, 4)
    rounds = 0
    size = {}
    separation = MIN_SEPARATION.get(rid, MIN_SEPARATION_DEFAULT)

    def selection_solve(terms):
        # Large terms need their slow amplitude changes during selection already, or their residual hides the
        # small terms.
        degrees = selection_degrees(rid, terms, size)
        sol = model.solve(sel_x, sel_y, terms, degrees, fixed_for(rid, terms, degrees, fixed))
        first = term_columns(p, degrees)
        for i, t in enumerate(terms):
            size[canonical(t)] = float(np.sqrt(np.sum((sol[first[i]:first[i] + 2, :] * weights[None, :]) ** 2))
                                       ) / ARCSEC
        return degrees, sol, sel_y - model.predict(sel_x, terms, degrees, sol)

    while len(terms) < nterms:
        degrees, sol, resid = selection_solve(terms)
        rms = np.sqrt(np.mean(resid ** 2, axis=0)) / ARCSEC
        log("record %d round %d: %d terms, rms %.4f %.4f %.4f arcsec" % (rid, rounds, len(terms), *rms))
        if rid in WIDE_CANDIDATES:
            cands = wide_candidate_scores(model, sel_x, resid, weights, {canonical(t) for t in terms})
        else:
            cands = candidate_scores(model, sel_x, resid, weights, {canonical(t) for t in terms}, max_triple)
        cands.sort(key=lambda st: (-st[0], st[1].key()))
        want = nterms - len(terms)
        batch = min(want, max(8, len(terms) // 2))
        terms, taken = take_separated(model, cands, terms, batch, separation)
        if taken == 0:
            raise RuntimeError("record %d: no admissible candidate left" % rid)
        rounds += 1
    if rid in TERM_EXCHANGE:
        terms = exchange_terms(rid, model, sel_x, sel_y, terms, len(forced), weights, fixed, separation,
                               max_triple, selection_solve, log)

    degrees = allocate_degrees(rid, model, x, y, terms, weights, fixed, log)
    sol = model.solve(x, y, terms, degrees, fixed_for(rid, terms, degrees, fixed))
    sol = reweighted_passes(rid, model, x, y, terms, degrees, fixed_for(rid, terms, degrees, fixed), sol, log)
    degrees = [int(d) for d in degrees]
    return dict(rid=rid, lon_offset=list(map(float, lon_offset)), arg_polys=[list(map(float, c)) for c in arg_polys],
                aux_poly=None if aux_poly is None else list(map(float, aux_poly)),
                terms=[dict(factors=[list(f) for f in t.factors], aux=t.aux) for t in terms],
                degrees=degrees, solution=sol.tolist())


def take_separated(model, cands, terms, count, separation):
    """`terms` followed by up to `count` candidates ((score, Term), best first) whose frequencies keep `separation`
    from zero and from every other term's; and how many were taken."""
    out = list(terms)
    freqs = [t.frequency(model.rates, model.aux_rate) for t in out]
    taken = 0
    for _, t in cands:
        if taken >= count:
            break
        f = t.frequency(model.rates, model.aux_rate)
        if abs(f) < separation or any(abs(abs(f) - abs(g)) < separation for g in freqs):
            continue
        out.append(t)
        freqs.append(f)
        taken += 1
    return out, taken


def selection_degrees(rid, terms, size):
    """Amplitude degrees during term selection, from each term's size (arcsec) in the previous solve."""
    degree_scale, degree_cap = SELECTION_DEGREES.get(rid, (1.0, 8))
    return [3 if (rid == 1 and i == 0) else
            max(7 if 0 < t.aux <= 2 else 1,
                min(degree_cap, int(degree_scale * math.log10(max(size.get(canonical(t), 0.0), 0.05) / 0.05))))
            for i, t in enumerate(terms)]


def term_losses(model, x, y, terms, degrees, fixed, weights):
    """Per term, the growth of the weighted squared residual if the term were dropped from the least-squares fit
    (its coefficient block against the inverse of its covariance block), summed over the coordinates."""
    gs, b = model.normal_equations(x, y, terms, degrees)
    first = term_columns(model.p, degrees)
    loss = np.zeros(len(terms))
    for c in range(3):
        free, _, matrix, rhs = scaled_system(gs[c], b[:, c], (fixed or {}).get(c, {}))
        inv = np.linalg.inv(matrix)
        z = inv @ rhs
        where = {col: n for n, col in enumerate(free)}
        for i, d in enumerate(degrees):
            block = [where[col] for col in range(first[i], first[i] + 2 * (d + 1)) if col in where]
            zt = z[block]
            loss[i] += weights[c] ** 2 * float(zt @ np.linalg.solve(inv[np.ix_(block, block)], zt))
    return loss


def exchange_terms(rid, model, x, y, terms, forced, weights, fixed, separation, max_triple, selection_solve, log):
    """After the greedy selection: repeatedly swap the terms whose loss is least for the strongest candidates of
    the residual, keeping a swap only when the weighted residual of the selection fit falls. The greedy rounds
    take many terms from one residual at a time, some of which a later residual no longer needs."""
    rounds, count = TERM_EXCHANGE[rid]

    def cost(resid):
        return float(np.sum(resid ** 2 * weights[None, :] ** 2))

    degrees, sol, resid = selection_solve(terms)
    best = cost(resid)
    for r in range(rounds):
        if count == 0:
            break
        loss = term_losses(model, x, y, terms, degrees, fixed_for(rid, terms, degrees, fixed), weights)
        order = sorted(range(forced, len(terms)), key=lambda i: (loss[i], terms[i].key()))
        drop = set(order[:count])
        kept = [t for i, t in enumerate(terms) if i not in drop]
        cands = candidate_scores(model, x, resid, weights, {canonical(t) for t in terms}, max_triple)
        cands.sort(key=lambda st: (-st[0], st[1].key()))
        trial, _ = take_separated(model, cands, kept, len(terms) - len(kept), separation)
        if len(trial) < len(terms):
            break
        t_degrees, t_sol, t_resid = selection_solve(trial)
        c = cost(t_resid)
        log("record %d exchange %d: %d terms swapped, cost %.6g -> %.6g" % (rid, r, count, best, c))
        if c < best:
            terms, degrees, sol, resid, best = trial, t_degrees, t_sol, t_resid, c
        else:
            count //= 2
            degrees, sol, resid = selection_solve(terms)
    return terms


def reweighted_passes(rid, model, x, y, terms, degrees, fixed, sol, log):
    """Lawson's iteration toward a smaller largest error, each coordinate on its own (see REWEIGHTING)."""
    if rid not in REWEIGHTING:
        return sol
    passes, (measure, setting) = REWEIGHTING[rid]
    unit = np.array([ARCSEC, ARCSEC, 1.0])
    if measure == "goal":
        goals = np.array(setting)
        goal = np.where(modern_mask(rid, x)[:, None], goals[None, :, 1], goals[None, :, 0]) * unit[None, :]
        block = np.floor((x - x.min()) * model.p["time_scale"] / REWEIGHT_BLOCK).astype(int)
    w = np.repeat(row_weights(rid, x)[:, None], 3, axis=1)
    best, best_worst = sol.copy(), np.full(3, np.inf)
    for k in range(passes + 1):
        if k:
            sol = model.solve(x, y, terms, degrees, fixed, w)
        resid = np.abs(y - model.predict(x, terms, degrees, sol))
        if measure == "goal":
            env = np.zeros((block[-1] + 1, 3))
            np.maximum.at(env, block, resid)
            env[1:] = np.maximum(env[1:], env[:-1].copy())
            env[:-1] = np.maximum(env[:-1], env[1:].copy())
            ratio = env[block] / goal
            worst = np.max(ratio, axis=0)
            # The coordinates are solved independently: each keeps its best pass.
            for c in range(3):
                if worst[c] < best_worst[c]:
                    best_worst[c] = worst[c]
                    best[:, c] = sol[:, c]
        else:
            ratio = (resid / np.mean(resid, axis=0)) ** setting
            worst = np.max(resid, axis=0) / unit
            if rid not in REWEIGHT_KEEP_BEST:
                best = sol
            for c in range(3):
                if rid in REWEIGHT_KEEP_BEST and worst[c] < best_worst[c]:
                    best_worst[c] = worst[c]
                    best[:, c] = sol[:, c]
        log("record %d reweighting pass %d: largest %s %.4f %.4f %.4g" % (
            rid, k, "residual / goal" if measure == "goal" else "residuals", *worst))
        w = w * ratio
        w /= np.mean(w, axis=0)[None, :]
    return best


def term_columns(p, degrees):
    """First column of each term in the solution vector."""
    first = []
    col = p["base_degree"] + 1
    for d in degrees:
        first.append(col)
        col += 2 * (d + 1)
    return first


def fixed_for(rid, terms, degrees, fixed):
    """Fixed columns per coordinate (record 3's base longitude constant and slope)."""
    return {c: dict(v) for c, v in fixed.items()}


def allocate_degrees(rid, model, x, y, terms, weights, fixed, log):
    """Give the record's degree budget out to the terms whose next Legendre coefficient is largest."""
    p = model.p
    budget = DEGREE_BUDGET[rid]
    degrees = [0] * len(terms)
    locked = set()
    if rid == 1:
        degrees[0] = 3
        locked.add(0)
    left = budget - sum(degrees)
    sub = max(1, len(x) // 120000)
    xs, ys = x[::sub], y[::sub]
    while left > 0:
        probe = [d if i in locked else d + 1 for i, d in enumerate(degrees)]
        first = term_columns(p, probe)
        if rid in FORWARD_ALLOCATION:
            loss = next_degree_gains(model, xs, ys, terms, probe, fixed_for(rid, terms, probe, fixed), first, locked)
        elif rid in EXACT_ALLOCATION:
            loss = top_degree_losses(model, xs, ys, terms, probe, fixed_for(rid, terms, probe, fixed), first)
        else:
            sol = model.solve(xs, ys, terms, probe, fixed_for(rid, terms, probe, fixed))
        gain = []
        for i, d in enumerate(probe):
            if i in locked:
                continue
            k = d
            if rid in EXACT_ALLOCATION or rid in FORWARD_ALLOCATION:
                g = float(np.sum(loss[i] * weights ** 2))
            else:
                ab = sol[first[i] + 2 * k:first[i] + 2 * k + 2, :]
                g = float(np.sqrt(np.sum((ab * weights[None, :]) ** 2)) / math.sqrt(2 * k + 1))
            gain.append((-g, i))
        gain.sort()
        step = min(left, ALLOCATION_STEP.get(rid, max(5, left // 3)))
        for _, i in gain[:step]:
            degrees[i] += 1
        left -= min(step, len(gain))
        log("record %d: degrees %d left" % (rid, left))
    return degrees


def next_degree_gains(model, x, y, terms, degrees, fixed, first, locked):
    """Per term and coordinate, the fall of the weighted squared residual if the term's highest amplitude degree
    (in degrees, one above the current ones except for the locked terms) were added alone to the fit of the
    current degrees: the term's coefficient pair against the Schur complement of the current columns."""
    gs, b = model.normal_equations(x, y, terms, degrees)
    probed = [i for i in range(len(terms)) if i not in locked]
    gain = np.zeros((len(terms), 3))
    for c in range(3):
        free, _, matrix, rhs = scaled_system(gs[c], b[:, c], (fixed or {}).get(c, {}))
        where = {col: n for n, col in enumerate(free)}
        top = np.array([where[first[i] + 2 * degrees[i] + k] for i in probed for k in (0, 1)], dtype=int)
        rest = np.setdiff1d(np.arange(len(free)), top)
        cross = matrix[np.ix_(rest, top)]
        solved = np.linalg.solve(matrix[np.ix_(rest, rest)], np.column_stack([cross, rhs[rest]]))
        r = rhs[top] - cross.T @ solved[:, -1]
        for n, i in enumerate(probed):
            pair = slice(2 * n, 2 * n + 2)
            m = matrix[top[pair]][:, top[pair]] - cross[:, pair].T @ solved[:, pair]
            gain[i, c] = float(r[pair] @ np.linalg.solve(m, r[pair]))
    return gain


def top_degree_losses(model, x, y, terms, degrees, fixed, first):
    """Per term and coordinate, the growth of the weighted squared residual if the term's highest amplitude degree
    were dropped from the least-squares fit (its coefficient pair against the inverse of its covariance block)."""
    gs, b = model.normal_equations(x, y, terms, degrees)
    loss = np.zeros((len(terms), 3))
    for c in range(3):
        free, _, matrix, rhs = scaled_system(gs[c], b[:, c], (fixed or {}).get(c, {}))
        inv = np.linalg.inv(matrix)
        z = inv @ rhs  # the solution in scaled columns: the loss does not depend on the scale
        where = {col: n for n, col in enumerate(free)}
        for i, d in enumerate(degrees):
            top = [where[first[i] + 2 * d], where[first[i] + 2 * d + 1]]
            zt = z[top]
            loss[i, c] = float(zt @ np.linalg.solve(inv[np.ix_(top, top)], zt))
    return loss


# ---------------------------------------------------------------------------------------------------------------
# Tables

def monomial_tables(fit):
    """Monomial coefficients: base (deg+1, 3) and per term (d+1, 3, 2) pairs (a, b)."""
    rid = fit["rid"]
    p = record_params(rid)
    sol = np.array(fit["solution"])
    base = np.stack([base_to_monomial(sol[:p["base_degree"] + 1, c]) for c in range(3)], axis=1)
    offset = fit["lon_offset"]
    base[:len(offset), 0] += offset
    amps = []
    first = term_columns(p, fit["degrees"])
    for i, d in enumerate(fit["degrees"]):
        block = np.zeros((d + 1, 3, 2))
        for c in range(3):
            a = npleg.leg2poly(sol[first[i]:first[i] + 2 * (d + 1):2, c])
            b = npleg.leg2poly(sol[first[i] + 1:first[i] + 2 * (d + 1):2, c])
            block[:len(a), c, 0] = a
            block[:len(b), c, 1] = b
        amps.append(block)
    return base, amps


def factor_rows(fits):
    """Factor lists per term (argument, multiple, conjugate), padded to the table's factor count by splitting a
    harmonic k into harmonics k-1 and 1 of the same argument (the same phase)."""
    rows = []
    for fit in fits:
        for t in fit["terms"]:
            rows.append([(a, abs(m), 1 if m < 0 else 0) for a, m in t["factors"]])
    total = sum(len(r) for r in rows)
    need = TABLE_SIZES["factors"] - total
    if need < 0:
        raise RuntimeError("too many factors: %d" % total)
    # Pad from the last term backwards, deterministically.
    for r in reversed(rows):
        while need > 0 and 0 < len(r) < 3:
            idx = next((i for i, f in enumerate(r) if f[1] >= 2), None)
            if idx is None:
                break
            a, m, cj = r[idx]
            r[idx] = (a, m - 1, cj)
            r.insert(idx + 1, (a, 1, cj))
            need -= 1
        if need == 0:
            break
    if need:
        raise RuntimeError("could not pad factors, %d missing" % need)
    return rows


def build_tables(fits, sizes=TABLE_SIZES):
    base_all, argc, aux_all, terms_out, factors_out, amps_out = [], [], [], [], [], []
    rec_rows = []
    frows = factor_rows(fits)
    ti = 0
    for fit in fits:
        rid = fit["rid"]
        p = record_params(rid)
        base, amps = monomial_tables(fit)
        assert len(base_all) == p["base_first"], rid
        for k in range(p["base_degree"] + 1):
            base_all.extend(base[k])
        assert len(argc) == p["coef_first"], rid
        for c in fit["arg_polys"]:
            argc.extend(c)
        if fit["aux_poly"] is not None:
            assert len(aux_all) == p["aux_first"]
            aux_all.extend(fit["aux_poly"])
        assert len(terms_out) == p["term_first"] and len(fit["terms"]) == p["term_count"], rid
        for t, d, block in zip(fit["terms"], fit["degrees"], amps):
            fr = frows[ti]
            ti += 1
            if t["aux"]:
                fr = []
            terms_out.append((len(factors_out), len(fr), t["aux"], d, len(amps_out)))
            factors_out.extend(fr)
            for c in range(3):
                for k in range(d + 1):
                    amps_out.extend(block[k, c])
        rec_rows.append(p)
    built = dict(base=len(base_all), argument_coefs=len(argc), factors=len(factors_out), terms=len(terms_out),
                 amplitudes=len(amps_out), aux=len(aux_all))
    if built != sizes:
        raise RuntimeError("table sizes %r differ from %r" % (built, sizes))
    return dict(records=rec_rows, base=base_all, argc=argc, aux=aux_all, terms=terms_out, factors=factors_out,
                amps=amps_out)


def evaluate(tables, rid, jd):
    """Heliocentric ecliptic position (km) from the tables, as the C++ evaluator computes it (values only)."""
    p = tables["records"][rid - 1]
    x = (jd - p["epoch"]) / p["time_scale"]
    nb = p["base_degree"] + 1
    coord = [horner(np.array(tables["base"][p["base_first"] + c:p["base_first"] + 3 * nb:3]), x)
             for c in range(3)]
    e = []
    ci = p["coef_first"]
    for j in range(p["argument_count"]):
        n = ARGUMENT_DEGREES[p["degree_first"] + j] + 1
        e.append(horner(np.array(tables["argc"][ci:ci + n]), x))
        ci += n
    aux = horner(np.array(tables["aux"][p["aux_first"]:p["aux_first"] + p["aux_count"]]), x) \
        if p["aux_count"] else None
    for ti in range(p["term_first"], p["term_first"] + p["term_count"]):
        ff, fc, am, d, af = tables["terms"][ti]
        if am:
            ph = am * aux
        else:
            ph = np.zeros_like(x)
            for a, m, cj in tables["factors"][ff:ff + fc]:
                ph = ph + (-m if cj else m) * e[a]
        cph, sph = np.cos(ph), np.sin(ph)
        for c in range(3):
            row = tables["amps"][af + 2 * (d + 1) * c:af + 2 * (d + 1) * (c + 1)]
            coord[c] = coord[c] + horner(np.array(row[0::2]), x) * cph - horner(np.array(row[1::2]), x) * sph
    r = p["distance_scale"] * np.exp(coord[2])
    return np.stack([r * np.cos(coord[1]) * np.cos(coord[0]), r * np.cos(coord[1]) * np.sin(coord[0]),
                     r * np.sin(coord[1])], axis=1)


def measure(tables, rid):
    """Max and RMS errors against the daily reference: longitude (times cos latitude) and latitude in arcsec,
    distance relative; over the whole window and over 1600-2400."""
    jd = grid_jd()
    ref = load_grid(rid)
    stats = {}
    chunks = []
    for i in range(0, len(jd), 200000):
        got = evaluate(tables, rid, jd[i:i + 200000])
        rr = ref[i:i + 200000]
        lon_g, lat_g, r_g = spherical(got)
        lon_r, lat_r, r_r = spherical(rr)
        dl = np.angle(np.exp(1j * (lon_g - lon_r))) * np.cos(lat_r) / ARCSEC
        db = (lat_g - lat_r) / ARCSEC
        dr = (r_g - r_r) / r_r
        chunks.append(np.stack([dl, db, dr], axis=1))
    err = np.concatenate(chunks)
    for name, mask in (("window", np.ones(len(jd), bool)), ("1600-2400", (jd >= MODERN[0]) & (jd <= MODERN[1]))):
        e = err[mask]
        stats[name] = dict(max=np.max(np.abs(e), axis=0).tolist(), rms=np.sqrt(np.mean(e ** 2, axis=0)).tolist())
    return stats


def fmt(v):
    r = repr(float(v))
    return r if ("e" in r or "." in r or "n" in r) else r + ".0"


def write_tables(tables, stats, version):
    lines = []
    lines.append("// Generated by tools/fit_planet_series.py from %s; do not edit." % version)
    lines.append("// Fitted to daily geometric heliocentric positions over JD 625295.0 .. 2816795.0 (TDB), rotated from "
                 "the ICRS")
    lines.append("// about x by 84381.406 arcsec. Measured errors against that reference, sampled daily (longitude "
                 "times cos(latitude)")
    lines.append("// and latitude in arcsec, distance relative), max / rms:")
    lines.append("//   record  whole window: lon, lat, dist               1600-2400: lon, lat, dist")
    for rid in range(1, 10):
        s = stats[rid]
        w, m = s["window"], s["1600-2400"]
        lines.append("//   %d  %.4f/%.4f %.4f/%.4f %.1e/%.1e   %.4f/%.4f %.4f/%.4f %.1e/%.1e" % (
            rid, w["max"][0], w["rms"][0], w["max"][1], w["rms"][1], w["max"][2], w["rms"][2],
            m["max"][0], m["rms"][0], m["max"][1], m["rms"][1], m["max"][2], m["rms"][2]))
    lines.append('#include "theories/planet_series.h"')
    lines.append("")
    lines.append("#include <iterator>")
    lines.append("")
    lines.append("namespace velmor::internal {")
    lines.append("namespace {")
    lines.append("")
    lines.append("const PlanetSeriesRecord kRecords[] = {")
    for p in tables["records"]:
        lines.append("    {%d, %s, %s, %s, %s, %s, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d}," % (
            p["id"], fmt(WINDOW[0]), fmt(WINDOW[1]), fmt(p["epoch"]), fmt(p["time_scale"]),
            fmt(p["distance_scale"]), p["base_degree"], p["base_first"], p["degree_first"], p["coef_first"],
            p["argument_count"], p["harmonic_first"], p["term_first"], p["term_count"], p["aux_first"],
            p["aux_count"], p["aux_harmonics"]))
    lines.append("};")

    def array(ctype, name, values, per_line, f):
        lines.append("")
        lines.append("const %s %s[] = {" % (ctype, name))
        for i in range(0, len(values), per_line):
            lines.append("    " + " ".join(f(v) + "," for v in values[i:i + per_line]))
        lines.append("};")

    array("double", "kBase", tables["base"], 3, fmt)
    array("std::uint8_t", "kArgumentDegrees", ARGUMENT_DEGREES, 23, str)
    array("std::uint8_t", "kHarmonicCounts", HARMONICS, 23, str)
    array("double", "kArgumentCoefs", tables["argc"], 4, fmt)
    array("ArgumentFactor", "kFactors", tables["factors"], 6, lambda f: "{%d, %d, %d}" % f)
    array("PlanetSeriesTerm", "kTerms", tables["terms"], 3, lambda t: "{%d, %d, %d, %d, %d}" % t)
    array("double", "kAmplitudes", tables["amps"], 4, fmt)
    array("double", "kAuxCoefs", tables["aux"], 4, fmt)
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const PlanetSeriesTables& planet_series_tables() {")
    lines.append("  static const PlanetSeriesTables tables{")
    for name in ("kRecords", "kBase", "kArgumentDegrees", "kHarmonicCounts", "kArgumentCoefs", "kFactors",
                 "kTerms", "kAmplitudes", "kAuxCoefs"):
        lines.append("      %s, std::size(%s)," % (name, name))
    lines[-1] = lines[-1].rstrip(",")
    lines.append("  };")
    lines.append("  return tables;")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace velmor::internal")
    with open(OUT_TABLES, "w") as f:
        f.write("\n".join(lines) + "\n")


FIXTURE_JD = [625295.0, 625295.75, 1000000.25, 1721039.0, 2000000.5, 2305447.5, 2415020.0, 2451545.0,
              2460000.125, 2597641.5, 2700000.0, 2816795.0]


def write_fixture(version):
    jd = np.array(FIXTURE_JD)
    lines = ["// Generated by tools/fit_planet_series.py from %s; do not edit." % version,
             "// {record, TDB Julian date, x, y, z in km}: heliocentric J2000-ecliptic reference positions."]
    for rid in range(1, 10):
        p = planet_reference.heliocentric_ecliptic(rid, jd)
        for t, v in zip(jd, p):
            lines.append("{%d, %s, %s, %s, %s}," % (rid, fmt(t), fmt(v[0]), fmt(v[1]), fmt(v[2])))
    os.makedirs(os.path.dirname(OUT_FIXTURE), exist_ok=True)
    with open(OUT_FIXTURE, "w") as f:
        f.write("\n".join(lines) + "\n")


def fit_cached(rid, refit, store=True):
    path = os.path.join(CACHE, "fit_record_%d.json" % rid)
    if not refit and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    fit = fit_record(rid, mean_longitudes(), log=lambda s: print(s, flush=True))
    if store:
        with open(path, "w") as f:
            json.dump(fit, f)
    return fit


def degree_budget_trial(items):
    """{record: degrees} from --degree-budget items "R=D"."""
    trial = {}
    for item in items:
        rid, sep, degrees = item.partition("=")
        if not sep or not rid.strip().isdigit() or int(rid) not in DEGREE_BUDGET:
            raise SystemExit("--degree-budget takes R=D with R a record 1 .. 9, not %r" % item)
        if not degrees.strip().isdigit():
            raise SystemExit("--degree-budget %r: D must be a whole number of degrees" % item)
        trial[int(rid)] = int(degrees)
    return trial


def set_degree_budgets(trial):
    DEGREE_BUDGET.update(trial)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", help="records to refit (default all; \"\" rebuilds the tables from the cache)")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--degree-budget", action="append", default=[], metavar="R=D",
                    help="trial: refit record R with D amplitude degrees, print its errors, write nothing")
    args = ap.parse_args()
    trial = degree_budget_trial(args.degree_budget)
    if trial and args.records is not None:
        ap.error("--degree-budget refits the records it names; leave out --records")
    records = "1,2,3,4,5,6,7,8,9" if args.records is None else args.records
    refit = sorted(trial) if trial else [int(r) for r in records.split(",") if r]
    for b in range(1, 10):
        load_grid(b)
    # The workers take the trial budgets themselves: they need not share the parent's module state.
    with ProcessPoolExecutor(max_workers=args.jobs, initializer=set_degree_budgets, initargs=(trial,)) as ex:
        futs = {rid: ex.submit(fit_cached, rid, True, not trial) for rid in sorted(refit, key=lambda r: (r != 3, r))}
        fits = {rid: f.result() for rid, f in futs.items()}
    for rid in range(1, 10):
        if rid not in fits:
            fits[rid] = fit_cached(rid, False)
    # Each amplitude degree is a coefficient pair for each of the three coordinates.
    extra = sum(d - DEGREE_BUDGET[r] for r, d in trial.items())
    tables = build_tables([fits[r] for r in range(1, 10)],
                          dict(TABLE_SIZES, amplitudes=TABLE_SIZES["amplitudes"] + 6 * extra))
    if trial:
        for rid in sorted(trial):
            print("degree budget trial: record %d, %d degrees (table %d), %s" % (
                rid, trial[rid], DEGREE_BUDGET[rid], json.dumps(measure(tables, rid))))
        return
    with ProcessPoolExecutor(max_workers=args.jobs) as ex:
        stats = dict(zip(range(1, 10), ex.map(measure, [tables] * 9, range(1, 10))))
    for rid in range(1, 10):
        print(rid, json.dumps(stats[rid]))
    version = planet_reference.reference_version()
    write_tables(tables, stats, version)
    write_fixture(version)


if __name__ == "__main__":
    main()
