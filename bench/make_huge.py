#!/usr/bin/env python3
"""Writes a sparse fixed VHD of 2^32 - 1 sectors (2 TiB less one sector)
holding one FAT32 partition from sector 2048 to the end: 16 KiB clusters,
two table copies of 512 MiB each, an empty root in cluster 2.

Only the master boot record, the boot sector and its backup, the FSInfo
sector and its backup, the first three entries of each table copy and the
VHD footer are written; everything else is a hole, so the file takes a few
KiB on disk and is made in well under a second.  The disk bytes are the
file's bytes up to the footer, so tools that read a raw disk can be given
the same file with the partition's byte offset (mtools: FILE@@1048576).

    make_huge.py FILE
"""
import struct
import sys

SECTOR = 512
DISK_SECTORS = 0xFFFFFFFF
PART_START = 2048
VOLUME_SECTORS = DISK_SECTORS - PART_START
CLUSTER_SECTORS = 32
RESERVED = 32
COPIES = 2
FSINFO = 1
BACKUP_BOOT = 6
ROOT_CLUSTER = 2
# Every cluster the volume could hold gets an entry: data sectors / 32 + 2
# entries of 4 bytes, in whole sectors.
TABLE_SECTORS = ((VOLUME_SECTORS - RESERVED) // CLUSTER_SECTORS + 2) * 4 // SECTOR + 1
CLUSTERS = (VOLUME_SECTORS - RESERVED - COPIES * TABLE_SECTORS) // CLUSTER_SECTORS


def mbr():
    b = bytearray(SECTOR)
    struct.pack_into("<I", b, 440, 0x52565848)  # disk signature
    # One entry: type 0x0C (FAT32, LBA addressed), CHS fields at their
    # "beyond the CHS range" values.
    entry = bytes([0x00, 0xFE, 0xFF, 0xFF, 0x0C, 0xFE, 0xFF, 0xFF])
    b[446:454] = entry
    struct.pack_into("<II", b, 454, PART_START, VOLUME_SECTORS)
    b[510:512] = b"\x55\xAA"
    return bytes(b)


def boot_sector():
    b = bytearray(SECTOR)
    b[0:11] = b"\xEB\x58\x90RVXBENCH"
    struct.pack_into("<HBHBHHBHHHII", b, 11, SECTOR, CLUSTER_SECTORS, RESERVED, COPIES,
                     0, 0, 0xF8, 0, 63, 255, PART_START, VOLUME_SECTORS)
    struct.pack_into("<IHHIHH", b, 36, TABLE_SECTORS, 0, 0, ROOT_CLUSTER, FSINFO, BACKUP_BOOT)
    b[64] = 0x80
    b[66] = 0x29
    struct.pack_into("<I", b, 67, 0x52564855)
    b[71:90] = b"HUGE32     FAT32   "
    b[510:512] = b"\x55\xAA"
    return bytes(b)


def fsinfo():
    b = bytearray(SECTOR)
    struct.pack_into("<I", b, 0, 0x41615252)
    struct.pack_into("<III", b, 484, 0x61417272, CLUSTERS - 1, ROOT_CLUSTER + 1)
    struct.pack_into("<I", b, 508, 0xAA550000)
    return bytes(b)


def vhd_footer():
    size = DISK_SECTORS * SECTOR
    b = bytearray(SECTOR)
    b[0:8] = b"conectix"
    # features, format version, data offset (none: fixed), time stamp,
    # creator application, creator version, creator host
    struct.pack_into(">IIQI4sI4s", b, 8, 2, 0x00010000, 0xFFFFFFFFFFFFFFFF, 0, b"rvxb", 0x00010000, b"Wi2k")
    # Disks above 65535 x 16 x 255 sectors carry that largest geometry.
    struct.pack_into(">QQHBBI", b, 40, size, size, 65535, 16, 255, 2)
    b[68:84] = bytes(range(0x40, 0x50))  # fixed id: the file does not depend on the run
    checksum = (~sum(b)) & 0xFFFFFFFF
    struct.pack_into(">I", b, 64, checksum)
    return bytes(b)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    part = PART_START * SECTOR
    table = struct.pack("<III", 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF)
    with open(sys.argv[1], "wb") as f:
        f.truncate(DISK_SECTORS * SECTOR + SECTOR)
        for offset, data in [
            (0, mbr()),
            (part, boot_sector()),
            (part + FSINFO * SECTOR, fsinfo()),
            (part + BACKUP_BOOT * SECTOR, boot_sector()),
            (part + (BACKUP_BOOT + FSINFO) * SECTOR, fsinfo()),
            (part + RESERVED * SECTOR, table),
            (part + (RESERVED + TABLE_SECTORS) * SECTOR, table),
            (DISK_SECTORS * SECTOR, vhd_footer()),
        ]:
            f.seek(offset)
            f.write(data)
    print(f"{sys.argv[1]}: FAT32, {CLUSTERS} clusters of 16 KiB, {TABLE_SECTORS * SECTOR >> 20} MiB per table copy")


if __name__ == "__main__":
    main()
