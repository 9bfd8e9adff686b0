#!/usr/bin/env python3
"""Builds the floppy data of the DIM and IMZ workloads under WORK (bench/work/):

  hosts/floppy144/        files of 1-24 KiB (fixed seed, 8.3 names) that fill a
                          1.44 MB floppy
  hosts/floppy144_put/    P144.BIN, 64 KiB, the file one put stores
  images/floppy144.ima    the floppy (80 cylinders, 2 heads, 18 sectors of 512
                          bytes) made by mkfs.fat and filled by mcopy
  images/floppy144.dim    the same floppy as a DIM file (media type 9, every
                          track stored)
  images/floppy144.imz    the same floppy deflated into a zip archive by zip

  bench/make_memory_floppies.py WORK
"""
import os
import random
import subprocess
import sys

TRACK_BYTES = 18 * 512


def dim_file(flat):
    header = bytearray(256)
    header[0] = 9
    header[171:186] = b'DIFC HEADER  \0\0'
    for track in range(len(flat) // TRACK_BYTES):
        header[1 + track] = 1
    return bytes(header) + flat


def main():
    work = sys.argv[1]
    hosts = os.path.join(work, 'hosts', 'floppy144')
    put = os.path.join(work, 'hosts', 'floppy144_put')
    images = os.path.join(work, 'images')
    for folder in (hosts, put, images):
        os.makedirs(folder, exist_ok=True)
    rng = random.Random(1440)
    names, total = [], 0
    while True:
        size = rng.randint(1024, 24 * 1024)
        if total + size > 1_300_000:
            break
        name = 'M%03d.BIN' % len(names)
        with open(os.path.join(hosts, name), 'wb') as out:
            out.write(rng.randbytes(size))
        os.utime(os.path.join(hosts, name), (946684800, 946684800))
        names.append(name)
        total += size
    with open(os.path.join(put, 'P144.BIN'), 'wb') as out:
        out.write(rng.randbytes(64 * 1024))
    flat = os.path.join(images, 'floppy144.ima')
    for old in (flat, os.path.join(images, 'floppy144.imz')):
        if os.path.exists(old):
            os.remove(old)
    subprocess.run(['mkfs.fat', '-C', '-i', '14401440', flat, '1440'], check=True, stdout=subprocess.DEVNULL)
    # The root of a 1.44 MB floppy holds 224 entries.
    subprocess.run(['mcopy', '-m', '-i', flat] + [os.path.join(hosts, n) for n in names] + ['::/'], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK='1'))
    with open(flat, 'rb') as f:
        data = f.read()
    with open(os.path.join(images, 'floppy144.dim'), 'wb') as out:
        out.write(dim_file(data))
    subprocess.run(['zip', '-q', '-j', os.path.join(images, 'floppy144.imz'), flat], check=True)


if __name__ == '__main__':
    main()
