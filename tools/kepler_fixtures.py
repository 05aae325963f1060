#!/usr/bin/env python3
"""Writes the Kepler-elements text, Kepler catalog and grid fixtures into tests/fuzz_corpus/{vke1,vkc1,vll1}/.

Each directory gets valid_*.ext files that the readers must accept and bad_*.ext files, each with exactly one field
broken (one row of the tables below), that they must refuse. The same files seed the fuzz targets.
Run: .venv/bin/python tools/kepler_fixtures.py
"""
import math
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz_corpus")
MU_SUN = 0.01720209895 ** 2

# ---------------------------------------------------------------------------------------------------------------
# Kepler-elements text

ELEMENT_KEYS = ["jd_tdb_start", "jd_tdb_end", "epoch_jd_tdb", "mu_au3_day2", "semi_major_axis_au", "eccentricity",
                "inclination_rad", "longitude_ascending_node_rad", "argument_periapsis_rad",
                "mean_anomaly_at_epoch_rad"]

# Two sets given in reverse time order; together they cover [2451000.5, 2452000.5].
SETS = [
    [2451500.5, 2452000.5, 2451600.5, MU_SUN, 2.77, 0.0785, 0.1848, 1.4014, 1.2836, 0.5],
    [2451000.5, 2451500.5, 2451200.5, MU_SUN, 2.7675, 0.0758, 0.1849, 1.4010, 1.2837, -2.9],
]


def vke1_lines(sets=SETS, header=None):
    h = {"version": "1", "target_id": "2000001", "center_id": "10", "method_id": "3001", "frame_id": "1",
         "jd_tdb_start": "2451000.5", "jd_tdb_end": "2452000.5", "element_count": str(len(sets))}
    if header:
        h.update(header)
    lines = ["# Ceres about the Sun, two osculating sets", "VKE1"]
    lines += ["%s = %s" % (k, v) for k, v in h.items()]
    for i, s in enumerate(sets):
        lines += ["element.%d.%s = %r" % (i, k, v) for k, v in zip(ELEMENT_KEYS, s)]
    return lines


def text(lines, eol="\n"):
    return (eol.join(lines) + eol).encode()


def replace_line(lines, key, value):
    return [("%s = %s" % (key, value)) if l.split("=")[0].strip() == key else l for l in lines]


def with_set_value(index, key, value):
    return replace_line(vke1_lines(), "element.%d.%s" % (index, key), value)


VKE1_VALID = {
    "minimal": text(vke1_lines(sets=[[2451000.5, 2452000.5, 2451500.5, MU_SUN, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0]])),
    "two_sets_reversed": text(vke1_lines()),
    "crlf_and_blank_magic": text(["", "   VKE1\t"] + vke1_lines()[2:], eol="\r\n"),
    "hex_and_duplicate_key": text(vke1_lines() + ["method_id = 3002", "element.0.eccentricity = 0x1.4p-4",
                                                  "element.9.eccentricity = 7"]),
    "gap_below_slack": text(with_set_value(1, "jd_tdb_end", repr(2451500.5 - 5e-10))),
}

VKE1_BAD = {
    "byte_order_mark": b"\xef\xbb\xbf" + text(vke1_lines()),
    "lowercase_magic": text(["vke1"] + vke1_lines()[2:]),
    "no_magic": text(vke1_lines()[2:]),
    "only_comments": b"# nothing\n\n",
    "empty": b"",
    "line_without_equals": text(vke1_lines() + ["orphan"]),
    "line_starting_with_equals": text(vke1_lines() + ["= 3"]),
    "empty_value": text(replace_line(vke1_lines(), "method_id", "")),
    "second_magic": text(vke1_lines() + ["VKE1"]),
    "version_2": text(replace_line(vke1_lines(), "version", "2")),
    "frame_2": text(replace_line(vke1_lines(), "frame_id", "2")),
    "target_equals_center": text(replace_line(vke1_lines(), "center_id", "2000001")),
    "method_zero": text(replace_line(vke1_lines(), "method_id", "0")),
    "start_equals_end": text(replace_line(vke1_lines(), "jd_tdb_end", "2451000.5")),
    "element_count_zero": text(replace_line(vke1_lines(), "element_count", "0")),
    "element_count_max_u32": text(replace_line(vke1_lines(), "element_count", "4294967295")),
    "element_count_above_u32": text(replace_line(vke1_lines(), "element_count", "4294967296")),
    "element_count_negative": text(replace_line(vke1_lines(), "element_count", "-1")),
    "element_count_three": text(replace_line(vke1_lines(), "element_count", "3")),
    "target_above_int32": text(replace_line(vke1_lines(), "target_id", "2147483648")),
    "center_below_int32": text(replace_line(vke1_lines(), "center_id", "-2147483649")),
    "comment_after_number": text(replace_line(vke1_lines(), "target_id", "2000001 # Ceres")),
    "letter_after_double": text(with_set_value(0, "semi_major_axis_au", "2.77x")),
    "two_numbers": text(with_set_value(0, "semi_major_axis_au", "2.77 2.78")),
    "eccentricity_one": text(with_set_value(0, "eccentricity", "1")),
    "semi_major_axis_zero": text(with_set_value(0, "semi_major_axis_au", "0")),
    "mu_negative": text(with_set_value(0, "mu_au3_day2", "-1e-4")),
    "nan_anomaly": text(with_set_value(1, "mean_anomaly_at_epoch_rad", "nan")),
    "infinite_epoch": text(with_set_value(1, "epoch_jd_tdb", "inf")),
    "gap_above_slack": text(with_set_value(1, "jd_tdb_end", repr(2451500.5 - 2e-9))),
    "coverage_short": text(replace_line(vke1_lines(), "jd_tdb_end", "2452001.5")),
    "missing_set_key": text([l for l in vke1_lines() if not l.startswith("element.1.epoch_jd_tdb")]),
}

# ---------------------------------------------------------------------------------------------------------------
# Kepler catalog

CAT_HEADER = 196


def catalog(objects, elements, index, pool, start=2451000.5, end=2453000.5, source_tag=7, version=1,
            object_count=None, element_count=None, index_count=None, offsets=None, pool_size=None, magic=b"VKC1",
            truncate=None):
    obj_bytes = b"".join(struct.pack("<iiIIddIIII16x", *o) for o in objects)
    el_bytes = b"".join(struct.pack("<10d", *e) for e in elements)
    ix_bytes = b"".join(struct.pack("<IIQ", *r) for r in index)
    o_off = CAT_HEADER
    e_off = o_off + len(obj_bytes)
    i_off = e_off + len(el_bytes)
    p_off = i_off + len(ix_bytes)
    off = {"objects": o_off, "elements": e_off, "index": i_off, "pool": p_off}
    if offsets:
        off.update(offsets)
    header = magic + struct.pack("<I4xIII4xQQQQQdd12xi96x", version,
                                 len(objects) if object_count is None else object_count,
                                 len(elements) if element_count is None else element_count,
                                 len(index) if index_count is None else index_count,
                                 off["objects"], off["elements"], off["index"], off["pool"],
                                 len(pool) if pool_size is None else pool_size, start, end, source_tag)
    assert len(header) == CAT_HEADER
    data = header + obj_bytes + el_bytes + ix_bytes + pool
    return data[:truncate] if truncate is not None else data


POOL = b"\x00ceres\x00pallas\x00vesta\x00"
NAME = {"ceres": 1, "pallas": 7, "vesta": 14}
EL = [
    [2451000.5, 2452000.5, 2451500.5, MU_SUN, 2.7675, 0.0758, 0.1849, 1.4010, 1.2837, -2.9],
    [2452000.5, 2453000.5, 2452500.5, MU_SUN, 2.77, 0.0785, 0.1848, 1.4014, 1.2836, 0.5],
    [2451000.5, 2453000.5, 2452000.5, MU_SUN, 2.7724, 0.2313, 0.6059, 3.0230, 5.5370, 1.0],
    [2451000.5, 2453000.5, 2452000.5, MU_SUN, 2.3615, 0.0887, 0.1242, 1.8047, 2.6272, 3.0],
]


def objects(**change):
    rows = [
        # target, center, method, frame, start, end, first, count, name, second name
        [2000001, 10, 3003, 1, 2451000.5, 2453000.5, 0, 2, NAME["ceres"], 0],
        [2000001, 10, 3004, 1, 2451000.5, 2453000.5, 2, 1, NAME["pallas"], NAME["ceres"]],
        [2000004, 10, 3003, 1, 2451200.5, 2452800.5, 3, 1, NAME["vesta"], 0],
    ]
    for key, (row, col, value) in change.items():
        rows[row][col] = value
    return rows


INDEX = [(NAME["ceres"], 0, 5), (NAME["pallas"], 1, 5), (NAME["vesta"], 2, 9)]


def cat(**kw):
    args = {"objects": objects(), "elements": EL, "index": INDEX, "pool": POOL}
    args.update(kw)
    return catalog(**args)


def element_with(row, col, value):
    els = [list(e) for e in EL]
    els[row][col] = value
    return els


VKC1_VALID = {
    "three_objects": cat(),
    "no_index": cat(index=[], offsets={"index": len(cat(index=[]))}),
}

VKC1_BAD = {
    "magic": cat(magic=b"VKC2"),
    "version_2": cat(version=2),
    "truncated_195": cat(objects=objects()[:1], elements=EL[:2], index=[], pool=b"\x00",
                         offsets={"objects": 0, "elements": 0, "index": 0, "pool": 0}, truncate=195),
    "catalog_start_nan": cat(start=math.nan),
    "catalog_end_equals_start": cat(end=2451000.5),
    "object_count_zero": cat(object_count=0),
    "element_count_zero": cat(element_count=0),
    "objects_offset_past_end": cat(offsets={"objects": 1 << 40}),
    "element_table_past_end": cat(element_count=1000),
    "index_table_wraps": cat(index_count=0xFFFFFFFF, offsets={"index": 196}),
    "pool_past_end": cat(pool_size=len(POOL) + 1),
    "pool_size_zero": cat(pool_size=0),
    "pool_first_byte": cat(pool=b"x" + POOL[1:]),
    "target_equals_center": cat(objects=objects(a=(0, 1, 2000001))),
    "method_zero": cat(objects=objects(a=(1, 2, 0))),
    "frame_2": cat(objects=objects(a=(2, 3, 2))),
    "object_start_nan": cat(objects=objects(a=(1, 4, math.nan))),
    "object_end_equals_start": cat(objects=objects(a=(1, 5, 2451000.5))),
    "set_count_zero": cat(objects=objects(a=(2, 7, 0))),
    "first_plus_count_wraps_32": cat(objects=objects(a=(2, 6, 0xFFFFFFFF), b=(2, 7, 2))),
    "first_plus_count_past_table": cat(objects=objects(a=(2, 6, 3), b=(2, 7, 2))),
    "name_past_pool": cat(objects=objects(a=(0, 8, len(POOL)))),
    "name_unterminated": cat(pool=POOL + b"tail", objects=objects(a=(0, 8, len(POOL) + 1))),
    "second_name_past_pool": cat(objects=objects(a=(1, 9, 0x7FFFFFFF))),
    "targets_descending": cat(objects=objects(a=(2, 0, 1999999))),
    "element_eccentricity_one": cat(elements=element_with(1, 5, 1.0)),
    "element_axis_zero": cat(elements=element_with(0, 4, 0.0)),
    "element_start_after_end": cat(elements=element_with(3, 0, 2453001.0)),
    "element_nan": cat(elements=element_with(2, 9, math.nan)),
    "index_object_out_of_range": cat(index=[INDEX[0], (NAME["pallas"], 3, 5), INDEX[2]]),
    "index_name_past_pool": cat(index=[INDEX[0], (len(POOL), 1, 5), INDEX[2]]),
    "index_keys_descending": cat(index=[INDEX[0], INDEX[2], (NAME["pallas"], 1, 6)]),
    "index_equal_keys_names_descending": cat(index=[(NAME["pallas"], 1, 5), (NAME["ceres"], 0, 5), INDEX[2]]),
}

# ---------------------------------------------------------------------------------------------------------------
# Grid


def grid(n=(3, 2, 4), axes=(10.0, 0.5, -5.0, 2.5, 0.0, 90.0), scales=(1.0, 0.01, 0.001), flags=3, version=1,
         header_size=192, data_offset=192, data_bytes=None, magic=b"VLL1", samples=None, truncate=None):
    count = n[0] * n[1] * n[2]
    if samples is None:
        samples = struct.pack("<%dh" % min(count, 64), *[(k * 37) % 2001 - 1000 for k in range(min(count, 64))])
    header = magic + struct.pack("<HHIIII8xQQ9d72x", version, header_size, flags, n[0], n[1], n[2], data_offset,
                                 2 * count if data_bytes is None else data_bytes, *axes, *scales)
    assert len(header) == 192
    gap = data_offset - 192 if 192 <= data_offset <= 4096 else 0
    data = header + b"\x00" * gap + samples
    return data[:truncate] if truncate is not None else data


VLL1_VALID = {
    "small": grid(),
    "flags_7": grid(flags=7),
    "span_within_slack": grid(axes=(10.0, 0.5, -5.0, 2.5, 0.0, 90.0 + 1.25e-10)),
    "data_after_gap": grid(data_offset=256),
}

VLL1_BAD = {
    "magic": grid(magic=b"VLL2"),
    "version_2": grid(version=2),
    "header_size_200": grid(header_size=200),
    "flags_1": grid(flags=1),
    "flags_2": grid(flags=2),
    "truncated_191": grid(truncate=191),
    "n1_zero": grid(n=(0, 2, 4)),
    "n3_one": grid(n=(3, 2, 1), axes=(10.0, 0.5, -5.0, 2.5, 0.0, 360.0)),
    "counts_overflow": grid(n=(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), axes=(10.0, 0.5, -5.0, 2.5, 0.0, 360.0 / 0xFFFFFFFF),
                            data_bytes=2),
    "data_bytes_mismatch": grid(data_bytes=46),
    "data_offset_in_header": grid(data_offset=190),
    "data_offset_odd": grid(data_offset=193),
    "data_past_end": grid(truncate=192 + 46),
    "data_offset_past_end": grid(data_offset=1 << 62, samples=b""),
    "step1_zero": grid(axes=(10.0, 0.0, -5.0, 2.5, 0.0, 90.0)),
    "step2_nan": grid(axes=(10.0, 0.5, -5.0, math.nan, 0.0, 90.0)),
    "start3_inf": grid(axes=(10.0, 0.5, -5.0, 2.5, math.inf, 90.0)),
    "scale2_zero": grid(scales=(1.0, 0.0, 0.001)),
    "span_above_slack": grid(axes=(10.0, 0.5, -5.0, 2.5, 0.0, 90.0 + 5e-10)),
    "last_axis1_overflows": grid(axes=(1e308, 1e308, -5.0, 2.5, 0.0, 90.0)),
}


TABLES = [("vke1", VKE1_VALID, VKE1_BAD), ("vkc1", VKC1_VALID, VKC1_BAD), ("vll1", VLL1_VALID, VLL1_BAD)]


def fixtures():
    """Every fixture as {(kind, file name): bytes}."""
    out = {}
    for kind, valid, bad in TABLES:
        for prefix, table in (("valid_", valid), ("bad_", bad)):
            for name, data in table.items():
                out[(kind, "%s%s.%s" % (prefix, name, kind))] = data
    return out


def main():
    for kind, _, _ in TABLES:
        directory = os.path.join(ROOT, kind)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith(("valid_", "bad_")):
                os.remove(os.path.join(directory, name))
    for (kind, name), data in fixtures().items():
        with open(os.path.join(ROOT, kind, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
