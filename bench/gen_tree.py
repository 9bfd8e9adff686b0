#!/usr/bin/env python3
"""Writes the deterministic host trees that the benchmark images are made from.

Every tree is drawn from one fixed seed, so two runs give the same names,
sizes, bytes and times.  File bytes are slices of one pseudo-random pool, which
keeps generation fast (the big tree is about 1.2 GiB) while no two files share
their content.

    gen_tree.py KIND DEST

KIND is one of:
  big       20,000 files in 500 folders, mostly 1-64 KiB, some of several MiB
  wide2000  one folder of 2,000 small files
  put       5,000 files of 1-32 KiB in 100 folders (a host tree to store)
  scaleN    N files of 1 KiB in one folder, names with distinct 8.3 stems
  lfnN      N files of 64 bytes named "Long File Name 00001.txt" ... in one folder
  huge      the few files of the 2 TiB volume (root/) and one file to put (put/)
"""

import os
import random
import sys

SEED = 20240611
POOL_SIZE = 16 << 20
# Host file times count up from a fixed, even epoch second (FAT keeps
# two-second steps), one step per file.
BASE_TIME = 1704164646

KIB = 1024
MIB = 1024 * 1024


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.pool = self.rng.randbytes(POOL_SIZE)
        self.count = 0
        self.bytes = 0

    def file(self, path, size):
        start = self.rng.randrange(0, POOL_SIZE - size + 1)
        with open(path, "wb") as f:
            f.write(self.pool[start:start + size])
        stamp = BASE_TIME + 2 * self.count
        os.utime(path, (stamp, stamp))
        self.count += 1
        self.bytes += size


def small_name(rng, n):
    """A mixture of plain upper-case 8.3 names and long names."""
    kind = rng.randrange(4)
    if kind == 0:
        return "F%05d.DAT" % n
    if kind == 1:
        return "Document %05d.txt" % n
    if kind == 2:
        return "photo_%05d.jpeg" % n
    return "%05d Notes and Figures.doc" % n


def make_big(dest):
    w = Writer(SEED)
    rng = w.rng
    folders = []
    for top in range(1, 21):
        top_path = os.path.join(dest, "Project_%02d" % top)
        folders.append(top_path)
        for sub in range(1, 25):
            folders.append(os.path.join(top_path, "Sub Folder %03d" % sub))
    for path in folders:
        os.makedirs(path, exist_ok=True)
    n = 0
    for path in folders:
        for _ in range(40):
            n += 1
            if rng.random() < 0.0075:
                size = rng.randrange(2 * MIB, 6 * MIB)
            else:
                size = rng.randrange(1 * KIB, 64 * KIB + 1)
            w.file(os.path.join(path, small_name(rng, n)), size)
    return w


def make_wide2000(dest):
    w = Writer(SEED + 1)
    os.makedirs(dest, exist_ok=True)
    for n in range(1, 2001):
        w.file(os.path.join(dest, "%04d entry.txt" % n), w.rng.randrange(0, 2049))
    return w


def make_put(dest):
    w = Writer(SEED + 2)
    rng = w.rng
    n = 0
    for top in range(1, 11):
        for sub in range(1, 11):
            path = os.path.join(dest, "Group%02d" % top, "Set %02d" % sub)
            os.makedirs(path, exist_ok=True)
            for _ in range(50):
                n += 1
                w.file(os.path.join(path, small_name(rng, n)),
                       rng.randrange(1 * KIB, 32 * KIB + 1))
    return w


def make_scale(dest, count):
    w = Writer(SEED + 3)
    os.makedirs(dest, exist_ok=True)
    for n in range(1, count + 1):
        w.file(os.path.join(dest, "%05d scaling.bin" % n), KIB)
    return w


def make_lfn(dest, count):
    w = Writer(SEED + 4)
    os.makedirs(dest, exist_ok=True)
    for n in range(1, count + 1):
        w.file(os.path.join(dest, "Long File Name %05d.txt" % n), 64)
    return w


def make_huge(dest):
    w = Writer(SEED + 5)
    os.makedirs(os.path.join(dest, "root"), exist_ok=True)
    os.makedirs(os.path.join(dest, "put"), exist_ok=True)
    for name, size in [("README.TXT", 3 * KIB), ("Volume notes.txt", 40 * KIB),
                       ("Data set one.bin", 700 * KIB), ("Data set two.bin", 3 * MIB)]:
        w.file(os.path.join(dest, "root", name), size)
    w.file(os.path.join(dest, "put", "Fresh upload.bin"), 2 * MIB)
    return w


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    kind, dest = argv[1], argv[2]
    if kind == "big":
        w = make_big(dest)
    elif kind == "wide2000":
        w = make_wide2000(dest)
    elif kind == "put":
        w = make_put(dest)
    elif kind.startswith("scale"):
        w = make_scale(dest, int(kind[5:]))
    elif kind == "huge":
        w = make_huge(dest)
    elif kind.startswith("lfn"):
        w = make_lfn(dest, int(kind[3:]))
    else:
        sys.stderr.write(__doc__)
        return 2
    print("%s: %d files, %d bytes" % (dest, w.count, w.bytes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
