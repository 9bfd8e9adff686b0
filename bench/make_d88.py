#!/usr/bin/env python3
"""Builds the floppy data of the D88 workload under WORK (bench/work/):

  hosts/floppy12/         files of 1-18 KiB (fixed seed) that fill a 1.2 MB floppy
  images/floppy12.ima     the 2HD floppy (80 cylinders, 2 heads, 15 sectors of
                          512 bytes) made by mkfs.fat and filled by mcopy
  images/floppy12.d88     the same floppy as a D88 disk: 160 tracks of 15
                          sector records in ID order

  bench/make_d88.py WORK
"""
import os
import random
import struct
import subprocess
import sys

TRACKS, SECTORS, SECTOR_BYTES = 160, 15, 512
HEADER_BYTES, RECORD_BYTES = 688, 16 + SECTOR_BYTES


def d88_disk(flat, name):
    header = bytearray(HEADER_BYTES)
    header[:len(name)] = name
    header[27] = 0x20  # 2HD
    body = bytearray()
    for track in range(TRACKS):
        struct.pack_into('<I', header, 32 + 4 * track, HEADER_BYTES + len(body))
        for sector in range(SECTORS):
            record = bytearray(16)
            record[0:4] = bytes([track // 2, track % 2, sector + 1, 2])
            struct.pack_into('<H', record, 4, SECTORS)
            struct.pack_into('<H', record, 14, SECTOR_BYTES)
            at = (track * SECTORS + sector) * SECTOR_BYTES
            body += record + flat[at:at + SECTOR_BYTES]
    struct.pack_into('<I', header, 28, HEADER_BYTES + len(body))
    return bytes(header) + bytes(body)


def main():
    work = sys.argv[1]
    hosts = os.path.join(work, 'hosts', 'floppy12')
    images = os.path.join(work, 'images')
    os.makedirs(hosts, exist_ok=True)
    os.makedirs(images, exist_ok=True)
    rng = random.Random(1200)
    names, total = [], 0
    while True:
        size = rng.randint(1024, 18 * 1024)
        if total + size > 1_150_000:
            break
        name = 'F%03d.BIN' % len(names)
        with open(os.path.join(hosts, name), 'wb') as out:
            out.write(rng.randbytes(size))
        os.utime(os.path.join(hosts, name), (946684800, 946684800))
        names.append(name)
        total += size
    flat = os.path.join(images, 'floppy12.ima')
    if os.path.exists(flat):
        os.remove(flat)
    subprocess.run(['mkfs.fat', '-C', '-i', '12001200', flat, '1200'], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['mcopy', '-m', '-i', flat] + [os.path.join(hosts, n) for n in names] + ['::/'], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK='1'))
    with open(flat, 'rb') as f:
        data = f.read()
    with open(os.path.join(images, 'floppy12.d88'), 'wb') as out:
        out.write(d88_disk(data, b'BENCH 1.2MB'))


if __name__ == '__main__':
    main()
