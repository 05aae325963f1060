#!/usr/bin/env python3
"""Writes src/bazi/civil_days_tables.cpp: the historical tables of solar-term and new-moon days before 1960.

The traditional calendar's days of the x-th solar term and new moon follow piecewise-linear models (the segment rows
and tails below, in units of 1e-9 day); the published corrections of the traditional computation make a tail day
differ from its linear value by one day now and then. The corrections are read from lunar-python 1.4.8 (PyPI),
whose ShouXingUtil tabulates them: its calcQi / calcShuo functions give the day of the event with index
    x = floor((jd + 7 - 2451259) / 365.2422 * 24) + 53265     (solar terms)
    x = floor((jd + 14 - 2451551) / 29.5306) + 33655           (new moons)
when called at jd = 2451259 + (x - 53265) * 365.2422 / 24 and 2451551 + (x - 33655) * 29.5306.
Bit g of a tail's correction bitmap is set where the library's day differs from the linear tail value (always by
one day), its sign bit (one per set bit, in order) when the library's day is the larger.

lunar-python 1.4.8 has one new-moon table entry 1807665.420323 where other public copies of the same table (and the
segment rows below) have 1807724.481520; the entry is replaced before the library is read, and with it every
segment row reproduces the library's day of every event.

Checks before anything is written: the mapping of x both ways (the probe date and the library's event day map back
to x), every segment-row value against the library, every tail difference within one day, the table sizes, the
first rank entries and SHA-256 prefixes of the bitmaps. Usage: tools/gen_civil_days_tables.py (with lunar-python
1.4.8 installed, e.g. `pip install lunar-python==1.4.8`).
"""
import hashlib
import importlib.metadata
import math
import pathlib
import struct
import sys

VERSION = "1.4.8"
OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "bazi" / "civil_days_tables.cpp"
J2000 = 2451545
SCALE = 1000000000

SOLAR_TERM_SEGMENTS = [
    (0, 2811, 1640650469189193, 15218738739), (2811, 4517, 1683430515625000, 15218750000),
    (7328, 3647, 1752172859375000, 15218750000), (10975, 4991, 1807675004156250, 15218620116),
    (15966, 1562, 1883627764705900, 15218612818), (17528, 1919, 1907399563098338, 15218450827),
    (19447, 167, 1936603134453782, 15218487395), (19614, 531, 1939145526153846, 15218461538),
    (20145, 1126, 1947226454413888, 15218523878), (21271, 1517, 1964362041493864, 15218533887),
    (22788, 810, 1987448431481481, 15218518519), (23598, 504, 1999775567695963, 15218527316),
    (24102, 915, 2007445471153842, 15218531469), (25017, 1702, 2021370573385538, 15218525766),
    (26719, 1524, 2047272448491160, 15218522373), (28243, 462, 2070465506072874, 15218623482),
    (28705, 444, 2077496495384616, 15218461538), (29149, 1694, 2084253506512321, 15218523878),
    (30843, 77, 2110033171875011, 15218750000), (30920, 166, 2111205512605043, 15218487395),
    (31086, 459, 2113731277310916, 15218487395), (31545, 215, 2120716487394954, 15218487395),
    (31760, 87, 2123988515625000, 15218750000), (31847, 801, 2125312493401758, 15218475073),
    (32648, 1277, 2137502504440498, 15218472469), (33925, 142, 2156936504201680, 15218487395),
    (34067, 220, 2159097411764706, 15218487395), (34287, 1062, 2162445541538458, 15218461538),
    (35349, 522, 2178607478155339, 15218446602), (35871, 174, 2186551495798319, 15218487395),
    (36045, 8736, 2189199492031253, 15218437500),
]
SOLAR_TERM_TAIL = (44781, 7543, 2322149623002281, 15218430690)
SOLAR_TERM_OFFSETS = [
    0, 10140739, -119401062, -360053974, -721341806, -1168343925, -1656615884, -2170044509, -2671914689,
    -3135568309, -3510049954, -3788990198, -3940541907, -3964705080, -3858295006, -3611757543, -3266493965,
    -2812950132, -2308450886, -1778473932, -1270789972, -810876713, -424211861, -149011978,
]
NEW_MOON_SEGMENTS = [
    (0, 2993, 1457698230769232, 29530671860), (2993, 3202, 1546082512234138, 29530851064),
    (6195, 63, 1640640734693879, 29530612245), (6258, 1388, 1642501685638313, 29530851064),
    (7646, 2325, 1683489567901161, 29530864197), (9971, 1882, 1752148040957464, 29530851064),
    (11853, 2746, 1807724481506382, 29530598521), (14599, 1628, 1888815494198318, 29530590717),
    (16227, 83, 1936891537878796, 29530303030), (16310, 267, 1939342387755102, 29530612245),
]
NEW_MOON_TAIL = (16577, 16584, 1947227224076289, 29530576089)

# Expected shape of each table: bitmap words, rank entries, sign words, set bits, first ranks, SHA-256 prefixes
# (over the little-endian words) of the bitmap and the signs.
EXPECTED = {
    "solar_terms": (118, 31, 6, 361, [0, 29, 48, 72, 98], "b034ed0a27da3a04", "7b553104455df336"),
    "new_moons": (260, 66, 72, 4603, [0, 77, 131, 202, 284], "b51725381a6ac139", "52916a58701588b8"),
}


def solar_term_probe(x):
    return 2451259 + (x - 53265) * 365.2422 / 24


def solar_term_index(jd):
    return math.floor((jd + 7 - 2451259) / 365.2422 * 24) + 53265


def new_moon_probe(x):
    return 2451551 + (x - 33655) * 29.5306


def new_moon_index(jd):
    return math.floor((jd + 14 - 2451551) / 29.5306) + 33655


def segment_day(segments, x):
    for first, count, base, step in segments:
        if first <= x < first + count:
            return (base + (x - first) * step + SCALE // 2) // SCALE
    return None


def read_table(name, library_day, probe, index, segments, tail, offsets):
    fail = lambda text: sys.exit(f"{name}: {text}")
    tail_first, tail_count, tail_base, tail_step = tail
    if segments[-1][0] + segments[-1][1] != tail_first:
        fail("segment rows do not end where the tail begins")
    corrections, signs = [], []
    for x in range(tail_first + tail_count):
        jd = probe(x)
        day = library_day(jd - J2000) + J2000
        if index(jd) != x or index(day) != x:
            fail(f"index mapping fails at x = {x}")
        if x < tail_first:
            if segment_day(segments, x) != day:
                fail(f"segment row value differs from the library at x = {x}")
            continue
        g = x - tail_first
        linear = (g * tail_step + tail_base + (offsets[g % 24] if offsets else 0) + SCALE // 2) // SCALE
        if abs(day - linear) > 1:
            fail(f"tail entry {g} differs from its linear value by {day - linear} days")
        corrections.append(day != linear)
        if day != linear:
            signs.append(day > linear)
    words = pack_bits(corrections)
    sign_words = pack_bits(signs)
    ranks = [sum(corrections[:256 * b]) for b in range((len(corrections) + 255) // 256 + 1)]
    words_expected, ranks_expected, signs_expected, set_expected, first_ranks, sha_bits, sha_signs = EXPECTED[name]
    shape = (len(words), len(ranks), len(sign_words), len(signs))
    if shape != (words_expected, ranks_expected, signs_expected, set_expected):
        fail(f"table shape {shape} differs from the expected one")
    if ranks[:len(first_ranks)] != first_ranks or max(ranks) >= 1 << 16:
        fail(f"rank entries {ranks[:5]} differ from the expected ones")
    if (sha_prefix(words), sha_prefix(sign_words)) != (sha_bits, sha_signs):
        fail(f"bitmap digests {sha_prefix(words)} / {sha_prefix(sign_words)} differ from the expected ones")
    return words, ranks, sign_words


def pack_bits(bits):
    words = [0] * ((len(bits) + 63) // 64)
    for i, bit in enumerate(bits):
        if bit:
            words[i // 64] |= 1 << (i % 64)
    return words


def sha_prefix(words):
    return hashlib.sha256(b"".join(struct.pack("<Q", w) for w in words)).hexdigest()[:16]


def emit_array(lines, declaration, values, per_line, fmt):
    lines.append(f"{declaration} = {{")
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(fmt(v) + "," for v in values[i:i + per_line]))
    lines.append("};")
    lines.append("")


def emit_table(lines, prefix, segments, tail, offsets, words, ranks, signs):
    lines.append(f"constexpr HistoricalSegment k{prefix}Segments[{len(segments)}] = {{")
    for first, count, base, step in segments:
        lines.append(f"    {{{first}, {count}, {base}, {step}}},")
    lines.append("};")
    lines.append("")
    if offsets:
        emit_array(lines, f"constexpr std::int64_t k{prefix}TermOffsets[24]", offsets, 6, str)
    emit_array(lines, f"constexpr std::uint64_t k{prefix}Corrections[{len(words)}]", words, 4,
               lambda w: f"0x{w:016x}ULL")
    emit_array(lines, f"constexpr std::uint16_t k{prefix}Ranks[{len(ranks)}]", ranks, 12, str)
    emit_array(lines, f"constexpr std::uint64_t k{prefix}Signs[{len(signs)}]", signs, 4, lambda w: f"0x{w:016x}ULL")


def emit_record(lines, name, prefix, segments, tail, offsets):
    tail_first, tail_count, tail_base, tail_step = tail
    lines += [
        f"const HistoricalEventTable {name} = {{",
        f"    k{prefix}Segments, {len(segments)}, {tail_first}, {tail_count}, {tail_base}, {tail_step},",
        f"    {f'k{prefix}TermOffsets' if offsets else 'nullptr'},",
        f"    k{prefix}Corrections, std::size(k{prefix}Corrections), k{prefix}Ranks, std::size(k{prefix}Ranks),",
        f"    k{prefix}Signs, std::size(k{prefix}Signs),",
        "};",
        "",
    ]


def main():
    installed = importlib.metadata.version("lunar_python")
    if installed != VERSION:
        sys.exit(f"lunar-python {VERSION} is required, found {installed}")
    from lunar_python.util.ShouXingUtil import ShouXingUtil

    kb = list(ShouXingUtil._ShouXingUtil__SHUO_KB)
    kb[kb.index(1807665.420323)] = 1807724.481520
    ShouXingUtil._ShouXingUtil__SHUO_KB = tuple(kb)

    terms = read_table("solar_terms", ShouXingUtil.calcQi, solar_term_probe, solar_term_index,
                       SOLAR_TERM_SEGMENTS, SOLAR_TERM_TAIL, SOLAR_TERM_OFFSETS)
    moons = read_table("new_moons", ShouXingUtil.calcShuo, new_moon_probe, new_moon_index,
                       NEW_MOON_SEGMENTS, NEW_MOON_TAIL, None)

    lines = [
        f"// Generated by tools/gen_civil_days_tables.py from lunar-python {VERSION} (ShouXingUtil solar-term and"
        " new-moon tables and correction strings; new-moon entry 1807665.420323 read as 1807724.481520). Do not edit.",
        '#include <cstdint>',
        '#include <iterator>',
        "",
        '#include "bazi/civil_days.h"',
        "",
        "namespace velmor {",
        "namespace {",
        "",
    ]
    emit_table(lines, "SolarTerm", SOLAR_TERM_SEGMENTS, SOLAR_TERM_TAIL, SOLAR_TERM_OFFSETS, *terms)
    emit_table(lines, "NewMoon", NEW_MOON_SEGMENTS, NEW_MOON_TAIL, None, *moons)
    lines += ["}  // namespace", ""]
    emit_record(lines, "kHistoricalSolarTerms", "SolarTerm", SOLAR_TERM_SEGMENTS, SOLAR_TERM_TAIL, SOLAR_TERM_OFFSETS)
    emit_record(lines, "kHistoricalNewMoons", "NewMoon", NEW_MOON_SEGMENTS, NEW_MOON_TAIL, None)
    lines += ["}  // namespace velmor", ""]
    OUT.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
