#!/usr/bin/env python3
"""Writes the SPK test kernels and their expected states under tests/data/spk/.

- de421_excerpt.bsp: records of JPL's DE421 (skyfield-data package) copied word for word for the Sun, the
  Earth-Moon barycentre, the Earth and the Moon over JD 2451536.5 to 2451568.5, type 2, by the small DAF writer below.
- ryugu21_excerpt.bsp: the first 130 difference lines of the Horizons type 21 kernel Ryugu-21.bsp (shared data).
- type03.bsp and type20.bsp: synthetic segments written by NAIF's toolkit through spiceypy (spkw03, spkw20).
- expected_*.csv: states from spiceypy (spkgeo) for each kernel, from jplephem too for types 2 and 3, and, for the
  JPL Horizons type 21 kernels under the shared data directory, from spiceypy.
- expected_de421_whole.csv: states of the whole DE421 kernel (skyfield-data) from jplephem, positions and velocities
  only: each segment's pair and two chains, at the kernel's first and last instants, on record boundaries and between.

Each row: oracle,target,center,day,fraction,x,y,z,vx,vy,vz,ax,ay,az in km, km/s and km/s^2 (TDB, J2000 frame).
Accelerations are central differences of the oracle's velocity with a step of 1 s.
Run from the repository root: .venv/bin/python tools/spk_fixtures.py SHARED_DATA_DIR [OUTPUT_DIR]
"""
import os
import struct
import sys

import numpy as np
import spiceypy as sp
from jplephem.spk import SPK

OUT = os.path.join("tests", "data", "spk")  # the default output directory
J2000 = 2451545.0
S_PER_DAY = 86400.0


def daf_file_record(nd, ni, fward, bward, free):
    rec = bytearray(1024)
    rec[0:8] = b"DAF/SPK "
    struct.pack_into("<ii", rec, 8, nd, ni)
    rec[16:76] = b"test kernel".ljust(60)
    struct.pack_into("<iii", rec, 76, fward, bward, free)
    rec[88:96] = b"LTL-IEEE"
    ftp = b"FTPSTR:\r:\n:\r\n:\r\x00:\x81:\x10\xce:ENDFTP"
    rec[699:699 + len(ftp)] = ftp
    return bytes(rec)


def write_daf(path, segments):
    """segments: list of (target, center, frame, data_type, start_s, stop_s, words). One summary record."""
    assert len(segments) <= 25
    data = bytearray()
    summaries = bytearray()
    names = bytearray()
    address = 3 * 128 + 1  # file record, summary record, name record, then data
    for target, center, frame, dtype, start, stop, words in segments:
        begin = address
        end = begin + len(words) - 1
        data += struct.pack("<%dd" % len(words), *words)
        summaries += struct.pack("<ddiiiiii", start, stop, target, center, frame, dtype, begin, end)
        names += ("%d-%d" % (target, center)).encode().ljust(40)
        address = end + 1
    summary = struct.pack("<ddd", 0.0, 0.0, float(len(segments))) + bytes(summaries)
    with open(path, "wb") as f:
        f.write(daf_file_record(2, 6, 2, 2, address))
        f.write(summary.ljust(1024, b"\0"))
        f.write(bytes(names).ljust(1024, b" "))
        f.write(bytes(data))
        pad = (-len(data)) % 1024
        f.write(b"\0" * pad)


def de421_excerpt(de421, path, jd0, jd1, pairs):
    kernel = SPK.open(de421)
    segments = []
    for seg in kernel.segments:
        if (seg.target, seg.center) not in pairs:
            continue
        words = seg.daf.read_array(seg.start_i, seg.end_i)
        init, intlen, rsize, n = words[-4:]
        rsize, n = int(rsize), int(n)
        first = int((((jd0 - J2000) * S_PER_DAY) - init) // intlen)
        last = int((((jd1 - J2000) * S_PER_DAY) - init) // intlen) - 1
        records = list(words[first * rsize:(last + 1) * rsize])
        count = last - first + 1
        new_init = init + first * intlen
        records += [new_init, intlen, float(rsize), float(count)]
        segments.append((seg.target, seg.center, seg.frame, 2, new_init, new_init + count * intlen, records))
    kernel.close()
    write_daf(path, segments)


def type21_excerpt(source, path, records):
    """The first `records` difference lines of the first segment of a type 21 kernel, with their epochs, epoch
    directory and trailer rebuilt for the shorter segment."""
    kernel = SPK.open(source)
    seg = kernel.segments[0]
    words = seg.daf.read_array(seg.start_i, seg.end_i)
    maxdim, n = int(words[-2]), int(words[-1])
    size = 4 * maxdim + 11
    lines = list(words[:records * size])
    epochs = list(words[n * size:n * size + records])
    directory = [epochs[100 * (k + 1) - 1] for k in range(records // 100)]
    out = lines + epochs + directory + [float(maxdim), float(records)]
    segments = [(seg.target, seg.center, seg.frame, 21, seg.start_second, epochs[-1], out)]
    kernel.close()
    write_daf(path, segments)


def smooth_coefficients(rng, components, degree, scale):
    c = rng.standard_normal((components, degree + 1)) * scale
    c /= (1.0 + np.arange(degree + 1)) ** 3
    return c


def write_type03(path):
    rng = np.random.default_rng(3)
    if os.path.exists(path):
        os.remove(path)
    handle = sp.spkopn(path, "type 3 test", 0)
    intlen = 8 * S_PER_DAY
    degree = 9
    # Two adjacent segments of (1001 relative to 399) and one of (399 relative to 3).
    for body, center, t0, n in ((1001, 399, 0.0, 4), (1001, 399, 32 * S_PER_DAY, 3), (399, 3, 0.0, 8)):
        cdata = []
        for _ in range(n):
            pos = smooth_coefficients(rng, 3, degree, 4.0e5)
            vel = smooth_coefficients(rng, 3, degree, 0.8)
            cdata.append(np.concatenate([pos, vel]).ravel())
        sp.spkw03(handle, body, center, "J2000", t0, t0 + n * intlen, "seg", intlen, n, degree,
                  np.concatenate(cdata), t0)
    sp.spkcls(handle)


def write_type20(path):
    rng = np.random.default_rng(20)
    if os.path.exists(path):
        os.remove(path)
    handle = sp.spkopn(path, "type 20 test", 0)
    degree = 11
    intlen_days = 4.0
    n = 6
    dscale, tscale = 149597870.7, S_PER_DAY  # positions in AU, velocities in AU/day
    initjd, initfr = 2451545.0, -0.5
    first = (initjd + initfr - J2000) * S_PER_DAY
    cdata = []
    for _ in range(n):
        vel = smooth_coefficients(rng, 3, degree, 0.02)
        mid = rng.standard_normal(3) * 1.5
        cdata.append(np.concatenate([vel.ravel(), mid]))
    sp.spkw20(handle, 2000433, 10, "J2000", first, first + n * intlen_days * S_PER_DAY, "seg", intlen_days, n,
              degree, np.concatenate(cdata), dscale, tscale, initjd, initfr)
    sp.spkcls(handle)


def spice_state(target, center, et):
    st, _ = sp.spkgeo(target, et, "J2000", center)
    return np.array(st)


def jplephem_state(kernel, target, center, jd):
    # jplephem gives one segment's state; the pairs asked for here are single segments. The instant goes in as
    # (whole day, fraction) so that the 1 s difference steps are not lost to the rounding of a whole Julian date.
    day, frac = jd
    for seg in kernel.segments:
        if seg.target == target and seg.center == center and seg.start_jd <= day + frac <= seg.end_jd:
            p, v = seg.compute_and_differentiate(float(day), frac)
            if len(p) == 6:  # type 3 carries its own velocity
                return np.asarray(p)
            return np.concatenate([p, v / S_PER_DAY])
    raise ValueError("no segment")


def rows_for(oracle, target, center, instants, state):
    rows = []
    for day, frac in instants:
        et = (day - J2000) * S_PER_DAY + frac * S_PER_DAY
        s = state(target, center, et, (day, frac))
        sp_ = state(target, center, et + 1.0, (day, frac + 1.0 / S_PER_DAY))
        sm = state(target, center, et - 1.0, (day, frac - 1.0 / S_PER_DAY))
        acc = (sp_[3:] - sm[3:]) / 2.0
        rows.append([oracle, target, center, day, frac] + list(s) + list(acc))
    return rows


def write_rows(path, rows, columns="x,y,z,vx,vy,vz,ax,ay,az (km, km/s, km/s^2, TDB, J2000)"):
    with open(path, "w") as f:
        f.write("# written by tools/spk_fixtures.py; oracle,target,center,day,fraction,%s\n" % columns)
        for r in rows:
            f.write("%s,%d,%d,%d,%.17g," % tuple(r[:5]) + ",".join("%.17g" % v for v in r[5:]) + "\n")


# DE421's pairs and the chains of segments that give them, each link (target, center, sign): every segment alone,
# and two pairs of two links.
DE421_PAIRS = [(t, c, [(t, c, 1)]) for t, c in ((1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0),
                                                (9, 0), (10, 0), (301, 3), (399, 3), (199, 1), (299, 2), (499, 4))]
DE421_PAIRS += [(301, 399, [(301, 3, 1), (399, 3, -1)]), (399, 0, [(399, 3, 1), (3, 0, 1)])]


def de421_whole_rows(path, rng, boundaries=6, between=6):
    """Per pair: the kernel's first and last instants, `boundaries` record boundaries of its links and `between`
    instants of random days and fractions (multiples of 2^-20). Boundaries are whole or half days, exact as
    (day, fraction)."""
    kernel = SPK.open(path)
    rows = []
    for target, center, chain in DE421_PAIRS:
        segments = [kernel[c, t] for t, c, _ in chain]
        start, end = segments[0].start_jd, segments[0].end_jd
        instants = [(int(start), start - int(start)), (int(end), end - int(end))]
        for _ in range(boundaries):
            seg = segments[int(rng.integers(0, len(segments)))]
            init, intlen, rsize, n = seg.daf.read_array(seg.end_i - 3, seg.end_i)
            jd = J2000 + (init + int(rng.integers(0, int(n) + 1)) * intlen) / S_PER_DAY
            instants.append((int(jd), jd - int(jd)))
        instants += instants_between(int(start), int(end), between, rng)
        for day, frac in instants:
            state = np.zeros(6)
            for (_, _, sign), seg in zip(chain, segments):
                p, v = seg.compute_and_differentiate(float(day), frac)
                state += sign * np.concatenate([p, v / S_PER_DAY])
            rows.append(["jplephem", target, center, day, frac] + list(state))
    kernel.close()
    return rows


def instants_between(day0, day1, count, rng):
    out = []
    for _ in range(count):
        day = int(rng.integers(day0, day1))
        frac = int(rng.integers(0, 1 << 20)) / float(1 << 20)
        out.append((day, frac))
    return out


def main():
    global OUT
    if len(sys.argv) < 2:
        sys.exit("usage: spk_fixtures.py SHARED_DATA_DIR [OUTPUT_DIR]")
    shared = sys.argv[1]
    if len(sys.argv) > 2:
        OUT = sys.argv[2]
    import skyfield_data
    de421 = os.path.join(os.path.dirname(skyfield_data.__file__), "data", "de421.bsp")
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(421)

    excerpt = os.path.join(OUT, "de421_excerpt.bsp")
    de421_excerpt(de421, excerpt, 2451536.5, 2451568.5, {(10, 0), (3, 0), (399, 3), (301, 3)})
    type21 = os.path.join(OUT, "ryugu21_excerpt.bsp")
    type21_excerpt(os.path.join(shared, "spk", "Ryugu-21.bsp"), type21, 130)
    type03 = os.path.join(OUT, "type03.bsp")
    write_type03(type03)
    type20 = os.path.join(OUT, "type20.bsp")
    write_type20(type20)

    def spice(t, c, et, jd):
        return spice_state(t, c, et)

    # Instants stay 2 s inside each segment so that the difference steps do too.
    groups = [
        (excerpt, "expected_de421.csv", [(399, 3), (301, 3), (3, 0), (10, 0), (399, 0), (301, 399), (399, 10)],
         (2451537, 2451567), 24, True),
        (type03, "expected_type03.csv", [(1001, 399), (399, 3), (1001, 3)], (2451546, 2451600), 24, True),
        (type20, "expected_type20.csv", [(2000433, 10)], (2451545, 2451568), 24, False),
        (type21, "expected_ryugu21_excerpt.csv", [(2162173, 0)], (2451546, 2454100), 24, False),
    ]
    for path, name, pairs, (d0, d1), count, with_jplephem in groups:
        sp.furnsh(path)
        rows = []
        kernel = SPK.open(path) if with_jplephem else None
        for target, center in pairs:
            inst = instants_between(d0, d1, count, rng)
            rows += rows_for("spice", target, center, inst, spice)
            if kernel is not None and any(s.target == target and s.center == center for s in kernel.segments):
                rows += rows_for("jplephem", target, center, inst,
                                 lambda t, c, et, jd: jplephem_state(kernel, t, c, jd))
        if kernel is not None:
            kernel.close()
        sp.kclear()
        write_rows(os.path.join(OUT, name), rows)

    spk = os.path.join(shared, "spk")
    for kernel_name, pairs, (d0, d1) in (
        ("2000001_web.bsp", [(2000001, 0)], (2451546, 2488068)),
        ("Ryugu-21.bsp", [(2162173, 0)], (2451546, 2488433)),
        ("CPJV.bsp", [(2000001, 0), (2000004, 0), (2000002, 2000003)], (2455199, 2462500)),
    ):
        sp.furnsh(os.path.join(spk, kernel_name))
        rows = []
        for target, center in pairs:
            rows += rows_for("spice", target, center, instants_between(d0, d1, 20, rng), spice)
        sp.kclear()
        write_rows(os.path.join(OUT, "expected_" + kernel_name.replace(".bsp", ".csv").lower()), rows)

    write_rows(os.path.join(OUT, "expected_de421_whole.csv"), de421_whole_rows(de421, np.random.default_rng(4211)),
               "x,y,z,vx,vy,vz (km, km/s, TDB, J2000)")


if __name__ == "__main__":
    main()
