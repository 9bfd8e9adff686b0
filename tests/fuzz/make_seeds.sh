#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets from small images made with the
# real tools (mkfs.fat, mtools, sfdisk, qemu-img) and hand-written container
# headers. Usage: make_seeds.sh OUT_DIR SEED_PACK_BINARY
# Makes OUT_DIR/{detect,partitions,mount,sidecar,text,vmdk_descriptor,lvm2_metadata,lzhuf,xml,qcow}/; nothing is committed.
set -euo pipefail

out=$1
pack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/{detect,partitions,mount,sidecar,text,vmdk_descriptor,lvm2_metadata,lzhuf,xml,qcow}

# Little-endian fields for hand-made headers.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
le64() { le32 $(($1 & 4294967295)); le32 $((($1 >> 32) & 4294967295)); }
# at FILE OFFSET: writes standard input into FILE at OFFSET.
at() { dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
# Extension indexes of the detect target's selector (harness_detect.cpp).
declare -A ext=([vmdk]=0 [dsk]=1 [vhdx]=2 [vhd]=3 [qcow]=4 [qcow2]=5 [hdd]=6 [vdi]=7 [hdi]=8 [thd]=9
                [nhd]=10 [slh]=11 [h0]=12 [fdi]=17 [d88]=18 [dim]=26 [rom]=27 [flp]=28 [xdf]=31
                [img]=35 [none]=36)
seed() { "$pack" "$2" "$3" "$out/$1/$4"; }

# A few files and folders: short and long names, a label, an empty folder.
fill_volume() {
  local image=$1
  printf 'hello\r\n' > "$work/readme.txt"
  printf "%04d\n" $(seq 1000) > "$work/Long File Name.bin"
  head -c 1500 /dev/zero > "$work/zeros.dat"
  mlabel -i "$image" ::FUZZVOL
  mmd -i "$image" ::SUB ::SUB/DEEP ::EMPTY
  mcopy -i "$image" "$work/readme.txt" "$work/Long File Name.bin" ::
  mcopy -i "$image" "$work/zeros.dat" ::SUB/DEEP
  mattrib -i "$image" +r +h ::readme.txt
}

# Floppies and bare volumes.
mkfs.fat -C "$work/f12.img" 1440 >/dev/null
fill_volume "$work/f12.img"
mkfs.fat -C -S 1024 "$work/f2hd.img" 1232 >/dev/null
fill_volume "$work/f2hd.img"
mkfs.fat -C -F 16 -s 1 "$work/f16.img" 4096 >/dev/null
fill_volume "$work/f16.img"
mkfs.fat -C -F 32 -f 1 -s 1 "$work/f32.img" 34000 >/dev/null 2>&1
fill_volume "$work/f32.img"

seed mount 0 "$work/f12.img" fat12
seed mount 8 "$work/f12.img" fat12-commands
seed mount 4 "$work/f2hd.img" fat12-1024
seed mount 0 "$work/f16.img" fat16
seed mount 8 "$work/f16.img" fat16-commands
seed mount 0 "$work/f32.img" fat32
seed mount 1 "$work/f12.img" fat12-human68k
seed mount 16 "$work/f12.img" fat12-writes
seed mount 17 "$work/f12.img" fat12-human68k-writes
seed mount 16 "$work/f16.img" fat16-writes
seed mount 16 "$work/f32.img" fat32-writes
# The same volumes in partitions that end halfway through them.
seed mount 48 "$work/f16.img" fat16-writes-half-range

# Human68k volumes: the 2HD floppy with 1024-byte sectors, and the FAT16
# volume with every table entry stored most significant byte first (its table
# copies swapped pair by pair).
swap_tables() {
  local image=$1 bps reserved copies sectors
  bps=$(($(od -An -tu2 -j11 -N2 "$image")))
  reserved=$(($(od -An -tu2 -j14 -N2 "$image")))
  copies=$(($(od -An -tu1 -j16 -N1 "$image")))
  sectors=$(($(od -An -tu2 -j22 -N2 "$image")))
  dd if="$image" of="$work/tables" bs="$bps" skip="$reserved" count=$((copies * sectors)) conv=swab status=none
  dd if="$work/tables" of="$image" bs="$bps" seek="$reserved" conv=notrunc status=none
}
cp "$work/f16.img" "$work/h16.img"
swap_tables "$work/h16.img"
seed mount 5 "$work/f2hd.img" human68k-2hd
seed mount 13 "$work/f2hd.img" human68k-2hd-commands
seed mount 21 "$work/f2hd.img" human68k-2hd-writes
seed mount 1 "$work/h16.img" human68k-fat16
seed mount 9 "$work/h16.img" human68k-fat16-commands
seed mount 17 "$work/h16.img" human68k-fat16-writes
seed mount 49 "$work/h16.img" human68k-fat16-writes-half-range
seed mount 48 "$work/f32.img" fat32-writes-half-range
# Nearly full below half its size: the puts of a half-range run would land
# past the partition's end unless the volume ends with it.
mkfs.fat -C -F 16 -s 1 "$work/f16half.img" 4096 >/dev/null
head -c 2060000 /dev/zero > "$work/filler.bin"
mcopy -i "$work/f16half.img" "$work/filler.bin" ::FILLER.BIN
seed mount 48 "$work/f16half.img" fat16-nearly-full-half-range

seed detect "${ext[img]}" "$work/f12.img" floppy-img
seed detect $((ext[img] | 0x40)) "$work/f12.img" floppy-img-rw
seed detect "${ext[flp]}" "$work/f12.img" floppy-flp
seed detect "${ext[xdf]}" "$work/f2hd.img" floppy-xdf
seed detect "${ext[rom]}" "$work/f12.img" floppy-rom
seed detect $((ext[img] | 0x80)) "$work/f12.img" floppy-img-front-end

# A PC/AT disk of 1 MiB: MBR with one FAT12 partition from sector 32, and
# an extended partition chain on a second disk.
truncate -s 1M "$work/pcat.raw"
printf 'start=32, type=01\n' | sfdisk -q "$work/pcat.raw" >/dev/null
mkfs.fat --offset 32 "$work/pcat.raw" 1008 >/dev/null
fill_volume "$work/pcat.raw@@16384"
truncate -s 4M "$work/ext.raw"
printf 'label: dos\nstart=32, size=2000, type=06\nstart=2048, type=05\n' | sfdisk -q "$work/ext.raw" >/dev/null 2>&1 || true
printf 'start=2080, size=1000, type=01\nstart=3200, type=0b\n' | sfdisk -q -N 5 "$work/ext.raw" >/dev/null 2>&1 || true
seed partitions 0 "$work/pcat.raw" mbr
seed partitions 0 "$work/ext.raw" mbr-extended
seed detect "${ext[h0]}" "$work/pcat.raw" raw-h0
if command -v sgdisk >/dev/null; then
  truncate -s 1M "$work/gpt.raw"
  sgdisk -q -n 1:34:1000 -t 1:0700 "$work/gpt.raw" >/dev/null
  seed partitions 0 "$work/gpt.raw" gpt
  # 256 entries with gaps; the same disk with its primary header damaged
  # (read from the backup); a Linux LVM entry holding a physical volume.
  truncate -s 4M "$work/gpt256.raw"
  sgdisk -q -S 256 -n 1:2048:+1M -t 1:0700 -n 200:0:+1M "$work/gpt256.raw" >/dev/null
  seed partitions 0 "$work/gpt256.raw" gpt-256-entries
  cp "$work/gpt.raw" "$work/gpt-backup.raw"
  printf '\xff' | at "$work/gpt-backup.raw" 530
  seed partitions 0 "$work/gpt-backup.raw" gpt-damaged-primary
  truncate -s 4M "$work/gpt-lvm.raw"
  sgdisk -q -n 1:2048:+3M -t 1:8e00 "$work/gpt-lvm.raw" >/dev/null
  "$pack" --lvm2 "$work/gpt-lvm.raw" 2048 6144
  seed partitions 0 "$work/gpt-lvm.raw" gpt-lvm2
  # The same disks behind the front end, in a fixed VHD.
  if command -v qemu-img >/dev/null; then
    for disk in gpt gpt-lvm gpt-backup; do
      qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on "$work/$disk.raw" "$work/$disk.vhd" || continue
      seed detect $((ext[vhd] | 0x80)) "$work/$disk.vhd" "$disk-vhd-front-end"
    done
  fi
fi
# An LVM2 physical volume in an MBR partition of type 0x8E.
truncate -s 4M "$work/mbr-lvm.raw"
printf 'start=2048, type=8e\n' | sfdisk -q "$work/mbr-lvm.raw" >/dev/null
"$pack" --lvm2 "$work/mbr-lvm.raw" 2048 6144
seed partitions 0 "$work/mbr-lvm.raw" mbr-lvm2

# The PC/AT disk in the virtual-machine containers qemu-img writes.
vm() {  # vm FORMAT OPTIONS EXTENSION NAME
  qemu-img convert -q -f raw -O "$1" ${2:+-o "$2"} "$work/pcat.raw" "$work/$4" 2>/dev/null || return 0
  seed detect "${ext[$3]}" "$work/$4" "$4"
  seed detect $((ext[$3] | 0x40)) "$work/$4" "$4-rw"
  seed detect $((ext[$3] | 0x80)) "$work/$4" "$4-front-end"
}
if command -v qemu-img >/dev/null; then
  vm vpc subformat=fixed,force_size=on vhd fixed.vhd
  vm vpc subformat=dynamic vhd dynamic.vhd
  vm vmdk subformat=monolithicSparse vmdk sparse.vmdk
  vm vmdk subformat=streamOptimized vmdk stream.vmdk
  vm qcow2 cluster_size=4096 qcow2 disk.qcow2
  vm qcow2 compat=0.10,cluster_size=512 qcow2 v2.qcow2
  qemu-img convert -q -c -f raw -O qcow2 -o cluster_size=4096 "$work/pcat.raw" "$work/packed.qcow2" &&
    seed detect "${ext[qcow2]}" "$work/packed.qcow2" packed.qcow2 &&
    seed detect $((ext[qcow2] | 0x40)) "$work/packed.qcow2" packed.qcow2-rw
  # The qcow target takes the files as they are.
  for f in disk.qcow2 v2.qcow2 packed.qcow2 disk.qcow; do
    [ -f "$work/$f" ] && cp "$work/$f" "$out/qcow/$f"
  done
  vm qcow "" qcow disk.qcow
  vm vdi "" vdi disk.vdi
  vm vdi static=on vdi static.vdi
  vm vhdx "" vhdx disk.vhdx
  vm vhdx subformat=fixed,block_size=1M vhdx fixed.vhdx
  vm parallels "" hdd disk.hdd
fi

# Differencing VHD children of the PC/AT disk, 64 KiB blocks, block 0
# holding half its sectors: one reads through the harness's companion
# parent.vhd (a short fixed image); one names itself as its parent (the
# harness's file is image.vhd), with its own id as the parent's, so the
# chain runs to its depth limit; one names a parent whose id it does not
# match.
vhd_child() {  # vhd_child NAME PARENT_FILE PARENT_ID_BYTE
  python3 - "$work/pcat.raw" "$work/$1" "$3" "$2" <<'PY'
import struct, sys
raw = open(sys.argv[1], 'rb').read()
parent_id = bytes([int(sys.argv[3])]) + bytes(15)
block, disk = 65536, len(raw)
def csum(b, at):
    return (~sum(b[:at] + b[at + 4:])) & 0xFFFFFFFF
foot = bytearray(512)
foot[0:8] = b'conectix'
struct.pack_into('>IIQ', foot, 8, 2, 0x10000, 512)
struct.pack_into('>QQHBBI', foot, 40, disk, disk, disk // (4 * 16 * 512), 4, 16, 4)
foot[68:84] = bytes([7]) + bytes(15)
struct.pack_into('>I', foot, 64, csum(foot, 64))
count = disk // block
head = bytearray(1024)
head[0:8] = b'cxsparse'
struct.pack_into('>QQIII', head, 8, 2**64 - 1, 1536, 0x10000, count, block)
head[40:56] = parent_id
path = sys.argv[4].encode('utf-16-le')
loc_at = 1536 + (count * 4 + 511) // 512 * 512
struct.pack_into('>IIIIQ', head, 576, 0x57327275, 512, len(path), 0, loc_at)
struct.pack_into('>I', head, 36, csum(head, 36))
bat = [0xFFFFFFFF] * count
bat[0] = (loc_at + 512) // 512
out = bytearray(foot) + head + b''.join(struct.pack('>I', e) for e in bat)
out += bytes(loc_at - len(out)) + path + bytes(512 - len(path))
out += b'\xFF' * 8 + bytes(504) + raw[:block]
out += foot
open(sys.argv[2], 'wb').write(out)
PY
  seed detect "${ext[vhd]}" "$work/$1" "$1"
  seed detect $((ext[vhd] | 0x40)) "$work/$1" "$1-rw"
}
if command -v python3 >/dev/null; then
  vhd_child diff-parent.vhd parent.vhd 0
  vhd_child diff-self.vhd image.vhd 7
  vhd_child diff-stranger.vhd image.vhd 9
fi

# Differencing VHDX children of the harness's companion parent.vhdx (a
# 2 MiB disk of 1 MiB blocks): block 0 partly present (its sector bitmap
# taking every other run of 8 sectors from the PC/AT disk), block 1 read
# from the parent; with 512- or 4096-byte sectors, and one whose header
# still names a log whose entry makes block 1 a zero block.
vhdx_child() {  # vhdx_child NAME SECTOR_BYTES LOG
  python3 - "$work/pcat.raw" "$work/$1" "$2" "$3" <<'PY'
import struct, sys
raw = open(sys.argv[1], 'rb').read()
sector, with_log = int(sys.argv[3]), sys.argv[4] == 'log'
MiB = 1 << 20
table = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    table.append(c)
def crc(b):
    c = 0xFFFFFFFF
    for x in b:
        c = table[(c ^ x) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF
def guid(text):
    h = bytes.fromhex(text.replace('-', ''))
    return h[3::-1] + h[5:3:-1] + h[7:5:-1] + h[8:]
def sealed(b):
    b[4:8] = bytes(4)
    b[4:8] = struct.pack('<I', crc(b))
    return b
out = bytearray(6 * MiB)
out[0:8] = b'vhdxfile'
log_guid = guid('11111111-2222-3333-4444-555555555555') if with_log else bytes(16)
for i in range(2):
    h = bytearray(4096)
    h[0:4] = b'head'
    struct.pack_into('<Q', h, 8, i + 1)
    h[48:64] = log_guid
    struct.pack_into('<HHIQ', h, 64, 0, 1, MiB, 5 * MiB)
    out[(64 + 64 * i) * 1024:(64 + 64 * i) * 1024 + 4096] = sealed(h)
r = bytearray(65536)
r[0:4] = b'regi'
struct.pack_into('<I', r, 8, 2)
r[16:32] = guid('2DC27766-F623-4200-9D64-115E9BFD4A08')
struct.pack_into('<QII', r, 32, MiB, MiB, 1)
r[48:64] = guid('8B7CA206-4790-4B9A-B8FE-575F050F886E')
struct.pack_into('<QII', r, 64, 2 * MiB, MiB, 1)
r = sealed(r)
out[192 * 1024:256 * 1024] = r
out[256 * 1024:320 * 1024] = r
ratio = (1 << 23) * sector // MiB
struct.pack_into('<Q', out, MiB, 3 * MiB | 7)
struct.pack_into('<Q', out, MiB + 8 * ratio, 4 * MiB | 6)
items = [('CAA16737-FA36-4D43-B3B6-33F0AA44E76B', struct.pack('<II', MiB, 2)),
         ('2FA54224-CD1B-4876-B211-5DBED83BF4B8', struct.pack('<Q', 2 * MiB)),
         ('8141BF1D-A96F-4709-BA47-F233A8FAAB5F', struct.pack('<I', sector)),
         ('CDA348C7-445D-4471-9CC9-E9885251C556', struct.pack('<I', 4096))]
key, value = 'relative_path'.encode('utf-16-le'), 'parent.vhdx'.encode('utf-16-le')
locator = guid('B04AEFB7-D19E-4A81-B789-25B8E9445913') + struct.pack('<HH', 0, 1)
locator += struct.pack('<IIHH', 32, 32 + len(key), len(key), len(value)) + key + value
items.append(('A8D35F2D-B30B-454D-ABF7-D3D84834AB0C', locator))
m = 2 * MiB
out[m:m + 8] = b'metadata'
struct.pack_into('<H', out, m + 10, len(items))
at = 65536
for i, (g, v) in enumerate(items):
    e = m + 32 + 32 * i
    out[e:e + 16] = guid(g)
    struct.pack_into('<II', out, e + 16, at, len(v))
    out[m + at:m + at + len(v)] = v
    at += 512
out[3 * MiB:4 * MiB] = raw[:MiB]
bits = MiB // sector // 8
out[4 * MiB:4 * MiB + bits] = bytes([0xFF, 0x00]) * (bits // 2)
if with_log:
    # One entry rewriting the first BAT page: block 1 becomes a zero block.
    page = bytearray(out[MiB:MiB + 4096])
    struct.pack_into('<Q', page, 8, 2)
    e = bytearray(8192)
    e[0:4] = b'loge'
    struct.pack_into('<IIQI', e, 8, 8192, 0, 1, 1)
    e[32:48] = log_guid
    struct.pack_into('<QQ', e, 48, 6 * MiB, 6 * MiB)
    e[64:68] = b'desc'
    struct.pack_into('<4sQQQ', e, 68, bytes(page[4092:4096]), struct.unpack_from('<Q', page, 0)[0], MiB, 1)
    e[4096:4100] = b'data'
    struct.pack_into('<I', e, 4100, 0)
    e[4104:8188] = page[8:4092]
    struct.pack_into('<I', e, 8188, 1)
    out[5 * MiB:5 * MiB + 8192] = sealed(e)
open(sys.argv[2], 'wb').write(out)
PY
  seed detect "${ext[vhdx]}" "$work/$1" "$1"
  seed detect $((ext[vhdx] | 0x80)) "$work/$1" "$1-front-end"
}
if command -v python3 >/dev/null; then
  vhdx_child diff.vhdx 512 none
  vhdx_child diff-4k.vhdx 4096 none
  vhdx_child diff-log.vhdx 512 log
fi

# COWD disks of the PC/AT disk, 64 KiB grains, grain 8 a hole: version 3
# (.vmdk) and version 1 (.dsk) bases, and children that name the harness's
# own file (the chain runs to its depth limit) or its companion parent.vhd
# (a disk of another size).
cowd() {  # cowd NAME VERSION FLAGS EXTENSION [PARENT]
  python3 - "$work/pcat.raw" "$work/$1" "$2" "$3" "${5:-}" <<'PY'
import struct, sys
raw = open(sys.argv[1], 'rb').read()
version, flags, parent = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode()
sectors, grain = len(raw) // 512, 128
h = bytearray(2048)
struct.pack_into('<4sIIIIII', h, 0, b'COWD', version, flags, sectors, grain, 4, 1)
if parent:
    h[32:32 + len(parent)] = parent
else:
    struct.pack_into('<III', h, 32, sectors // 512, 16, 32)
h[1640:1644] = b'ide\0'
struct.pack_into('<IIIIII', h, 1648, 0, 1, sectors // 512, 16, 32, sectors)
struct.pack_into('<I', h, 1676, 0x3FF800)
table = [0] * 512
grains = b''
for g in range(sectors // grain):
    if g == 8:
        continue
    table[g] = 9 + len(grains) // 512
    grains += raw[g * grain * 512:(g + 1) * grain * 512]
struct.pack_into('<I', h, 28, 9 + len(grains) // 512)
directory = struct.pack('<I', 5) + bytes(508)
open(sys.argv[2], 'wb').write(bytes(h) + directory + b''.join(struct.pack('<I', e) for e in table) + grains)
PY
  seed detect "${ext[$4]}" "$work/$1" "$1"
  seed detect $((ext[$4] | 0x40)) "$work/$1" "$1-rw"
}
if command -v python3 >/dev/null; then
  cowd cowd3.vmdk 3 19 vmdk
  cowd cowd1.dsk 1 19 dsk
  cowd cowd3-self.vmdk 3 18 vmdk image.vmdk
  cowd cowd1-self.dsk 1 18 dsk image.dsk
  cowd cowd1-parent.dsk 1 18 dsk parent.vhd
fi

# qcow (version 1) images of the PC/AT disk besides the plain one above:
# compressed (qemu-img exits 1 after writing one whole), encrypted (refused
# without a key), over the harness's companion parent.vhd read as a raw disk
# of its size (66048 bytes) with a few clusters of its own, and over the
# harness's own file (the chain runs to its depth limit).
if command -v qemu-img >/dev/null && command -v qemu-io >/dev/null; then
  mkdir -p "$work/qc"
  (
    cd "$work/qc"
    qemu-img convert -q -c -f raw -O qcow ../pcat.raw compressed.qcow 2>/dev/null || true
    qemu-img convert -q --object secret,id=s,data=0123456789abcdef -f raw -O qcow \
      -o encrypt.format=aes,encrypt.key-secret=s ../pcat.raw encrypted.qcow
    truncate -s 66048 parent.vhd
    qemu-img create -q -u -f qcow -b parent.vhd -F raw over-parent.qcow 66048
    qemu-io -f qcow -c 'write -P 0x5a 1k 2k' -c 'write -P 0xa5 60k 3k' over-parent.qcow >/dev/null
    qemu-img create -q -u -f qcow -b image.qcow -F qcow self.qcow 1M
  ) 2>/dev/null || true
  for name in compressed encrypted over-parent self; do
    [ -s "$work/qc/$name.qcow" ] || continue
    seed detect "${ext[qcow]}" "$work/qc/$name.qcow" "$name.qcow"
    seed detect $((ext[qcow] | 0x40)) "$work/qc/$name.qcow" "$name.qcow-rw"
  done
fi

# A PC-98 disk of 62 cylinders, 8 heads, 17 sectors of 512 bytes: boot mark,
# one partition from cylinder 1 to 61, a FAT volume in it.
pc98=$work/pc98.raw
truncate -s $((62 * 8 * 17 * 512)) "$pc98"
printf '\x55\xaa' | at "$pc98" 254
printf '\xa0\x91' | at "$pc98" 512
le16 1 | at "$pc98" 522
le16 61 | at "$pc98" 526
printf 'MS-DOS 6.20     ' | at "$pc98" 528
mkfs.fat --offset 136 "$pc98" $((61 * 8 * 17 / 2)) >/dev/null
fill_volume "$pc98@@69632"
seed partitions 0 "$pc98" pc98

# The PC-98 disk behind each hard-disk container header.
with_header() {  # with_header NAME HEADER_SIZE; the header is on stdin
  head -c "$2" /dev/zero > "$work/$1"
  dd of="$work/$1" conv=notrunc status=none
  cat "$pc98" >> "$work/$1"
}
data=$(stat -c %s "$pc98")
{ le32 0; le32 0; le32 4096; le32 "$data"; le32 512; le32 17; le32 8; le32 62; } | with_header disk.hdi 4096
{ printf 'T98HDDIMAGE.R0\0'; head -c 257 /dev/zero; le32 512; le32 62; le16 8; le16 17; le16 512; } |
  with_header disk.nhd 512
{ printf 'HDIM'; le64 "$data"; le32 512; le32 62; le32 8; le32 17; } | with_header disk.slh 512
{ printf 'VHD1.00\0'; head -c 134 /dev/zero; le16 512; printf '\x11\x08'; le16 62; } | with_header disk-vhd100.hdd 220
seed detect "${ext[hdi]}" "$work/disk.hdi" disk-hdi
seed detect $((ext[hdi] | 0x40)) "$work/disk.hdi" disk-hdi-rw
seed detect "${ext[nhd]}" "$work/disk.nhd" disk-nhd
seed detect "${ext[slh]}" "$work/disk.slh" disk-slh
seed detect "${ext[hdd]}" "$work/disk-vhd100.hdd" disk-vhd100
seed detect "${ext[none]}" "$work/disk.hdi" disk-hdi-no-extension
seed detect $((ext[hdi] | 0x80)) "$work/disk.hdi" disk-hdi-front-end

# Floppy containers: FDI over the 1.44 MB floppy; a D88 file holding the
# 2HD floppy twice (a floppy set).
fdata=$(stat -c %s "$work/f12.img")
{ le32 0; le32 0x90; le32 4096; le32 "$fdata"; le32 512; le32 18; le32 2; le32 80; } > "$work/hdr"
head -c 4096 /dev/zero > "$work/disk.fdi"; dd if="$work/hdr" of="$work/disk.fdi" conv=notrunc status=none
cat "$work/f12.img" >> "$work/disk.fdi"
seed detect "${ext[fdi]}" "$work/disk.fdi" disk-fdi
"$pack" --d88 "$work/set.d88" FIRST "$work/f2hd.img" SECOND "$work/f2hd.img"
seed detect "${ext[d88]}" "$work/set.d88" floppy-set-d88
seed detect $((ext[d88] | 0x80)) "$work/set.d88" floppy-set-d88-front-end
seed detect $((ext[d88] | 0x40)) "$work/set.d88" floppy-set-d88-rw

# FDI over the 2HD floppy (1024-byte sectors); a sized-header image (big-endian
# header, found by the fallback order only) over the 1.44 MB floppy; a ROM
# disk: a 256 KiB FAT12 volume in a 512 KiB file.
f2hd=$(stat -c %s "$work/f2hd.img")
{ le32 0; le32 0x90; le32 4096; le32 "$f2hd"; le32 1024; le32 8; le32 2; le32 77; } > "$work/hdr2hd"
head -c 4096 /dev/zero > "$work/disk2hd.fdi"; dd if="$work/hdr2hd" of="$work/disk2hd.fdi" conv=notrunc status=none
cat "$work/f2hd.img" >> "$work/disk2hd.fdi"
seed detect $((ext[fdi] | 0x40)) "$work/disk2hd.fdi" disk-fdi-2hd-rw
be16() { printf "\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $(($1 & 255)))"; }
be32() { be16 $((($1 >> 16) & 65535)); be16 $(($1 & 65535)); }
{ be16 0x0108; be32 $((fdata + 16)); be16 16; head -c 8 /dev/zero; cat "$work/f12.img"; } > "$work/sized.img"
seed detect "${ext[none]}" "$work/sized.img" floppy-sized-header
seed detect $((ext[none] | 0xC0)) "$work/sized.img" floppy-sized-header-rw-front-end
mkfs.fat -C -F 12 -s 2 -r 112 "$work/rom.img" 256 >/dev/null
fill_volume "$work/rom.img"
head -c 262144 /dev/zero >> "$work/rom.img"
seed detect "${ext[rom]}" "$work/rom.img" floppy-rom-disk
seed detect $((ext[rom] | 0xC0)) "$work/rom.img" floppy-rom-disk-rw-front-end

# NFD (revision 0 over the 2HD floppy, revision 1 over the 1.44 MB one),
# DCP/DCU (full and packed) and a sector-index pair (the harness takes the
# index from the first 64 KiB and the data file from the rest).
ext[nfd]=19 ext[dcu]=20 ext[dcp]=21 ext[2hd]=22 ext[2dd]=23
if command -v python3 >/dev/null; then
  python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def shape(data):
    return (154, 8, 1024, 3) if len(data) == 1261568 else (160, 18, 512, 2)
def nfd0(data):
    tracks, spt, _, n = shape(data)
    h = bytearray(68112)
    h[0:15] = b'T98FDDIMAGE.R0\0'
    struct.pack_into('<I', h, 272, 68112)
    h[277] = 2
    for t in range(163):
        for s in range(26):
            e = 0x120 + (t * 26 + s) * 16
            if t < tracks and s < spt:
                h[e:e + 5] = bytes([t // 2, t % 2, s + 1, n, 1])
            else:
                h[e] = 0xFF
    return bytes(h) + data
def nfd1(data):
    tracks, spt, _, n = shape(data)
    h = bytearray(960)
    h[0:15] = b'T98FDDIMAGE.R1\0'
    h[277] = 2
    for t in range(tracks):
        struct.pack_into('<I', h, 0x120 + 4 * t, len(h))
        h += struct.pack('<H', spt) + bytes(14)
        for s in range(spt):
            h += bytes([t // 2, t % 2, s + 1, n, 1]) + bytes(11)
    struct.pack_into('<I', h, 272, len(h))
    return bytes(h) + data
def dcp(media, data, full):
    tracks, spt, bps, _ = shape(data)
    size = spt * bps
    head, body = bytearray(162), bytearray()
    head[0] = media
    for t in range(tracks):
        track = data[t * size:(t + 1) * size]
        stored = any(track)
        head[1 + t] = int(stored)
        if stored or full:
            body += track
    return bytes(head) + bytes(body)
def sector_index(data):
    tracks, spt, bps, n = shape(data)
    index, body = bytearray(b'ver 1.10  ' + bytes([tracks // 2])), bytearray()
    for t in range(tracks):
        index += bytes([spt, 1])
        for s in range(spt):
            sector = data[(t * spt + s) * bps:(t * spt + s + 1) * bps]
            uniform = sector.count(sector[0]) == bps
            index += bytes([int(uniform), sector[0] if uniform else 0, t // 2, t % 2, s + 1, n, 0, 0])
            if not uniform:
                body += sector
    return bytes(index).ljust(65536, b'\0') + bytes(body)
f2hd = open(work + '/f2hd.img', 'rb').read()
f12 = open(work + '/f12.img', 'rb').read()
for name, content in (('r0.nfd', nfd0(f2hd)), ('r1.nfd', nfd1(f12)), ('full.dcp', dcp(1, f2hd, True)),
                      ('packed.dcp', dcp(1, f2hd, False)), ('packed.dcu', dcp(3, f12, False)),
                      ('index.2hd', sector_index(f2hd)), ('index.2dd', sector_index(f12))):
    open(work + '/' + name, 'wb').write(content)
PY
  seed detect "${ext[nfd]}" "$work/r0.nfd" floppy-nfd-r0
  seed detect $((ext[nfd] | 0x40)) "$work/r0.nfd" floppy-nfd-r0-rw
  seed detect $((ext[nfd] | 0x80)) "$work/r1.nfd" floppy-nfd-r1-front-end
  seed detect "${ext[none]}" "$work/r1.nfd" floppy-nfd-r1-no-extension
  seed detect "${ext[dcp]}" "$work/full.dcp" floppy-dcp-full
  seed detect $((ext[dcp] | 0x40)) "$work/packed.dcp" floppy-dcp-packed-rw
  seed detect $((ext[dcu] | 0x80)) "$work/packed.dcu" floppy-dcu-packed-front-end
  seed detect $((ext[dcu] | 0x40)) "$work/packed.dcu" floppy-dcu-packed-rw
  seed detect "${ext[2hd]}" "$work/index.2hd" floppy-sector-index
  seed detect $((ext[2hd] | 0x40)) "$work/index.2hd" floppy-sector-index-rw
  seed detect $((ext[2dd] | 0x80)) "$work/index.2dd" floppy-sector-index-2dd-front-end
fi

# X68000: the 2HD floppy with a Human68k boot sector carrying its own
# layout (most significant byte first), mounted in Human68k mode; SCSI and
# SASI hard disks whose tables hold Human68k entries (the SCSI disk's first
# one the floppy's volume), another system's entry, an empty one and one
# past the disk's end.
bpb() { od -An -t u"$2" -j "$1" -N "$2" "$work/f2hd.img" | tr -d ' '; }
cp "$work/f2hd.img" "$work/human.xdf"
{ printf '\x60\x1cHudson soft 2.00'; be16 "$(bpb 11 2)"; printf "\\x$(printf %02x "$(bpb 13 1)")";
  printf "\\x$(printf %02x "$(bpb 16 1)")"; be16 "$(bpb 14 2)"; be16 "$(bpb 17 2)"; be16 "$(bpb 19 2)";
  printf '\xfe'; printf "\\x$(printf %02x "$(bpb 22 2)")"; be32 0; } | at "$work/human.xdf" 0
seed mount 5 "$work/human.xdf" human68k-2hd
seed mount 21 "$work/human.xdf" human68k-2hd-writes
seed detect $((ext[xdf] | 0x80)) "$work/human.xdf" floppy-human68k-xdf-front-end
x68k_table() {  # x68k_table FILE OFFSET
  { printf 'X68K'; head -c 12 /dev/zero
    printf 'Human68k'; be32 32; be32 1232
    printf 'OS-9    '; be32 1300; be32 64
    printf 'Human68k'; be32 $((0x01000000 | 1400)); be32 128
    printf 'Human68k'; be32 1600; be32 0
    printf 'Human68k'; be32 1900; be32 100000; } | at "$1" "$2"
}
truncate -s 2M "$work/x68k.hds"
dd if="$work/human.xdf" of="$work/x68k.hds" bs=1024 seek=32 conv=notrunc status=none
printf 'X68SCSI1' | at "$work/x68k.hds" 0
printf '\x60\x00' | at "$work/x68k.hds" 1024
x68k_table "$work/x68k.hds" 2048
seed partitions 2 "$work/x68k.hds" x68k-scsi
seed detect $((ext[none] | 0x80)) "$work/x68k.hds" x68k-scsi-disk-front-end
truncate -s 256K "$work/x68k.hdf"
printf '\x60\x00' | at "$work/x68k.hdf" 0
x68k_table "$work/x68k.hdf" 1024
seed partitions 1 "$work/x68k.hdf" x68k-sasi

# DIM: the 2HD floppy with its empty tracks left out, and the 1.44 MB floppy
# with every track stored. IMZ: the 1.44 MB floppy deflated and stored, and
# an archive of two members.
dim() {  # dim FLOPPY MEDIA TRACK_BYTES PACK OUT
  python3 - "$@" <<'PY'
import sys
flat, media, track, pack, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == '1', sys.argv[5]
data = open(flat, 'rb').read()
head = bytearray(256)
head[0] = media
head[171:186] = b'DIFC HEADER  \0\0'
body = b''
for t in range(len(data) // track):
    piece = data[t * track:(t + 1) * track]
    if pack and not any(piece):
        continue
    head[1 + t] = 1
    body += piece
open(out, 'wb').write(bytes(head) + body)
PY
}
if command -v python3 >/dev/null; then
  dim "$work/f2hd.img" 0 8192 1 "$work/packed.dim"
  dim "$work/f12.img" 9 9216 0 "$work/full.dim"
  seed detect "${ext[dim]}" "$work/packed.dim" dim-2hd-packed
  seed detect $((ext[dim] | 0x40)) "$work/packed.dim" dim-2hd-packed-rw
  seed detect $((ext[dim] | 0x80)) "$work/packed.dim" dim-2hd-packed-front-end
  seed detect $((ext[none] | 0x40)) "$work/full.dim" dim-2hq-no-extension-rw
fi
ext[imz]=25
if command -v zip >/dev/null; then
  cp "$work/f12.img" "$work/member.img"
  (cd "$work" && zip -q -z deflated.imz member.img <<< 'comment' && zip -q -0 stored.imz member.img &&
    zip -q two.imz member.img hdr)
  seed detect "${ext[imz]}" "$work/deflated.imz" imz-deflated
  seed detect $((ext[imz] | 0x40)) "$work/deflated.imz" imz-deflated-rw
  seed detect $((ext[imz] | 0x80)) "$work/stored.imz" imz-stored-front-end
  seed detect $((ext[none] | 0x40)) "$work/stored.imz" imz-stored-no-extension-rw
  seed detect "${ext[imz]}" "$work/two.imz" imz-two-members
fi
# LVM2 metadata texts: the generator's (in the form the LVM2 tools write)
# and a small hand-made one.
"$pack" --lvm2-text "$out/lvm2_metadata/tools-form"
printf 'vg { extent_size = 8 physical_volumes { pv0 { id = "x" dev_size = 1 pe_start = 0 pe_count = 4 } }\nlogical_volumes { lv { segment_count = 1 s { start_extent = 0 extent_count = 2 type = "striped" stripe_count = 1 stripes = ["pv0", 0] } } } }\nversion = 1 # end\n' > "$out/lvm2_metadata/small"

# Geometry sidecars.
printf 'RVI 512 1280 2 8 512' > "$out/sidecar/plain"
printf '"RVI" "0" "2048" "2" "16" "512"' > "$out/sidecar/quoted"
printf '\tRVI2  0\t1\t1\t1\t1024\x00trailing' > "$out/sidecar/tabs-and-zero"
printf 'RVI 512 1280 2 8 512\n' > "$out/sidecar/line-end"

# Text: encoding byte, conversion target byte, the text.
printf '\x00\x02C:\\dir\\..\\file.txt' > "$out/text/sjis-path"
printf '\x00\x03\x83\x65\x83\x58\x83\x67 "quoted token" 123\r\nnext' > "$out/text/sjis-tokens"
printf '\x02\x00\xe6\x97\xa5\xe6\x9c\xac /a/./b/../c' > "$out/text/utf8"
printf '\x03\x02R\x00V\x00I\x00 \x001\x002\x00' > "$out/text/utf16le"
printf '\x01\x00\xb0\xa1\xa4\xa2 8' > "$out/text/eucjp"

# VMDK descriptors: the stand-alone files and the sparse extents qemu-img
# writes, and a child's descriptor.
if command -v qemu-img >/dev/null; then
  for layout in monolithicSparse monolithicFlat twoGbMaxExtentSparse twoGbMaxExtentFlat streamOptimized; do
    qemu-img create -q -f vmdk -o subformat=$layout "$work/d-$layout.vmdk" 1M 2>/dev/null || continue
    head -c 70000 "$work/d-$layout.vmdk" > "$out/vmdk_descriptor/$layout"
  done
  # A child of the detect harness's companion parent.vhd (128 sectors),
  # larger than its parent.
  # qemu-img wants a VMDK behind the name while it makes the child.
  if (cd "$work" && qemu-img create -q -f vmdk parent.vhd 64K && qemu-img create -q -f vmdk -b parent.vhd -F vmdk \
      vmdk-child.vmdk 1M) 2>/dev/null; then
    seed detect "${ext[vmdk]}" "$work/vmdk-child.vmdk" vmdk-child
    seed detect $((ext[vmdk] | 0x40)) "$work/vmdk-child.vmdk" vmdk-child-rw
  fi
  qemu-img create -q -f vmdk -b "$work/d-monolithicSparse.vmdk" -F vmdk "$work/d-child.vmdk" 2>/dev/null &&
    head -c 70000 "$work/d-child.vmdk" > "$out/vmdk_descriptor/child" || true
fi

# Sparse emulator images of the PC/AT disk and a compressed floppy archive of
# the 1.44 MB floppy, all found by the fallback order only: a Bochs growing
# image (64 KiB extents, only the sectors that are not zeros marked), a
# chained sparse image (4 KiB blocks), an overlay over the harness's
# companion parent.vhd with one block of its own, and the archive with its
# cylinders filled, raw, and one marked compressed whose payload is the
# cylinder's first bytes.
python3 - "$work/pcat.raw" "$work/f12.img" "$work" <<'PY'
import struct, sys
disk, floppy, work = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3]
ext, bmp = 65536, 512
count = len(disk) // ext
head = bytearray(512)
head[0:23] = b'Bochs Virtual HD Image\0'; head[32:40] = b'Redolog\0'; head[48:56] = b'Growing\0'
struct.pack_into('<IIIII', head, 64, 0x00020000, 512, count, bmp, ext)
struct.pack_into('<Q', head, 88, len(disk))
catalog, slots = [0xFFFFFFFF] * count, b''
for v in range(count):
    data = disk[v * ext:(v + 1) * ext]
    if not data.strip(b'\0'):
        continue
    bits = bytearray(bmp)
    for s in range(ext // 512):
        if data[s * 512:(s + 1) * 512].strip(b'\0'):
            bits[s // 8] |= 1 << (s % 8)
    catalog[v] = len(slots) // (bmp + ext)
    slots += bytes(bits) + data
open(work + '/disk.bochs', 'wb').write(bytes(head) + struct.pack('<%dI' % count, *catalog) + slots)

block = 4096
count = len(disk) // block
start = max((256 + 4 * count + block - 1) // block * block, block)
table, data = [0xFFFFFFFF] * count, b''
for b in range(count):
    piece = disk[b * block:(b + 1) * block]
    if piece.strip(b'\0'):
        table[b] = len(data) // block
        data += piece
out = struct.pack('<IIII', 0x02468ACE, 1, block, count).ljust(256, b'\0') + struct.pack('<%dI' % count, *table)
open(work + '/disk.chain', 'wb').write(out.ljust(start, b'\0') + data)

ovl = bytearray(2048)
ovl[0:4] = b'NVT '
ovl[512:522] = b'parent.vhd'
struct.pack_into('<I', ovl, 1024, 2048 // 512)
ovl += bytearray(1024)
struct.pack_into('<I', ovl, 2048, 3072 // 512)
ovl += bytearray(1024)
struct.pack_into('<I', ovl, 3072, 4096 // 512)
ovl += bytes([0x5A]) * 65536
open(work + '/disk.ovl', 'wb').write(bytes(ovl))

cyl, entry, offsets = 18432, bytearray(117), []
entry[5:11] = b'FLOPPY'
struct.pack_into('<H', entry, 86, 512); struct.pack_into('<H', entry, 94, 2880)
struct.pack_into('<H', entry, 99, 18); struct.pack_into('<H', entry, 101, 2)
for c in range(80):
    data = floppy[c * cyl:(c + 1) * cyl]
    offsets.append(len(entry))
    if data == data[:1] * cyl:
        entry += bytes([0, cyl & 255, cyl >> 8, 0, 3]) + data[:1]
    elif c == 1:
        entry += bytes([0, cyl & 255, cyl >> 8, 0, 1]) + data[:300]
    else:
        entry += bytes([0, cyl & 255, cyl >> 8, 0, 0]) + data
entry += struct.pack('<80I', *offsets)
struct.pack_into('<I', entry, 0, len(entry))
open(work + '/floppy.arc', 'wb').write(b'FICT' + bytes(90) + bytes(entry))
PY
for name in disk.bochs disk.chain disk.ovl; do
  seed detect "${ext[none]}" "$work/$name" "sparse-$name"
  seed detect $((ext[none] | 0x40)) "$work/$name" "sparse-$name-rw"
  seed detect $((ext[none] | 0x80)) "$work/$name" "sparse-$name-front-end"
done
seed detect "${ext[none]}" "$work/floppy.arc" floppy-archive
seed detect $((ext[none] | 0x80)) "$work/floppy.arc" floppy-archive-front-end

# LZHUF payloads: a cylinder length (two bytes) and a payload.
printf '\x00\x48' > "$out/lzhuf/empty-18k"
{ printf '\x00\x40'; head -c 300 "$work/f12.img"; } > "$out/lzhuf/boot-sector-16k"
{ printf '\xff\xff'; head -c 2000 /dev/zero | tr '\0' '\377'; } > "$out/lzhuf/ones-64k"
{ printf '\x00\x02'; printf '\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99'; } > "$out/lzhuf/short-512"
# Parallels: a classic-header disk file of the PC/AT disk (4 KiB clusters,
# empty ones not stored; qemu-img reads the sector count at 36 in these
# too), and bundle descriptors. The detect harness's
# descriptor names its companion parent.vhd (129 sectors) as a raw storage.
parallels_descriptor() {  # parallels_descriptor DISK_SECTORS PADDING STORAGE... (START:END:TYPE:FILE)
  local guid='{5fbaabe3-6958-40ff-92a7-860e329aab41}' disk=$1 padding=$2 s
  shift 2
  printf "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\" >\n"
  printf '  <Disk_Parameters>\n    <Disk_size>%s</Disk_size>\n    <Cylinders>1</Cylinders>\n' "$disk"
  printf '    <Heads>16</Heads>\n    <Sectors>63</Sectors>\n    <Padding>%s</Padding>\n' "$padding"
  printf '    <Miscellaneous><CompatLevel>level2</CompatLevel></Miscellaneous>\n  </Disk_Parameters>\n'
  printf '  <StorageData>\n'
  for s in "$@"; do
    IFS=: read -r start end type file <<< "$s"
    printf '    <Storage>\n      <Start>%s</Start>\n      <End>%s</End>\n      <Blocksize>2048</Blocksize>\n' "$start" "$end"
    printf '      <Image>\n        <GUID>%s</GUID>\n        <Type>%s</Type>\n        <File>%s</File>\n' "$guid" "$type" "$file"
    printf '      </Image>\n    </Storage>\n'
  done
  printf '  </StorageData>\n  <Snapshots>\n    <Shot>\n      <GUID>%s</GUID>\n' "$guid"
  printf '      <ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID>\n    </Shot>\n' 
  printf '  </Snapshots>\n</Parallels_disk_image>\n'
}
if command -v python3 >/dev/null; then
  python3 - "$work/pcat.raw" "$work/classic.hdd" <<'PY'
import struct, sys
raw = open(sys.argv[1], 'rb').read()
cluster = 4096
count = len(raw) // cluster
start = ((count * 4 + 65) // 512 + 1) * 512
table, data = [0] * count, b''
for c in range(count):
    piece = raw[c * cluster:(c + 1) * cluster]
    if piece.strip(b'\0'):
        table[c] = (start + len(data)) // 512
        data += piece
head = b'WithoutFreeSpace' + struct.pack('<IIIIIQ', 2, 16, len(raw) // (16 * cluster), cluster // 512, count,
                                        len(raw) // 512)
head += bytes(64 - len(head))
out = head + b''.join(struct.pack('<I', e) for e in table)
open(sys.argv[2], 'wb').write(out + bytes(start - len(out)) + data)
PY
  seed detect "${ext[hdd]}" "$work/classic.hdd" parallels-classic.hdd
  seed detect $((ext[hdd] | 0x40)) "$work/classic.hdd" parallels-classic.hdd-rw
  seed detect $((ext[hdd] | 0x80)) "$work/classic.hdd" parallels-classic.hdd-front-end
fi
parallels_descriptor 129 0 0:129:Plain:parent.vhd > "$work/bundle.hdd"
seed detect "${ext[hdd]}" "$work/bundle.hdd" parallels-bundle
seed detect $((ext[hdd] | 0x40)) "$work/bundle.hdd" parallels-bundle-rw
parallels_descriptor 200 0 0:129:Plain:parent.vhd 129:200:Compressed:image.hdd > "$work/bundle2.hdd"
seed detect "${ext[hdd]}" "$work/bundle2.hdd" parallels-bundle-short
cp "$work/bundle.hdd" "$out/xml/bundle"
parallels_descriptor 3000 1 1000:2000:Compressed:b.hds 0:1000:Plain:a.raw 2000:3000:Plain:c.raw > "$out/xml/bundle-three"
printf '%s' "<?xml version=\"1.0\"?><!-- c - d --><a x = \"1\" y='&apos;&quot;'><b>t &amp; &lt;u&gt;</b><c/></a>" \
  > "$out/xml/markup"
printf '<a><b><c><d>open' > "$out/xml/open-elements"
