#!/usr/bin/env bash
# Writes a small PC-98 hard-disk image (HDI) with two named FAT16 partitions
# to OUT/sample.hdi, with the host files it holds in OUT/files.
#
# The image: a 4096-byte HDI header, then a disk of 64 cylinders x 8 heads x
# 17 sectors x 512 bytes. Sector 0 carries the boot mark at 254-255, sector
# 1 the PC-98 partition table: "MS-DOS 6.20" on cylinders 1-31 and "DATA"
# on cylinders 32-63, each a FAT16 volume made by mkfs.fat and filled with
# mtools. Only shell tools are used.
#
#   scripts/make_sample.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
out=$1
rm -rf "$out"
mkdir -p "$out/files"
hdi="$out/sample.hdi"

heads=8
sectors=17
cylinders=64
cylinder_bytes=$((heads * sectors * 512))
data_bytes=$((cylinders * cylinder_bytes))

# A 32-bit little-endian number as printf escapes.
le32() {
  local v=$1
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $(((v >> 8) & 255)) $(((v >> 16) & 255)) $(((v >> 24) & 255))
}
le16() {
  local v=$1
  printf '\\x%02x\\x%02x' $((v & 255)) $(((v >> 8) & 255))
}
# Writes printf-escaped bytes at a byte offset of the image.
poke() {
  printf "$2" | dd of="$hdi" bs=1 seek="$1" conv=notrunc status=none
}

# Header and an all-zero disk.
dd if=/dev/zero of="$hdi" bs=4096 count=$((1 + data_bytes / 4096)) status=none
poke 8 "$(le32 4096)$(le32 "$data_bytes")$(le32 512)$(le32 "$sectors")$(le32 "$heads")$(le32 "$cylinders")"

disk=4096  # file offset of the disk's byte 0
poke $((disk + 254)) '\x55\xaa'

# One 32-byte table entry: bootable DOS partition, start and end cylinder,
# a 16-byte name padded with spaces.
entry() {
  local slot=$1 start=$2 end=$3 name=$4
  local at=$((disk + 512 + slot * 32))
  poke "$at" '\xa0\xa1'
  poke $((at + 10)) "$(le16 "$start")"
  poke $((at + 14)) "$(le16 "$end")"
  poke $((at + 16)) "$(printf '%-16.16s' "$name")"
}

# Copies a volume file onto the disk from cylinder `start`.
place() {
  local file=$1 start=$2
  dd if="$file" of="$hdi" bs=512 seek=$(((disk + start * cylinder_bytes) / 512)) conv=notrunc status=none
}

printf 'Hello from a PC-98 disk.\r\n' >"$out/files/HELLO.TXT"
printf 'CONFIG.SYS of the sample\r\nFILES=30\r\nBUFFERS=20\r\n' >"$out/files/CONFIG.SYS"
printf 'Notes kept on the data partition.\r\n' >"$out/files/NOTES.TXT"
export MTOOLS_SKIP_CHECK=1

entry 0 1 31 "MS-DOS 6.20"
entry 1 32 63 "DATA"
mkfs_dir="$out/volumes"
mkdir -p "$mkfs_dir"
mkfs.fat -F 16 -s 1 -n SYSTEM -C "$mkfs_dir/p0.img" $((31 * cylinder_bytes / 1024)) >/dev/null
mcopy -i "$mkfs_dir/p0.img" "$out/files/HELLO.TXT" "$out/files/CONFIG.SYS" ::
mmd -i "$mkfs_dir/p0.img" ::DOS
mcopy -i "$mkfs_dir/p0.img" "$out/files/HELLO.TXT" ::DOS/README.TXT
place "$mkfs_dir/p0.img" 1
mkfs.fat -F 16 -s 1 -n DATA -C "$mkfs_dir/p1.img" $((32 * cylinder_bytes / 1024)) >/dev/null
mcopy -i "$mkfs_dir/p1.img" "$out/files/NOTES.TXT" ::
place "$mkfs_dir/p1.img" 32
rm -rf "$mkfs_dir"

