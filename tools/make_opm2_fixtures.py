#!/usr/bin/env python3
"""Writes the OPM2 test fixtures under tests/data/opm2/.

valid_*.opm2   well-formed products of every model kind (one also gzip-compressed),
expected.csv   their positions, velocities and accelerations in km, km/day and km/day^2 at chosen instants,
               summed with numpy's Chebyshev routines from the dequantised coefficients,
corrupt_*.opm2 the first valid product with one field damaged, one row of CORRUPT_CASES each,
cases.csv      for every product file: whether the probe, the build and an evaluation inside it should succeed,
and seeds the fuzz corpus tests/fuzz_corpus/opm2/ with every uncompressed product that passes the probe.

Deterministic: running it again reproduces every file byte for byte.
"""
import copy
import csv
import gzip
import io
import math
import pathlib
import random
import struct

import numpy as np
from numpy.polynomial import chebyshev as cheb

ROOT = pathlib.Path(__file__).resolve().parent.parent
U64 = (1 << 64) - 1


def tag(s):
    return struct.unpack("<I", s.encode())[0]


def zigzag(q):
    return ((q << 1) ^ (q >> 63)) & U64


def pack_bits(fields):
    """fields: (value, width) pairs, least significant bit first, padded to a whole byte."""
    acc = 0
    nbits = 0
    for value, width in fields:
        acc |= (value & ((1 << width) - 1)) << nbits
        nbits += width
    return acc.to_bytes((nbits + 7) // 8, "little")


def base_params():
    rng = random.Random(20260101)
    n = 5
    widths = [[24, 20, 15, 10, 63], [23, 1, 16, 7, 62], [25, 19, 2, 11, 63]]
    segments = 6
    q = [[[rng.randint(-(1 << (w - 1)), (1 << (w - 1)) - 1) for w in widths[c]] for c in range(3)]
         for _ in range(segments)]
    return {
        "magic": b"OPM2", "header_size": 32, "version": 1, "product": 4711,
        "target": 301, "center": 399, "frame": 1, "fixed": 1, "kind": 1, "components": 3,
        "start": 2451400.5, "end": 2451424.5,
        "grid_reserved": 0, "first": 100, "count": segments, "origin": 2451000.5, "length": 4.0,
        "domain": 1, "pad_a": 0.25, "pad_b": 0.5,
        "q_components": 3, "q_n": n, "q_flags": 1, "scales": [1e-2, 1e-2, 1e-3, 1e-3, 1e-14],
        "r_components": 3, "r_n": n, "r_table_size": 3 * n, "widths": widths, "quantised": q,
        "r_gap": 3, "r_table_offset": None, "r_data_offset": None, "r_extra": b"",
        "modl": b"",
        "directory_offset": None, "chunk_count": None, "entries": None, "padding_entries": 0,
    }


def modl_series(x, y, pairs):
    return struct.pack("<%dd" % (len(x) + len(y) + 2 * len(pairs)), *x, *y, *[v for p in pairs for v in p])


def modl_frame(degree, epoch, time_scale, period, angles, base, components=3, fixed=1):
    head = struct.pack("<HHHH3d", degree, components, fixed, 0, epoch, time_scale, period)
    return head + struct.pack("<12d", *angles) + struct.pack("<%dd" % len(base), *base)


def chunk_bytes(p):
    ephe = struct.pack("<iiIIIIII2d", p["target"], p["center"], p["frame"], p["fixed"], p["kind"], 0,
                       p["components"], 0, p["start"], p["end"])
    grid = struct.pack("<IIqQddQQ", 0x47524944, p["grid_reserved"], p["first"], p["count"], p["origin"],
                       p["length"], 11, 22)
    domn = struct.pack("<II2d", p["domain"], 0, p["pad_a"], p["pad_b"])
    qntb = struct.pack("<HHB3x", p["q_components"], p["q_n"], p["q_flags"]) + struct.pack(
        "<%dd" % len(p["scales"]), *p["scales"])
    n = len(p["widths"][0])
    table = bytes(w for c in range(3) for w in p["widths"][c])
    streams = b""
    for c in range(3):
        fields = [(zigzag(p["quantised"][s][c][j]), p["widths"][c][j]) for j in range(n)
                  for s in range(len(p["quantised"]))]
        streams += pack_bits(fields)
    w_off = 24 if p["r_table_offset"] is None else p["r_table_offset"]
    d_off = 24 + len(table) + p["r_gap"] if p["r_data_offset"] is None else p["r_data_offset"]
    rcof = struct.pack("<HHIQQ", p["r_components"], p["r_n"], p["r_table_size"], w_off, d_off)
    rcof += table + b"\xAA" * p["r_gap"] + streams + p["r_extra"]
    return [("RCOF", rcof), ("EPHE", ephe), ("XTRA", b"ignored"), ("GRID", grid), ("QNTB", qntb),
            ("DOMN", domn), ("MODL", p["modl"])]


def product_bytes(p):
    out = bytearray(p["magic"] + b"\0" * 28)
    chunks = chunk_bytes(p)
    entries = []
    for name, data in chunks:
        entries.append([tag(name), len(out), len(data)])
        out += data
    # Empty chunks under tags the reader ignores, to fill the directory.
    entries += [[0x30000000 + i, 0, 0] for i in range(p["padding_entries"])]
    if p["entries"] is not None:
        p["entries"](entries)
    directory = len(out) if p["directory_offset"] is None else p["directory_offset"]
    count = len(entries) if p["chunk_count"] is None else p["chunk_count"]
    for t, off, length in entries:
        out += struct.pack("<IHHQQII", t & 0xFFFFFFFF, 0, 0, off & U64, length & U64, 0, 0)
    struct.pack_into("<HHIQII", out, 4, p["header_size"], p["version"], 0, directory & U64, count, p["product"])
    return bytes(out)


def dequantised(p, s, c):
    return np.array([p["quantised"][s][c][j] * p["scales"][j] for j in range(len(p["scales"]))])


def expected_rows(name, p, instants):
    """Kind 1 series, with the model terms the identity-rotation fixtures add (see VALID)."""
    rows = []
    L = p["length"]
    before = p["pad_a"] if p["domain"] == 1 else p["pad_a"] * L
    after = p["pad_b"] if p["domain"] == 1 else p["pad_a"] * L
    span = L + before + after
    for day, frac in instants:
        s = math.floor(((day - 2451000) + (frac - 0.5)) / L) - p["first"]
        s = min(s, p["count"] - 1)
        seg = p["origin"] + (p["first"] + s) * L
        seg_day = math.floor(seg)
        u = float(day - seg_day) + (frac - (seg - seg_day)) + before
        x = 2.0 * u / span - 1.0
        values = []
        for c in range(3):
            coeffs = dequantised(p, s, c)
            if p.get("base") is not None:
                coeffs = coeffs + np.array(p["base"][c])
            if p.get("add") is not None and c < 2:
                coeffs = cheb.chebadd(coeffs, p["add"][c])
            sign = p.get("signs", (1, 1, 1))[c]
            values.append([sign * cheb.chebval(x, cheb.chebder(coeffs, k)) * (2.0 / span) ** k for k in range(3)])
        rows.append([name, day, repr(frac)] + [repr(float(values[c][k])) for k in range(3) for c in range(3)])
    return rows


INSTANTS = [(2451400, 0.5), (2451401, 0.25), (2451404, 0.5), (2451404, 0.499999), (2451410, 0.125),
            (2451423, 0.9), (2451424, 0.5), (2451424, 0.5000000005)]


def valid_products():
    kind1 = base_params()
    kind2_m3 = copy.deepcopy(kind1)
    kind2_m3.update(kind=2, domain=2, pad_a=0.5, pad_b=0.5, modl=modl_series([500.0], [-250.0], [(0, 0)] * 3),
                    add=([500.0], [-250.0]))
    kind3_m4 = copy.deepcopy(kind1)
    pole_z = [(0.0, 0.0), (0.0, 0.0), (2.0, 0.0), (0.0, 0.0)]
    kind3_m4.update(kind=3, modl=modl_series([500.0, 30.0], [-250.0, 12.0], pole_z), add=([500.0, 30.0],
                    [-250.0, 12.0]))
    kind4_flip = copy.deepcopy(kind3_m4)
    # A pole at -z takes the rotation's fallback branch: y and z change sign.
    kind4_flip.update(kind=4, modl=modl_series([500.0, 30.0], [-250.0, 12.0],
                                               [(0.0, 0.0), (0.0, 0.0), (-1.0, 0.0), (0.0, 0.0)]),
                      signs=(1, -1, -1))
    kind5 = copy.deepcopy(kind1)
    base = [[1000.0, -3.0, 2.0, 0.5, 0.0], [-40.0, 8.0, 0.0, 0.0, 1.0], [7.0, 0.0, 0.0, 0.0, -2.0]]
    kind5.update(kind=5, modl=modl_frame(4, 2451545.0, 36525.0, 1.0, [0.0] * 12, [v for b in base for v in b]),
                 base=base)
    return {"valid_kind1": kind1, "valid_kind2_m3": kind2_m3, "valid_kind3_m4": kind3_m4,
            "valid_kind4_pole_flip": kind4_flip, "valid_kind5": kind5}


def set_entry(name, field, value):
    def edit(entries):
        for e in entries:
            if e[0] == tag(name):
                e[field] = value(e[field]) if callable(value) else value
    return edit


def wide_product():
    p = base_params()
    n = 129
    p.update(q_n=n, r_n=n, r_table_size=3 * n, scales=[1.0] * n, widths=[[1] * n for _ in range(3)],
             quantised=[[[0] * n for _ in range(3)] for _ in range(p["count"])])
    return p


# name, edit of the parameters, probe ok, build ok, evaluation ok
CORRUPT_CASES = [
    ("bad_magic", lambda p: p.update(magic=b"OPM3"), 0, 0, 0),
    ("header_size_27", lambda p: p.update(header_size=27), 0, 0, 0),
    ("version_2", lambda p: p.update(version=2), 0, 0, 0),
    ("chunk_count_0", lambda p: p.update(chunk_count=0), 0, 0, 0),
    ("chunk_count_1025", lambda p: p.update(padding_entries=1025 - 7), 0, 0, 0),
    ("directory_below_header", lambda p: p.update(directory_offset=28), 0, 0, 0),
    ("directory_past_end", lambda p: p.update(directory_offset=U64 - 16), 0, 0, 0),
    ("duplicate_tag", lambda p: p.update(entries=set_entry("XTRA", 0, tag("DOMN"))), 0, 0, 0),
    ("chunk_offset_wraps", lambda p: p.update(entries=set_entry("XTRA", 1, U64 - 3)), 0, 0, 0),
    ("chunk_past_end", lambda p: p.update(entries=set_entry("XTRA", 2, 1 << 20)), 0, 0, 0),
    ("missing_rcof", lambda p: p.update(entries=set_entry("RCOF", 0, tag("RCOX"))), 0, 0, 0),
    ("ephe_49_bytes", lambda p: p.update(entries=set_entry("EPHE", 2, 49)), 0, 0, 0),
    ("ephe_target_is_center", lambda p: p.update(center=301), 0, 0, 0),
    ("ephe_start_is_end", lambda p: p.update(end=2451400.5), 0, 0, 0),
    ("ephe_end_nan", lambda p: p.update(end=float("nan")), 0, 0, 0),
    ("ephe_span_beyond_day_numbers", lambda p: p.update(start=1e300, end=2e300), 1, 0, 0),
    ("ephe_frame_2", lambda p: p.update(frame=2), 0, 0, 0),
    ("ephe_components_2", lambda p: p.update(components=2), 0, 0, 0),
    ("ephe_model_kind_6", lambda p: p.update(kind=6), 1, 0, 0),
    ("grid_reserved_1", lambda p: p.update(grid_reserved=1), 0, 0, 0),
    ("grid_count_0", lambda p: p.update(count=0), 0, 0, 0),
    ("grid_count_2p31", lambda p: p.update(count=0x80000000), 0, 0, 0),
    ("grid_first_plus_count_overflows", lambda p: p.update(first=(1 << 63) - 3), 0, 0, 0),
    ("grid_length_0", lambda p: p.update(length=0.0), 0, 0, 0),
    ("grid_length_inf", lambda p: p.update(length=float("inf")), 0, 0, 0),
    ("grid_mid_overflows", lambda p: p.update(origin=1.7e308, length=1e308), 1, 0, 0),
    ("domn_kind_3", lambda p: p.update(domain=3), 1, 0, 0),
    ("domn_kind2_unequal_pads", lambda p: p.update(domain=2, pad_a=0.25, pad_b=0.3), 1, 0, 0),
    ("domn_negative_pad", lambda p: p.update(pad_b=-0.5), 1, 0, 0),
    ("qntb_n_differs_from_rcof", lambda p: p.update(q_n=4, scales=p["scales"][:4]), 1, 0, 0),
    ("qntb_scale_0", lambda p: p["scales"].__setitem__(2, 0.0), 1, 0, 0),
    ("qntb_flag_clear", lambda p: p.update(q_flags=2), 1, 0, 0),
    ("rcof_table_size_wrong", lambda p: p.update(r_table_size=14), 1, 0, 0),
    ("rcof_table_offset_wraps", lambda p: p.update(r_table_offset=U64 - 4), 1, 0, 0),
    ("rcof_table_overlaps_data", lambda p: p.update(r_data_offset=24 + 14), 1, 0, 0),
    ("rcof_data_offset_past_chunk", lambda p: p.update(r_data_offset=1 << 40), 1, 0, 0),
    ("rcof_width_0", lambda p: p["widths"][1].__setitem__(1, 0), 1, 0, 0),
    ("rcof_width_64", lambda p: p["widths"][0].__setitem__(4, 64), 1, 0, 0),
    ("rcof_trailing_byte", lambda p: p.update(r_extra=b"\0"), 1, 0, 0),
    ("rcof_stream_short", lambda p: p.update(entries=set_entry("RCOF", 2, lambda n: n - 1)), 1, 0, 0),
    ("modl_kind1_not_empty", lambda p: p.update(modl=b"\0" * 8), 1, 0, 0),
    ("modl_kind2_six_values", lambda p: p.update(kind=2, modl=modl_series([1.0], [1.0], [(0, 0)] * 2)), 1, 0, 0),
    ("modl_kind2_nan", lambda p: p.update(kind=2, modl=modl_series([float("nan")], [1.0], [(0, 0)] * 3)), 1, 0, 0),
    ("modl_kind5_wrong_length",
     lambda p: p.update(kind=5, modl=modl_frame(4, 2451545.0, 36525.0, 1.0, [0.0] * 12, [0.0] * 14)), 1, 0, 0),
    ("modl_kind5_period_0",
     lambda p: p.update(kind=5, modl=modl_frame(4, 2451545.0, 36525.0, 0.0, [0.0] * 12, [0.0] * 15)), 1, 0, 0),
    ("modl_kind5_base_degree_differs",
     lambda p: p.update(kind=5, modl=modl_frame(3, 2451545.0, 36525.0, 1.0, [0.0] * 12, [0.0] * 12)), 1, 1, 0),
    ("modl_pole_of_length_0", lambda p: p.update(kind=3, modl=modl_series([1.0], [1.0], [(0, 0)] * 4)), 1, 1, 0),
]


def main(root=ROOT):
    """Writes everything under root (the repository by default)."""
    OUT = root / "tests" / "data" / "opm2"
    SEEDS = root / "tests" / "fuzz_corpus" / "opm2"
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("*.opm2*"):
        old.unlink()
    cases = []
    rows = []
    for name, params in valid_products().items():
        (OUT / (name + ".opm2")).write_bytes(product_bytes(params))
        cases.append([name + ".opm2", 1, 1, 1])
        rows += expected_rows(name, params, INSTANTS)
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0, filename="") as gz:
        gz.write(product_bytes(valid_products()["valid_kind1"]))
    (OUT / "valid_kind1.opm2.gz").write_bytes(buf.getvalue())
    full = base_params()
    full.update(padding_entries=1024 - 7)
    (OUT / "full_directory.opm2").write_bytes(product_bytes(full))
    cases.append(["full_directory.opm2", 1, 1, 1])
    (OUT / "wide_129_coefficients.opm2").write_bytes(product_bytes(wide_product()))
    cases.append(["wide_129_coefficients.opm2", 1, 1, 0])
    for name, edit, probe, build, evaluate in CORRUPT_CASES:
        params = base_params()
        edit(params)
        (OUT / ("corrupt_" + name + ".opm2")).write_bytes(product_bytes(params))
        cases.append(["corrupt_" + name + ".opm2", probe, build, evaluate])
    SEEDS.mkdir(parents=True, exist_ok=True)
    for old in SEEDS.glob("seed_*.opm2"):
        old.unlink()
    for name, probe, _, _ in cases:
        if probe and name != "full_directory.opm2":
            (SEEDS / ("seed_" + name)).write_bytes((OUT / name).read_bytes())
    with open(OUT / "cases.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["file", "probe_ok", "build_ok", "evaluate_ok"])
        w.writerows(cases)
    with open(OUT / "expected.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["fixture", "day", "fraction", "x", "y", "z", "vx", "vy", "vz", "ax", "ay", "az"])
        w.writerows(rows)


if __name__ == "__main__":
    main()
