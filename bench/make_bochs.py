#!/usr/bin/env python3
"""Builds the data of the Bochs workload under WORK (bench/work/):

  hosts/bochs/            24 folders of files of 4-256 KiB (fixed seed, fixed
                          times), about 100 MB
  images/bochs.vhd        a 256 MiB MBR disk (whole cylinders of 16 x 63),
                          one FAT16 partition from sector 2048 filled by mcopy,
                          as a fixed VHD (qemu-img)
  images/bochs.bxhd       the same disk as a Bochs growing image: 512 KiB
                          extents, only the extents holding data stored, the
                          bits of their sectors that are not zeros set

  bench/make_bochs.py WORK
"""
import os
import random
import struct
import subprocess
import sys

CYLINDER = 16 * 63 * 512
EXTENT = 512 * 1024
BITMAP = 512


def make_tree(dest):
    rng = random.Random(1010)
    for d in range(24):
        folder = os.path.join(dest, "DIR%02d" % d)
        os.makedirs(folder, exist_ok=True)
        for f in range(32):
            path = os.path.join(folder, "F%03d.BIN" % f)
            with open(path, "wb") as out:
                out.write(rng.randbytes(rng.randrange(4096, 262144)))
            os.utime(path, (946684800, 946684800))


def bochs_image(raw, out):
    size = os.path.getsize(raw)
    extents = (size + EXTENT - 1) // EXTENT
    header = bytearray(512)
    header[0:23] = b"Bochs Virtual HD Image\0"
    header[32:40] = b"Redolog\0"
    header[48:56] = b"Growing\0"
    struct.pack_into("<IIIII", header, 64, 0x00020000, 512, extents, BITMAP, EXTENT)
    struct.pack_into("<Q", header, 88, size)
    catalog = [0xFFFFFFFF] * extents
    slot = 0
    with open(raw, "rb") as src, open(out, "wb") as dst:
        dst.write(header)
        dst.write(b"\xff" * (4 * extents))
        for v in range(extents):
            data = src.read(EXTENT)
            if not data.strip(b"\0"):
                continue
            bits = bytearray(BITMAP)
            for s in range(len(data) // 512):
                if data[s * 512:(s + 1) * 512].strip(b"\0"):
                    bits[s // 8] |= 1 << (s % 8)
            catalog[v] = slot
            slot += 1
            dst.write(bytes(bits))
            dst.write(data.ljust(EXTENT, b"\0"))
        dst.seek(512)
        dst.write(struct.pack("<%dI" % extents, *catalog))


def main():
    work = sys.argv[1]
    hosts, images = os.path.join(work, "hosts", "bochs"), os.path.join(work, "images")
    os.makedirs(images, exist_ok=True)
    make_tree(hosts)
    raw = os.path.join(images, "bochs.raw")
    with open(raw, "wb") as f:
        f.truncate((256 << 20) // CYLINDER * CYLINDER)
    subprocess.run(["sfdisk", "-q", raw], input=b"label: dos\nstart=2048, type=6\n", check=True)
    subprocess.run(["mkfs.fat", "-F", "16", "-i", "52564258", "--offset", "2048", raw],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(["mcopy", "-s", "-m", "-i", raw + "@@1048576"] +
                   [os.path.join(hosts, d) for d in sorted(os.listdir(hosts))] + ["::/"], check=True, env=env)
    vhd = os.path.join(images, "bochs.vhd")
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed,force_size=on", raw, vhd],
                   check=True)
    bochs_image(raw, os.path.join(images, "bochs.bxhd"))
    os.remove(raw)


if __name__ == "__main__":
    main()
