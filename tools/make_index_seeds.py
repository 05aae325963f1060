#!/usr/bin/env python3
"""Writes the seed corpus of data-root index images under tests/fuzz_corpus/data_root_index/ (reproducible).

The images are read against the fixed listing of fuzz/data_root_index_exercise.h (a.bsp, b/c.opm2, d.vke1,
e.vkc1 of 1024, 100, 10 and 200 bytes, all modified at 1700000000 s and changed at 1700000000.5 s, on device 2049
with inodes 11 to 14); the reader takes the fingerprint each image claims as the root's. seed_valid_* images are
accepted, bad_* ones rejected: an accepted image names every listed file and is as long as its header declares.
Images carry the checksum and status blocks the library's writer puts in them unless written without (reserved header
bytes 64..127 zero, as an index of an earlier writer), which the reader rejects.
"""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fuzz_corpus" / "data_root_index"
FINGERPRINT = 0x0123456789ABCDEF
DEVICE = 2049
MODIFIED = 1700000000
CHANGED = 1700000000_500000000
LISTED_SECOND = 1700000001
# Size and inode of each listed file.
FILES = {"a.bsp": (1024, 11), "b/c.opm2": (100, 12), "d.vke1": (10, 13), "e.vkc1": (200, 14)}


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def location_hash(device, inode):
    """The entry's 32-bit hash of where its file lives: FNV-1a 64 over the device and the inode, 8 bytes each least
    significant first, its high and low halves xored."""
    h = fnv1a64(struct.pack("<QQ", device, inode))
    return (h ^ (h >> 32)) & 0xFFFFFFFF


def entry(path, path_offset, target=399, center=3, method_id=2, frame=1, start=2451536.5, end=2451568.5, source_id=2,
          source_key=1, tag=1, subtag=0, word=1, kind=2, block_mode=1, epoch=0.0, step=32.0, first=76610, count=2,
          catalog_index=0, size=None, modified_time=MODIFIED, changed_time=CHANGED, inode=None):
    """One entry; the file's status is the listing's unless given. A path the listing lacks gets the first file's."""
    listed_size, listed_inode = FILES.get(path, FILES["a.bsp"])
    size = listed_size if size is None else size
    inode = listed_inode if inode is None else inode
    return struct.pack("<iiiiddQQiiiIIIqqqddqQII", target, center, method_id, frame, start, end, source_id,
                       source_key, tag, subtag, word, kind, path_offset, block_mode, size, modified_time,
                       changed_time, epoch, step, first, count, catalog_index, location_hash(DEVICE, inode))


def image(rows, count=None, fingerprint=FINGERPRINT, pool_first=b"\0", tail=b"\0", checksum=True,
          listed_second=LISTED_SECOND, trailer=b""):
    """rows: (path, entry keyword arguments); the pool holds each path once per entry, in entry order; `trailer`
    follows the pool, past the size the header declares."""
    pool = bytearray(pool_first)
    entries = b""
    for path, kwargs in rows:
        entries += entry(path, len(pool), **kwargs)
        pool += path.encode() + tail
    n = len(rows) if count is None else count
    header = b"OPC1" + struct.pack("<III", 3, 0, n) + struct.pack("<QQQQQII", 128, 128 + len(entries), len(pool),
                                                                   fingerprint, 0, 4, 4) + bytes(64)
    assert len(header) == 128
    data = header + entries + bytes(pool) + trailer
    return sealed(data, listed_second) if checksum else data


def sealed(data, listed_second):
    """The image with the blocks the library's writer puts in bytes 64..127: the tag "OPC1SUM1", FNV-1a 64 over the
    image with bytes 72..79 zero, the tag "OPC1STA1", the listing second, zeros."""
    data = bytearray(data)
    data[64:128] = b"OPC1SUM1" + bytes(8) + b"OPC1STA1" + struct.pack("<q", listed_second) + bytes(32)
    data[72:80] = struct.pack("<Q", fnv1a64(data))
    return bytes(data)


def flipped(data, byte):
    """The image with the lowest bit of one byte changed."""
    data = bytearray(data)
    data[byte] ^= 1
    return bytes(data)


SPK = ("a.bsp", {})
SPK_DERIVED = ("a.bsp", dict(target=301, center=399, word=2))
OPM2 = ("b/c.opm2", dict(target=301, center=399, method_id=1, source_id=1, kind=1, block_mode=2, epoch=2451536.5,
                         step=8.0, first=0, count=4, word=3))
VKE1 = ("d.vke1", dict(target=2000001, center=10, method_id=3001, source_id=4, source_key=4, kind=3, block_mode=0,
                       step=0.0, first=0, count=0, word=4))
VKC1 = ("e.vkc1", dict(target=2000002, center=10, method_id=3004, source_id=6, source_key=1, tag=7, kind=7,
                       block_mode=0, step=0.0, first=0, count=0, word=1, catalog_index=1))
ALL_KINDS = [SPK, SPK_DERIVED, OPM2, VKE1, VKC1]
# The last mantissa bit of the first entry's start: every layout check still passes.
FIRST_START = 128 + 16


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    seeds = {
        "seed_valid_all_kinds": image(ALL_KINDS),
        # The writer's order (target, center, start); the reader gives them back in scan order.
        "seed_valid_writer_order": image([SPK_DERIVED, SPK, OPM2, VKE1, VKC1]),
        "bad_leaves_files_out": image([SPK]),
        "bad_leaves_the_catalog_out": image([SPK, SPK_DERIVED, OPM2, VKE1]),
        "bad_longer_than_declared": image(ALL_KINDS, trailer=b"\0"),
        "bad_sealed_start_changed": flipped(image(ALL_KINDS), FIRST_START),
        "bad_unsealed": image(ALL_KINDS, checksum=False),
        "bad_unsealed_start_changed": flipped(image(ALL_KINDS, checksum=False), FIRST_START),
        "bad_modified_time": image([("a.bsp", dict(modified_time=MODIFIED + 1))]),
        "bad_size": image([("a.bsp", dict(size=1023))]),
        "bad_changed_time": image([("a.bsp", dict(changed_time=CHANGED + 1))]),
        "bad_location": image([("a.bsp", dict(inode=12))]),
        "bad_changed_in_the_listed_second": image(ALL_KINDS, listed_second=MODIFIED),
        "bad_escaping_path": image([("../a.bsp", {})]),
        "bad_absolute_path": image([("/a.bsp", {})]),
        "bad_drive_letter": image([("C:a.bsp", {})]),
        "bad_not_listed": image([("z.bsp", {})]),
        "bad_kind_4": image([("a.bsp", dict(kind=4))]),
        "bad_kind_unlike_name": image([("b/c.opm2", {})]),
        "bad_catalog_key": image([("e.vkc1", dict(VKC1[1], source_key=2))]),
        "bad_huge_count": image([SPK], count=0xFFFFFFFF),
        "bad_count_zero": image([SPK], count=0),
        "bad_pool_first_byte": image([SPK], pool_first=b"x"),
        "bad_pool_unterminated": image([SPK], tail=b""),
    }
    for name, data in seeds.items():
        (OUT / (name + ".opc")).write_bytes(data)


if __name__ == "__main__":
    main()
