#!/usr/bin/env python3
"""Writes the seed corpora of the file-road fuzz targets under tests/fuzz_corpus/{opm2_file,vkc1_file,spk_file}/
(reproducible: running it again writes every file byte for byte).

opm2_file  OPM2 products of several 1024-byte pages (the page cache's unit) of every model kind, built by
           tools/make_opm2_fixtures.py's writer, one gzip-compressed and two that the open refuses, and products
           with three bytes after their chunks (which the format ignores) that fuzz/opm2_file_exercise.h reads as
           the page budget (the third-last byte: b % 16 pages, 0 the default budget) and its last window.
vkc1_file  inputs of fuzz/vkc1_file_exercise.h: a 32-bit little-endian length, the catalog first written (from
           tools/kepler_fixtures.py), then the rewrite laid over it, which keeps the file's identity.
spk_file   inputs of fuzz/spk_file_exercise.h: the rewrites of its kernel's directory words, a tag byte per word
           (0 keep, 1 a 32-bit integer follows, 2 a double follows). The kernel's figures below are that header's.
Run: .venv/bin/python tools/make_file_road_seeds.py
"""
import copy
import gzip
import io
import pathlib
import random
import struct
import sys

TOOLS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))

import kepler_fixtures as kf  # noqa: E402
import make_opm2_fixtures as opm2  # noqa: E402

OUT = TOOLS.parent / "tests" / "fuzz_corpus"

# ---------------------------------------------------------------------------------------------------------------
# OPM2 products read by range


def product(kind, segments, widths=None, seed=1):
    """A valid product of make_opm2_fixtures.py's model kind `kind` over `segments` four-day segments."""
    p = copy.deepcopy(opm2.valid_products()[kind])
    if widths is not None:
        p["widths"] = widths
    rng = random.Random(seed)
    p["count"] = segments
    p["end"] = p["start"] + p["length"] * segments
    p["quantised"] = [[[rng.randint(-(1 << (w - 1)), (1 << (w - 1)) - 1) for w in p["widths"][c]] for c in range(3)]
                      for _ in range(segments)]
    return p


def gzip_of(data):
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0, filename="") as gz:
        gz.write(data)
    return buf.getvalue()


def opm2_seeds():
    seeds = {}
    for kind in ("valid_kind1", "valid_kind2_m3", "valid_kind3_m4", "valid_kind4_pole_flip", "valid_kind5"):
        seeds["seed_%s_60_segments.opm2" % kind[len("valid_"):]] = opm2.product_bytes(product(kind, 60))
    seeds["seed_kind1_one_segment.opm2"] = opm2.product_bytes(product("valid_kind1", 1))
    # Fields of 63 bits, so that fields straddle every page boundary.
    seeds["seed_kind1_63_bit_fields.opm2"] = opm2.product_bytes(product("valid_kind1", 20, [[63] * 5] * 3))
    seeds["seed_kind1_60_segments_gzip.opm2"] = gzip_of(opm2.product_bytes(product("valid_kind1", 60)))
    # Page budgets below, at and above the product's four pages, and none at all (16 % 16).
    for pages in (1, 3, 5, 16):
        seeds["seed_kind1_60_segments_budget_%d.opm2" % pages] = (
            opm2.product_bytes(product("valid_kind1", 60)) + bytes([pages, 0x40, 0xC0]))
    # 1,800 segments in four pages, so that the windows lie hundreds of segments apart: builds of a product larger
    # than its budget jump as well as walk.
    seeds["seed_kind1_1800_segments_budget_2.opm2"] = (
        opm2.product_bytes(product("valid_kind1", 1800, [[1] * 5] * 3)) + bytes([2, 0x10, 0x14]))
    short = product("valid_kind1", 60)
    short["entries"] = opm2.set_entry("RCOF", 2, lambda n: n - 1)
    seeds["bad_rcof_stream_short.opm2"] = opm2.product_bytes(short)
    seeds["bad_grid_count_0.opm2"] = opm2.product_bytes(dict(product("valid_kind1", 60), count=0))
    return seeds


# ---------------------------------------------------------------------------------------------------------------
# Catalogs validated, then rewritten keeping their identity


def catalog_input(catalog, rewrite=b""):
    return struct.pack("<I", len(catalog)) + catalog + rewrite


BASE = kf.cat()


def vkc1_seeds():
    changed_prefix = bytearray(BASE[:100])
    changed_prefix[4] ^= 0xFF
    return {
        "valid_unchanged": catalog_input(BASE),
        "valid_rewritten_alike": catalog_input(BASE, BASE),
        "valid_no_index_unchanged": catalog_input(kf.VKC1_VALID["no_index"]),
        # The rows the builds read again: other elements, a set moved within the element table, a narrower object
        # window, a set that no longer makes elements, sets running past the element table.
        "rewritten_element_axis": catalog_input(BASE, kf.cat(elements=kf.element_with(0, 4, 2.8))),
        "rewritten_set_moved_within_table": catalog_input(BASE, kf.cat(objects=kf.objects(a=(2, 6, 2)))),
        "rewritten_object_window_narrowed": catalog_input(BASE, kf.cat(objects=kf.objects(a=(0, 4, 2451500.5)))),
        "rewritten_element_eccentricity_one": catalog_input(BASE, kf.cat(elements=kf.element_with(1, 5, 1.0))),
        "rewritten_set_past_table": catalog_input(BASE, kf.cat(objects=kf.objects(a=(2, 6, 3), b=(2, 7, 2)))),
        # Rows whose counts or pair no longer hold: each build of 20,000,000 sets asked for 1.6 GB, random bytes
        # for up to 153 GB; the pair changed built another body's elements.
        "rewritten_rows_claim_20000000_sets": catalog_input(BASE, kf.cat(objects=kf.objects(
            a=(0, 7, 20000000), b=(1, 7, 20000000), c=(2, 7, 20000000)))),
        "rewritten_random_bytes": catalog_input(BASE, bytes(random.Random(28).randrange(256) for _ in BASE)),
        "rewritten_row_names_another_body": catalog_input(BASE, kf.cat(objects=kf.objects(a=(0, 0, 2000002)))),
        # Bytes the builds do not read again: the header, the first hundred bytes, everything past the file's end.
        "rewritten_header_version_2": catalog_input(BASE, kf.cat(version=2)),
        "rewritten_prefix_only": catalog_input(BASE, bytes(changed_prefix)),
        "rewritten_past_the_end": catalog_input(BASE, BASE + b"\xff" * 64),
        "bad_first_version_not_validated": catalog_input(kf.VKC1_BAD["magic"], BASE),
    }


# ---------------------------------------------------------------------------------------------------------------
# SPK kernels configured, then their segment directories rewritten keeping their identity

# spk_file_exercise.h's kernel: type 2 of 256 records of RSIZE 26, type 3 of 256 of RSIZE 26, type 20 of 64 of
# RSIZE 15 and type 21 of 64 records of MAXDIM 1, all from 604800 s past J2000.
TYPE2_WORDS = 256 * 26 + 4
TYPE3_WORDS = 256 * 26 + 4
START = 604800.0


def keep(n=1):
    return b"\x00" * n


def whole(v):
    return b"\x01" + struct.pack("<i", v)


def real(v):
    return b"\x02" + struct.pack("<d", v)


TYPE2 = 0
TYPE3 = 4
TYPE20 = 8
TYPE21 = 15


def at(word, *values):
    """Keeps the directory words before `word` (its place in the exercise's order) and sets the next ones."""
    return keep(word) + b"".join(values)


def spk_seeds():
    nan = float("nan")
    return {
        "template_unchanged": b"",
        "type2_records_one_second_long": at(TYPE2 + 1, whole(1)),
        "type2_init_a_million_seconds_later": at(TYPE2, real(START + 1e6)),
        "type2_n_zero": at(TYPE2 + 3, whole(0)),
        "type2_rsize_not_whole_components": at(TYPE2 + 2, whole(27)),
        "type2_longest_evaluable_records": at(TYPE2 + 2, whole(386), whole((TYPE2_WORDS - 4) // 386)),
        "type2_records_past_segment": at(TYPE2 + 3, whole(257)),
        # Ten records earlier and ten more: the blocks at the coverage's end ask for records past the segment's.
        "type2_init_ten_records_earlier_ten_more": at(TYPE2, real(START - 10 * 691200.0), keep(2), whole(266)),
        "type3_longest_evaluable_records": at(TYPE3 + 2, whole(770), whole((TYPE3_WORDS - 4) // 770)),
        "type3_intlen_negative": at(TYPE3 + 1, real(-691200.0)),
        # One record as long as the segment: every block copied the whole segment, which evaluation then refused.
        "type2_one_record_of_the_whole_segment": at(TYPE2 + 2, whole(TYPE2_WORDS - 4), whole(1)),
        "type3_one_record_of_the_whole_segment": at(TYPE3 + 2, whole(TYPE3_WORDS - 4), whole(1)),
        "type20_dscale_zero": at(TYPE20, real(0.0)),
        "type20_initfr_half_a_day": at(TYPE20 + 3, real(0.5)),
        "type20_rsize_129_coefficients": at(TYPE20 + 5, whole(3 * 129 + 3)),
        "type21_maxdim_26": at(TYPE21, whole(26)),
        "type21_n_63": at(TYPE21 + 1, whole(63)),
        "type21_epochs_descending": at(TYPE21 + 2, *[real(START + 86400.0 * (2048 - 32 * k)) for k in range(64)]),
        "type21_first_epoch_nan": at(TYPE21 + 2, real(nan)),
        "every_word_nan": b"".join(real(nan) for _ in range(TYPE21 + 2 + 64)),
    }


def seeds():
    """Every seed as {(target, file name): bytes}."""
    out = {}
    for name, data in opm2_seeds().items():
        out[("opm2_file", name)] = data
    for name, data in vkc1_seeds().items():
        out[("vkc1_file", name + ".in")] = data
    for name, data in spk_seeds().items():
        out[("spk_file", name + ".in")] = data
    return out


def main():
    for (target, name), data in seeds().items():
        directory = OUT / target
        directory.mkdir(parents=True, exist_ok=True)
        (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
