#!/usr/bin/env python3
"""Writes a raw disk as a version 3 COWD sparse disk (IDE adapter, 64 KiB
grains), split into files of at most 0x3FF800 sectors named disk.vmdk,
disk-02.vmdk, ...; only grains holding a byte that is not zero are stored.

Usage: make_cowd.py RAW OUT.vmdk
"""
import os
import struct
import sys

LIMIT = 0x3FF800
GRAIN = 128
GRAIN_BYTES = GRAIN * 512


def header(index, count, sectors, disk, tables, next_free):
    h = bytearray(2048)
    struct.pack_into("<4sIIIIIII", h, 0, b"COWD", 3, 19 if count == 1 else 27, sectors, GRAIN, 4, tables,
                     next_free)
    heads, spt = 16, 63
    cyl = disk // (heads * spt)
    struct.pack_into("<III", h, 32, cyl, heads, spt)
    h[1640:1644] = b"ide\0"
    struct.pack_into("<IIIIII", h, 1648, index, count, cyl, heads, spt, disk)
    struct.pack_into("<I", h, 1676, LIMIT)
    return h


def data_ranges(fd, size):
    """The (start, end) byte ranges of the file that may hold data."""
    at = 0
    while at < size:
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            return
        end = os.lseek(fd, start, os.SEEK_HOLE)
        yield start, end
        at = end


def main():
    raw, out = sys.argv[1], sys.argv[2]
    size = os.path.getsize(raw)
    disk = size // 512
    count = (disk + LIMIT - 1) // LIMIT
    stem, dot, ext = out.rpartition(".")
    names = [out] + ["%s-%02u.%s" % (stem, k + 1, ext) for k in range(1, count)]
    fd = os.open(raw, os.O_RDONLY)
    grains = set()
    for start, end in data_ranges(fd, size):
        grains.update(range(start // GRAIN_BYTES, (end + GRAIN_BYTES - 1) // GRAIN_BYTES))
    for k, name in enumerate(names):
        sectors = min(LIMIT, disk - k * LIMIT)
        first_grain = k * LIMIT // GRAIN
        grain_count = (sectors + GRAIN - 1) // GRAIN
        tables = (grain_count + 511) // 512
        directory = [0] * tables
        next_free = 4 + (tables * 4 + 511) // 512
        with open(name, "wb") as f:
            f.seek(next_free * 512)
            for t in range(tables):
                entries = [0] * 512
                table_at = None
                for e in range(512):
                    g = t * 512 + e
                    if g >= grain_count or first_grain + g not in grains:
                        continue
                    data = os.pread(fd, GRAIN_BYTES, (first_grain + g) * GRAIN_BYTES)
                    if not any(data):
                        continue
                    if table_at is None:
                        table_at = next_free
                        next_free += 4
                        f.seek(next_free * 512)
                    entries[e] = next_free
                    f.write(data.ljust(GRAIN_BYTES, b"\0"))
                    next_free += GRAIN
                if table_at is not None:
                    directory[t] = table_at
                    end = f.tell()
                    f.seek(table_at * 512)
                    f.write(struct.pack("<512I", *entries))
                    f.seek(end)
            f.seek(0)
            f.write(header(k, count, sectors, disk, tables, next_free))
            f.write(struct.pack("<%dI" % tables, *directory))
            f.truncate(next_free * 512)


main()
