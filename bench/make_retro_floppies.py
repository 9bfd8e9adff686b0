#!/usr/bin/env python3
"""Wraps the full PC-98 2HD floppy of the floppy workloads
(images/floppy2hd.hdm, 154 tracks of 8 sectors of 1024 bytes) in the
containers of the NFD, DCP and sector-index workloads, under WORK/images:

  floppy2hd.nfd           NFD revision 0 (68,112-byte header)
  floppy2hd-r1.nfd        NFD revision 1 (960-byte header and track records)
  floppy2hd.dcp           DCP, packed: only the tracks that are not zeros
  floppy2hd.2hd/.DAT      sector-index pair: sectors of one repeated byte
                          are left out of the data file

  bench/make_retro_floppies.py WORK
"""
import os
import struct
import sys

TRACKS, SECTORS, SECTOR_BYTES, SIZE_CODE = 154, 8, 1024, 3
TRACK_BYTES = SECTORS * SECTOR_BYTES


def chrn(track, sector):
    return bytes([track // 2, track % 2, sector + 1, SIZE_CODE])


def nfd0(flat):
    h = bytearray(68112)
    h[0:15] = b'T98FDDIMAGE.R0\0'
    struct.pack_into('<I', h, 272, len(h))
    h[277] = 2
    for t in range(163):
        for s in range(26):
            at = 0x120 + (t * 26 + s) * 16
            if t < TRACKS and s < SECTORS:
                h[at:at + 5] = chrn(t, s) + b'\1'
                h[at + 10] = 0x90
            else:
                h[at] = 0xFF
    return bytes(h) + flat


def nfd1(flat):
    h = bytearray(960)
    h[0:15] = b'T98FDDIMAGE.R1\0'
    h[277] = 2
    for t in range(TRACKS):
        struct.pack_into('<I', h, 0x120 + 4 * t, len(h))
        h += struct.pack('<H', SECTORS) + bytes(14)
        for s in range(SECTORS):
            h += chrn(t, s) + b'\1' + bytes(6) + b'\x90' + bytes(4)
    struct.pack_into('<I', h, 272, len(h))
    return bytes(h) + flat


def dcp(flat):
    head, body = bytearray(162), bytearray()
    head[0] = 1
    for t in range(TRACKS):
        track = flat[t * TRACK_BYTES:(t + 1) * TRACK_BYTES]
        if any(track):
            head[1 + t] = 1
            body += track
    return bytes(head) + bytes(body)


def sector_index(flat):
    index, data = bytearray(b'ver 1.10  ' + bytes([TRACKS // 2])), bytearray()
    for t in range(TRACKS):
        index += bytes([SECTORS, 1])
        for s in range(SECTORS):
            at = (t * SECTORS + s) * SECTOR_BYTES
            sector = flat[at:at + SECTOR_BYTES]
            uniform = sector.count(sector[0]) == SECTOR_BYTES
            index += bytes([int(uniform), sector[0] if uniform else 0]) + chrn(t, s)[:3] + bytes([SIZE_CODE, 0, 0])
            if not uniform:
                data += sector
    return bytes(index), bytes(data)


def main():
    images = os.path.join(sys.argv[1], 'images')
    with open(os.path.join(images, 'floppy2hd.hdm'), 'rb') as f:
        flat = f.read()
    index, data = sector_index(flat)
    for name, content in (('floppy2hd.nfd', nfd0(flat)), ('floppy2hd-r1.nfd', nfd1(flat)), ('floppy2hd.dcp', dcp(flat)),
                          ('floppy2hd.2hd', index), ('floppy2hd.DAT', data)):
        with open(os.path.join(images, name), 'wb') as out:
            out.write(content)


if __name__ == '__main__':
    main()
