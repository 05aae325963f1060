#!/usr/bin/env python3
"""Writes src/theories/lunar_series_tables.cpp: the truncated ELP/MPP02 lunar series and its fitted corrections.

Sources:
  * the authors' ELP/MPP02 series files ELP_MAIN.S1-S3 and ELP_PERT.S1-S3 (J. Chapront & G. Francou, SYRTE; A&A 404,
    735, 2003) with the DE405/DE406 parameter set of their explanatory note (Tables 3, 4 and 6);
  * the corrections are fitted to the geocentric Moon of JPL DE431 as compressed in the Swiss Ephemeris files of
    Debian's swe-standard-data, read through pyswisseph, rotated from the ICRF about x by 84381.406 arcsec.

Usage: gen_lunar_series_tables.py [--data DIR] [--ephe DIR] [--out FILE] [--fixture FILE]
The output depends only on the inputs: samples are taken at fixed quasi-random instants.
"""

import argparse
import math
import os
import sys

import numpy as np

import swe_ephe

RAD = 648000.0 / math.pi  # arcseconds per radian
J2000 = 2451545.0
WINDOW_CENTER = 1721050.84
WINDOW_HALF = 1095744.0
DISTANCE_UNIT = 384400.0
OBLIQUITY_J2000 = 84381.406 / RAD  # IAU 2006 obliquity of the J2000 ecliptic
KM_PER_AU = 149597870.7

# Terms kept per group, largest amplitudes first: longitude T^0..T^3, latitude T^0..T^2, distance T^0..T^2.
GROUP_COUNTS = {0: [407, 113, 49, 2], 1: [215, 48, 14], 2: [250, 53, 24]}

# Correction layout: (coordinate, Chebyshev order, coefficient count, term count, amplitude coefficient count).
CORRECTIONS = [(0, 3, 4, 10, 4), (1, 4, 5, 20, 5), (2, 4, 5, 15, 5)]
# The longitude's second correction term is fixed on the mean anomaly, one power of T, with this phase.
LONGITUDE_TERM1_PHASE = 8.624690371040156
# Fit settings: ridge weight on unit-scaled columns, least separation of chosen frequencies (and from zero, which the
# Chebyshev part covers) in rad/cy, and reweighting passes towards a lower maximum.
RIDGE = 1e-6
MIN_SEPARATION = 0.3
REWEIGHT_PASSES = 3
# Swap trials per coordinate (longitude, latitude, log distance).
SWAP_TRIALS = (25, 0, 25)

# ---------------------------------------------------------------------------------------------------------------
# ELP/MPP02 constants, DE405/DE406 set (explanatory note, Tables 3, 4, 6 and the authors' program)

DW1 = [-0.07008, -0.35106, -0.03743, -0.00018865, -0.00001024]
DW2 = [0.20794, 0.08017, 0.00470602, -0.00025213]
DW3 = [-0.07215, -0.04317, -0.00261070, -0.00010712]
DGAMMA, DE, DTE0, DTE1, DPIP0, DEP = 0.00085, -0.00006, -0.00033, 0.00732, -0.00749, 0.00224
M_RATIO = 0.074801329
ALPHA = 0.002571881
BP = [[0.311079095, -0.004482398, -0.001102485, 0.001056062, 0.000050928],
      [-0.103837907, 0.000668287, -0.001298072, -0.000178028, -0.000037342]]
RA0 = 384747.9613701725 / 384747.980674318


def dms(d, m, s):
    return (d + m / 60.0 + s / 3600.0) * (math.pi / 180.0)


def lunar_arguments():
    """D, F, l, l' as five coefficients each (rad, rad/cy^n), and W1."""
    nu = 1732559343.73604 + DW1[1]
    w2_1 = 14643420.3171 + DW2[1]
    w3_1 = -6967919.5383 + DW3[1]
    nu_rad = nu / RAD
    dd = []
    for i, wi1 in enumerate((w2_1, w3_1)):
        b = BP[i]
        dd.append((wi1 / nu - (M_RATIO * b[0] + (2.0 * ALPHA / 3.0) * b[4])) * DW1[1]
                  + (b[0] + (2.0 * ALPHA / (3.0 * M_RATIO)) * b[4]) * DTE1
                  + nu_rad * (b[1] * DGAMMA + b[2] * DE + b[3] * DEP))
    w1 = [dms(218, 18, 59.95571 + DW1[0]), nu / RAD, (-6.8084 + DW1[2]) / RAD,
          0.006604 / RAD + DW1[3] / RAD, -0.00003169 / RAD + DW1[4] / RAD]
    w2 = [dms(83, 21, 11.67475 + DW2[0]), w2_1 / RAD + dd[0] / RAD, -38.2631 / RAD + DW2[2] / RAD,
          -0.045047 / RAD + DW2[3] / RAD, 0.00021301 / RAD]
    w3 = [dms(125, 2, 40.39816 + DW3[0]), w3_1 / RAD + dd[1] / RAD, 6.3590 / RAD + DW3[2] / RAD,
          0.007625 / RAD + DW3[3] / RAD, -0.00003586 / RAD]
    te = [dms(100, 27, 59.13885 + DTE0), (129597742.2930 + DTE1) / RAD, -0.0202 / RAD, 0.000009 / RAD,
          0.00000015 / RAD]
    pip = [dms(102, 56, 14.45766 + DPIP0), 1161.24342 / RAD, 0.529265 / RAD, -0.00011814 / RAD, 0.000011379 / RAD]
    d = [w1[n] - te[n] for n in range(5)]
    d[0] += math.pi
    f = [w1[n] - w3[n] for n in range(5)]
    l = [w1[n] - w2[n] for n in range(5)]
    lp = [te[n] - pip[n] for n in range(5)]
    planets = [(dms(252, 15, 3.216919), 538101628.66888), (dms(181, 58, 44.758419), 210664136.45777),
               (dms(100, 27, 59.13885), 129597742.29300), (dms(355, 26, 3.642778), 68905077.65936),
               (dms(34, 21, 5.379392), 10925660.57335), (dms(50, 4, 38.902495), 4399609.33632),
               (dms(314, 3, 4.354234), 1542482.57845), (dms(304, 20, 56.808371), 786547.89700)]
    args = [d, f, l, lp] + [[p0, p1 / RAD, 0.0, 0.0, 0.0] for p0, p1 in planets]
    zeta = list(w1)
    zeta[1] = w1[1] + 5028.79695 / RAD
    args.append(zeta)
    return args, w1


def amplitude_factors():
    nu = 1732559343.73604 + DW1[1]
    dnu_nu = (0.55604 + DW1[1]) / nu
    dnp_nu = (-0.06424 + DTE1) / nu
    return {
        'dnu_nu': dnu_nu,
        'b1': dnp_nu - M_RATIO * dnu_nu,
        'k': 2.0 * ALPHA / (3.0 * M_RATIO),
        'dgam': (-0.08066 + DGAMMA) / RAD,
        'dee': (0.01789 + DE) / RAD,
        'dep': (-0.12879 + DEP) / RAD,
    }


def read_lines(path):
    with open(path, 'r', encoding='ascii') as f:
        return [line.rstrip('\r\n') for line in f]


def read_main(path, coordinate, args, fac):
    lines = read_lines(path)
    count = int(lines[0].split()[-1])
    terms = []
    for line in lines[1:1 + count]:
        fields = line.split()
        mult = [int(v) for v in fields[:4]]
        a, b1, b2, b3, b4, b5 = (float(v) for v in fields[4:10])
        # Summed left to right as the authors' program does; the last bit of some amplitudes depends on it.
        if coordinate == 2:
            a = a - (2.0 / 3.0) * a * fac['dnu_nu']
        a = a + (b1 + fac['k'] * b5) * fac['b1'] + b2 * fac['dgam'] + b3 * fac['dee'] + b4 * fac['dep']
        amp = a * RA0 if coordinate == 2 else a / RAD
        phase = 0.0
        nus = [0.0, 0.0, 0.0, 0.0]
        for j, i in enumerate(mult):
            phase += i * args[j][0]
            for n in range(4):
                nus[n] += i * args[j][n + 1]
        if coordinate == 2:
            phase += math.pi / 2.0
        terms.append((amp, phase, nus[0], nus[1], nus[2], nus[3]))
    return terms


def read_pert(path, coordinate, args):
    """Groups by power of T: {k: [terms]}."""
    lines = read_lines(path)
    groups = {}
    i = 0
    while i < len(lines):
        header = lines[i].split()
        if not header:
            i += 1
            continue
        count, power = int(header[-2]), int(header[-1])
        rows = []
        for line in lines[i + 1:i + 1 + count]:
            s = float(line[5:25].replace('D', 'E'))
            c = float(line[25:45].replace('D', 'E'))
            mult = [int(line[45 + 3 * j:48 + 3 * j]) for j in range(13)]
            amp = math.sqrt(s * s + c * c)
            amp = amp * RA0 if coordinate == 2 else amp / RAD
            phase = math.atan2(c, s)
            nus = [0.0, 0.0, 0.0, 0.0]
            for j, m in enumerate(mult):
                phase += m * args[j][0]
                for n in range(4):
                    nus[n] += m * args[j][n + 1]
            rows.append((amp, phase, nus[0], nus[1], nus[2], nus[3]))
        groups[power] = rows
        i += 1 + count
    return groups


def build_series(data_dir):
    """The truncated series: list of groups [(coordinate, power, terms)] in table order, and W1."""
    args, w1 = lunar_arguments()
    fac = amplitude_factors()
    groups = []
    for c in range(3):
        main = read_main(os.path.join(data_dir, 'ELP_MAIN.S%d' % (c + 1)), c, args, fac)
        pert = read_pert(os.path.join(data_dir, 'ELP_PERT.S%d' % (c + 1)), c, args)
        for k, keep in enumerate(GROUP_COUNTS[c]):
            candidates = (main if k == 0 else []) + pert.get(k, [])
            order = sorted(range(len(candidates)), key=lambda n: -abs(candidates[n][0]))  # stable: file order
            groups.append((c, k, [candidates[n] for n in order[:keep]]))
    return groups, w1


# ---------------------------------------------------------------------------------------------------------------
# Evaluation (vectorised mirror of the C++ evaluator)

def poly_T(T, phase, nus):
    return phase + T * (nus[0] + T * (nus[1] + T * (nus[2] + T * nus[3])))


def series_sum(groups, w1, coordinate, T):
    total = np.zeros_like(T)
    if coordinate == 0:
        total = w1[0] + T * (w1[1] + T * (w1[2] + T * (w1[3] + T * w1[4])))
    for c, k, terms in groups:
        if c != coordinate or not terms:
            continue
        tab = np.array(terms)
        s = np.zeros_like(T)
        for start in range(0, len(T), 4096):
            Tc = T[start:start + 4096]
            arg = tab[:, 1:2] + Tc[None, :] * (tab[:, 2:3] + Tc[None, :] * (
                tab[:, 3:4] + Tc[None, :] * (tab[:, 4:5] + Tc[None, :] * tab[:, 5:6])))
            s[start:start + 4096] = (tab[:, 0:1] * np.sin(arg)).sum(axis=0)
        total = total + s * T ** k
    return total


def laskar_pq(T):
    p = T * (1.0180391e-5 + T * (4.7020439e-7 + T * (-5.417367e-10 + T * (-2.507948e-12 + T * 4.63486e-15))))
    q = T * (-1.13469002e-4 + T * (1.2372674e-7 + T * (1.265417e-9 + T * (-1.371808e-12 + T * -3.20334e-15))))
    return p, q


def precess_to_j2000(T, lon, lat):
    p, q = laskar_pq(T)
    s = np.sqrt(1.0 - p * p - q * q)
    ux, uy, uz = np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)
    x = (1 - 2 * p * p) * ux + 2 * p * q * uy + 2 * p * s * uz
    y = 2 * p * q * ux + (1 - 2 * q * q) * uy - 2 * q * s * uz
    z = -2 * p * s * ux + 2 * q * s * uy + (1 - 2 * p * p - 2 * q * q) * uz
    return np.arctan2(y, x), np.arctan2(z, np.hypot(x, y))


def series_spherical(groups, w1, T):
    """J2000-ecliptic longitude, latitude (rad) and log distance of the truncated series."""
    v = series_sum(groups, w1, 0, T)
    u = series_sum(groups, w1, 1, T)
    r = series_sum(groups, w1, 2, T)
    lon, lat = precess_to_j2000(T, v, u)
    return lon, lat, np.log(r / DISTANCE_UNIT)


def chebyshev(x, n):
    out = [np.ones_like(x), x.copy()]
    for _ in range(2, n):
        out.append(2.0 * x * out[-1] - out[-2])
    return out[:n]


# ---------------------------------------------------------------------------------------------------------------
# Reference

_REFERENCE_CACHE = {}


def reference_spherical(jd_tdb, ephe_dir):
    key = (ephe_dir, jd_tdb.tobytes())
    if key not in _REFERENCE_CACHE:
        _REFERENCE_CACHE[key] = _reference_spherical(jd_tdb, ephe_dir)
    return _REFERENCE_CACHE[key]


def _reference_spherical(jd_tdb, ephe_dir):
    import swisseph as swe
    swe.set_ephe_path(ephe_dir)
    flags = (swe.FLG_SWIEPH | swe.FLG_J2000 | swe.FLG_NONUT | swe.FLG_TRUEPOS | swe.FLG_NOABERR | swe.FLG_NOGDEFL
             | swe.FLG_EQUATORIAL | swe.FLG_XYZ | swe.FLG_ICRS)
    ce, se = math.cos(OBLIQUITY_J2000), math.sin(OBLIQUITY_J2000)
    out = np.empty((len(jd_tdb), 3))
    for i, jd in enumerate(jd_tdb):
        T = (jd - J2000) / 36525.0
        # TT = TDB - (TDB - TT); the leading periodic term is enough at the Moon's rate.
        jd_tt = jd - 0.001657 * math.sin(628.3076 * T + 6.2401) / 86400.0
        xyz, ret = swe.calc(jd_tt, swe.MOON, flags)[:2]
        if ret < 0 or not (ret & swe.FLG_SWIEPH):
            sys.exit('reference failed at JD %r' % jd)
        x, y, z = (v * KM_PER_AU for v in xyz[:3])
        out[i] = (x, ce * y + se * z, -se * y + ce * z)
    lon = np.arctan2(out[:, 1], out[:, 0])
    lat = np.arctan2(out[:, 2], np.hypot(out[:, 0], out[:, 1]))
    return lon, lat, np.log(np.linalg.norm(out, axis=1) / DISTANCE_UNIT), out


def quasi_random_instants(count, start, end, offset):
    golden = (math.sqrt(5.0) - 1.0) / 2.0
    frac = np.mod(offset + golden * np.arange(1, count + 1, dtype=np.float64), 1.0)
    return start + (end - start) * frac


def wrap(a):
    return np.mod(a + math.pi, 2.0 * math.pi) - math.pi


# ---------------------------------------------------------------------------------------------------------------
# Fit of the corrections

def scaled_x(jd):
    return (jd - WINDOW_CENTER) / WINDOW_HALF


def term_columns(T, cheb, arg, power, count):
    theta = poly_T(T, arg[0], arg[1:])
    tp = T ** power
    c, s = tp * np.cos(theta), tp * np.sin(theta)
    return [c * cheb[k] for k in range(count)] + [s * cheb[k] for k in range(count)]


def candidate_arguments(groups, coordinate, kept_per_group, data_dir):
    """Arguments of the leading kept terms and of the largest dropped terms of the coordinate."""
    args, _ = lunar_arguments()
    fac = amplitude_factors()
    main = read_main(os.path.join(data_dir, 'ELP_MAIN.S%d' % (coordinate + 1)), coordinate, args, fac)
    pert = read_pert(os.path.join(data_dir, 'ELP_PERT.S%d' % (coordinate + 1)), coordinate, args)
    out = []
    for k, keep in enumerate(GROUP_COUNTS[coordinate]):
        candidates = (main if k == 0 else []) + pert.get(k, [])
        order = sorted(range(len(candidates)), key=lambda n: -abs(candidates[n][0]))
        chosen = order[:min(keep, kept_per_group)] + order[keep:keep + 3 * kept_per_group]
        for n in chosen:
            t = candidates[n]
            if t[2] != 0.0:
                out.append((t[1], t[2], t[3], t[4], t[5]))
    seen, unique = set(), []
    for a in out:
        key = round(a[1], 6)
        if key not in seen:
            seen.add(key)
            unique.append(a)
    return unique


def fit_coordinate(layout, T, x, residual, candidates, fixed_terms):
    """Ranked choice of the correction terms, refined by swaps, then a joint reweighted fit. Returns (base, terms)."""
    coordinate, order, base_count, term_count, amp_count = layout
    cheb = chebyshev(x, max(order, 3) + 1)
    base_cols = [cheb[k] for k in range(base_count)]
    chosen = list(fixed_terms)
    picked = {round(a[1], 6) for _, a in fixed_terms}
    sub = slice(0, len(T), 3)  # every third sample for the choice

    def fit(cols, rhs, weights=None):
        # A light ridge on unit-scaled columns keeps nearby arguments from trading large cancelling amplitudes,
        # whose rounding (arguments reach 4e5 rad) would show as noise in the state.
        m = np.column_stack(cols)
        norms = np.sqrt(np.mean(m * m, axis=0))
        ms = m / norms
        w = np.ones(len(rhs)) if weights is None else weights
        a = ms.T @ (ms * w[:, None]) + RIDGE * len(rhs) * np.eye(ms.shape[1])
        coef = np.linalg.solve(a, ms.T @ (w * rhs)) / norms
        return coef, rhs - m @ coef

    def all_cols(terms, idx):
        cols = [c[idx] for c in base_cols]
        for power, arg in terms:
            cols += [c for c in term_columns(T[idx], [ch[idx] for ch in cheb], arg, power, amp_count)]
        return cols

    # Frequencies separate well over the window, so one ranking against the residual of the fixed part suffices.
    _, rest = fit(all_cols(chosen, sub), residual[sub])
    cheb_sub = [ch[sub] for ch in cheb]
    scored = []
    for n, arg in enumerate(candidates):
        if round(arg[1], 6) in picked or abs(arg[1]) < MIN_SEPARATION:
            continue
        for power in (0, 1, 2):
            _, r = fit(term_columns(T[sub], cheb_sub, arg, power, amp_count), rest)
            scored.append((-(float(rest @ rest - r @ r)), n, power))
    scored.sort()
    print("  coordinate %d: %d candidates ranked" % (coordinate, len(candidates)), file=sys.stderr)
    for _, n, power in scored:
        if len(chosen) == term_count:
            break
        nu1 = candidates[n][1]
        if all(abs(nu1 - a[1]) >= MIN_SEPARATION for _, a in chosen):
            picked.add(round(nu1, 6))
            chosen.append((power, candidates[n]))
    def reweighted(cols, rhs):
        # A few reweighted passes trade a little of the rms for a lower maximum.
        coef, rest = fit(cols, rhs)
        for _ in range(REWEIGHT_PASSES):
            sigma = math.sqrt(float(np.mean(rest * rest)))
            coef, rest = fit(cols, rhs, 1.0 + (rest / (3.0 * sigma)) ** 4)
        return coef, rest

    # Swaps: the next-ranked candidates replace the weakest chosen term when that lowers the maximum residual.
    fixed = len(fixed_terms)
    best_max = float(np.max(np.abs(reweighted(all_cols(chosen, sub), residual[sub])[1])))
    trials = 0
    for _, n, power in scored:
        if trials == SWAP_TRIALS[coordinate]:
            break
        nu1 = candidates[n][1]
        if any((p, a) == (power, candidates[n]) for p, a in chosen):
            continue
        losses = []
        for i in range(fixed, len(chosen)):
            _, r = fit(all_cols(chosen[:i] + chosen[i + 1:], sub), residual[sub])
            losses.append((float(r @ r), i))
        weakest = min(losses)[1]
        others = chosen[:weakest] + chosen[weakest + 1:]
        if not all(abs(nu1 - a[1]) >= MIN_SEPARATION for _, a in others):
            continue
        trials += 1
        trial = others + [(power, candidates[n])]
        m = float(np.max(np.abs(reweighted(all_cols(trial, sub), residual[sub])[1])))
        if m < best_max:
            best_max, chosen = m, trial
    cols = all_cols(chosen, slice(None))
    coef, rest = reweighted(cols, residual)
    print('  coordinate %d: fitted, largest coefficient %.3g, residual max %.4g rms %.4g' % (
        coordinate, float(np.max(np.abs(coef))), float(np.max(np.abs(rest))),
        math.sqrt(float(np.mean(rest * rest)))), file=sys.stderr)
    base = list(coef[:base_count])
    terms = []
    pos = base_count
    for power, arg in chosen:
        terms.append((power, arg, list(coef[pos:pos + amp_count]), list(coef[pos + amp_count:pos + 2 * amp_count])))
        pos += 2 * amp_count
    return base, terms


def correction_value(layout, base, terms, T, x):
    coordinate, order, base_count, term_count, amp_count = layout
    cheb = chebyshev(x, max(order, 3) + 1)
    total = sum(base[k] * cheb[k] for k in range(base_count))
    for power, arg, a, b in terms:
        theta = poly_T(T, arg[0], arg[1:])
        total = total + T ** power * (sum(a[k] * cheb[k] for k in range(amp_count)) * np.cos(theta)
                                      + sum(b[k] * cheb[k] for k in range(amp_count)) * np.sin(theta))
    return total


def model_spherical(groups, w1, fits, jd):
    T = (jd - J2000) / 36525.0
    x = scaled_x(jd)
    sph = list(series_spherical(groups, w1, T))
    for layout, (base, terms) in zip(CORRECTIONS, fits):
        sph[layout[0]] = sph[layout[0]] + correction_value(layout, base, terms, T, x)
    return sph


def errors(groups, w1, fits, jd, ephe_dir):
    lon, lat, rho = model_spherical(groups, w1, fits, jd)
    rlon, rlat, rrho, _ = reference_spherical(jd, ephe_dir)
    dlon = wrap(lon - rlon) * np.cos(rlat) * RAD
    dlat = (lat - rlat) * RAD
    ddist = DISTANCE_UNIT * (np.exp(rho) - np.exp(rrho))
    rms = lambda v: math.sqrt(float(np.mean(v * v)))
    return {'lon': (float(np.max(np.abs(dlon))), rms(dlon)), 'lat': (float(np.max(np.abs(dlat))), rms(dlat)),
            'dist': (float(np.max(np.abs(ddist))), rms(ddist))}


# ---------------------------------------------------------------------------------------------------------------
# Output

def fmt(v):
    r = repr(float(v))
    return r if ('e' in r or '.' in r or 'n' in r) else r + '.0'


def write_tables(path, groups, w1, fits, measured, sources):
    out = []
    out.append('// Generated by tools/gen_lunar_series_tables.py from the ELP/MPP02 series files (ELP_MAIN.S1-S3, '
               'ELP_PERT.S1-S3) and JPL DE431; do not edit.')
    out.append('//')
    out.append('// Series: the ELP/MPP02 terms with the DE405/DE406 parameter set, the largest of each group, in '
               'decreasing amplitude.')
    out.append('// Corrections: least-squares fit of the truncated series to the geocentric Moon of JPL DE431 (Swiss '
               'Ephemeris')
    out.append('// files of swe-standard-data via pyswisseph), J2000 ecliptic = ICRF rotated about x by 84381.406 '
               'arcsec, %d samples.' % sources['fit_samples'])
    out.append('// Measured against DE431 at instants not used in the fit (longitude as arc on the sky):')
    for name, e in measured:
        out.append('//   %-34s longitude max %.3f" rms %.3f", latitude max %.3f" rms %.3f", distance max %.3f km '
                   'rms %.3f km' % (name, e['lon'][0], e['lon'][1], e['lat'][0], e['lat'][1], e['dist'][0],
                                    e['dist'][1]))
    out.append('#include "theories/lunar_series.h"')
    out.append('')
    out.append('namespace velmor::internal {')
    out.append('')
    out.append('const LunarSeriesTerm kLunarSeriesTerms[kLunarSeriesTermCount] = {')
    entries = []
    first = 0
    for c, k, terms in groups:
        entries.append((first, len(terms)))
        for t in terms:
            out.append('    {%s},' % ', '.join(fmt(v) for v in t))
        first += len(terms)
    out.append('};')
    out.append('')
    out.append('const std::uint64_t kLunarPowerEntries[kLunarPowerEntryCount] = {')
    for f, n in entries:
        out.append('    (std::uint64_t{%d} << 32) | %du,' % (n, f))
    out.append('};')
    out.append('')
    out.append('const std::uint64_t kLunarCoordinateEntries[3] = {')
    pos = 0
    for c in range(3):
        n = len(GROUP_COUNTS[c])
        out.append('    (std::uint64_t{%d} << 32) | %du,' % (n, pos))
        pos += n
    out.append('};')
    out.append('')
    coefs = []
    series_rows = []
    term_rows = []
    term_first = 0
    for layout, (base, terms) in zip(CORRECTIONS, fits):
        coordinate, order, base_count, term_count, amp_count = layout
        series_rows.append('    {%d, %d, %du, %d, %du, %d},' % (coordinate, order, len(coefs), base_count,
                                                                term_first, len(terms)))
        coefs += base
        for power, arg, a, b in terms:
            cos_first = len(coefs)
            coefs += a
            sin_first = len(coefs)
            coefs += b
            term_rows.append('    {%d, %s, %du, %d, %du, %d},' % (power, ', '.join(fmt(v) for v in arg), cos_first,
                                                                  len(a), sin_first, len(b)))
        term_first += len(terms)
    out.append('const LunarCorrectionSeries kLunarCorrectionSeries[kLunarCorrectionSeriesCount] = {')
    out += series_rows
    out.append('};')
    out.append('')
    out.append('const LunarCorrectionTerm kLunarCorrectionTerms[kLunarCorrectionTermCount] = {')
    out += term_rows
    out.append('};')
    out.append('')
    out.append('const double kLunarChebyshevCoefficients[kLunarChebyshevCoefficientCount] = {')
    for i in range(0, len(coefs), 4):
        out.append('    %s,' % ', '.join(fmt(v) for v in coefs[i:i + 4]))
    out.append('};')
    out.append('')
    out.append('}  // namespace velmor::internal')
    assert len(coefs) == 444 and term_first == 45
    with open(path, 'w', encoding='ascii') as f:
        f.write('\n'.join(out) + '\n')


def write_fixture(path, jd, ephe_dir):
    _, _, _, xyz = reference_spherical(jd, ephe_dir)
    with open(path, 'w', encoding='ascii') as f:
        f.write('# Geocentric Moon from JPL DE431 (Swiss Ephemeris files of swe-standard-data via pyswisseph), km,\n')
        f.write('# J2000 ecliptic = ICRF rotated about x by 84381.406 arcsec. Written by tools/gen_lunar_series_tables.py.\n')
        f.write('# jd_tdb x y z\n')
        for t, v in zip(jd, xyz):
            f.write('%s %.6f %.6f %.6f\n' % (fmt(t), v[0], v[1], v[2]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser()
    shared = os.environ.get('VELMOR_SHARED_DATA_DIR')
    ap.add_argument('--data', default=os.path.join(shared, 'elpmpp02', 'original') if shared else None,
                    required=not shared, help='the ELP/MPP02 files (default: elpmpp02/original of the shared data)')
    ap.add_argument('--ephe', default=None, help='Swiss Ephemeris directory (default: tools/swe_ephe.py)')
    ap.add_argument('--out', default=os.path.join(root, 'src', 'theories', 'lunar_series_tables.cpp'))
    ap.add_argument('--fixture', default=os.path.join(root, 'tests', 'theories', 'moon_de431_positions.txt'))
    ap.add_argument('--samples', type=int, default=120000)
    opts = ap.parse_args()
    opts.ephe = opts.ephe or swe_ephe.ephe_path(('swe-standard-data',))

    groups, w1 = build_series(opts.data)
    start, end = WINDOW_CENTER - WINDOW_HALF, WINDOW_CENTER + WINDOW_HALF
    jd = quasi_random_instants(opts.samples, start, end, 0.0)
    T = (jd - J2000) / 36525.0
    x = scaled_x(jd)
    ref = reference_spherical(jd, opts.ephe)
    ser = series_spherical(groups, w1, T)
    residuals = [wrap(ref[0] - ser[0]), ref[1] - ser[1], ref[2] - ser[2]]
    args, _ = lunar_arguments()
    l_arg = (LONGITUDE_TERM1_PHASE, args[2][1], args[2][2], args[2][3], args[2][4])
    fits = []
    for layout in CORRECTIONS:
        c = layout[0]
        cands = candidate_arguments(groups, c, 40, opts.data)
        fixed = [(1, l_arg)] if c == 0 else []
        base, terms = fit_coordinate(layout, T, x, residuals[c], cands, fixed)
        if c == 0:  # the fixed mean-anomaly term goes second
            terms = [terms[1], terms[0]] + terms[2:]
        fits.append((base, terms))

    check = quasi_random_instants(100000, start, end, 0.5)
    modern = quasi_random_instants(40000, 2305447.5, 2597641.5, 0.25)
    measured = [('whole window (JD 625306.84-2816794.84)', errors(groups, w1, fits, check, opts.ephe)),
                ('1600-2400', errors(groups, w1, fits, modern, opts.ephe))]
    for name, e in measured:
        print(name, e, file=sys.stderr)
    write_tables(opts.out, groups, w1, fits, measured, {'fit_samples': opts.samples})
    fixture = np.concatenate([[start + 0.5, end - 0.5, J2000], quasi_random_instants(29, start, end, 0.125)])
    write_fixture(opts.fixture, fixture, opts.ephe)


if __name__ == '__main__':
    main()
