#!/usr/bin/env python3
"""Writes the small seed corpus of gzip members under tests/fuzz_corpus/gzip_member/ (fixed mtime, reproducible)."""
import gzip
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fuzz_corpus" / "gzip_member"


def member(payload, flags=0, extra=b"", name=b"", comment=b"", isize=None, crc=None):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(payload) + c.flush()
    head = bytes([0x1F, 0x8B, 8, flags]) + b"\0\0\0\0\x02\x03"
    if flags & 4:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        head += name + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += b"\xab\xcd"
    crc = zlib.crc32(payload) if crc is None else crc
    isize = len(payload) if isize is None else isize
    return head + body + struct.pack("<II", crc, isize)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    text = b"".join(b"%5d 73 1 2 41684.00 I  0.120733 0.009786\n" % i for i in range(40))
    seeds = {
        "plain.gz": member(text),
        "empty.gz": member(b""),
        "all_flags.gz": member(text[:300], flags=31, extra=b"AP\x02\x00xy", name=b"f.txt", comment=b"c"),
        "zeros.gz": member(bytes(20000)),
        "stored.gz": gzip.compress(b"stored block " * 3, compresslevel=0, mtime=0),
        "wrong_isize.gz": member(text, isize=len(text) + 1),
        "wrong_crc.gz": member(text, crc=1),
        "huge_isize.gz": member(text, isize=0xFFFFFFFF),
    }
    for name, data in seeds.items():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
