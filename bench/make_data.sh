#!/usr/bin/env bash
# Builds the benchmark data under bench/work/ (git-ignored):
#
#   hosts/big/              20,000 files in 500 folders, about 1.2 GiB
#   hosts/PutTree/          5,000 files in 100 folders, the source of the puts
#   hosts/scale/N1000 ...   1,000 / 4,000 / 16,000 files in one folder
#   hosts/lfn/L1000, L5000  files "Long File Name 00001.txt" ... in one folder
#   images/fat32.raw        2 GiB sparse MBR disk, one FAT32 partition: the big tree
#   images/fat16.raw        256 MiB MBR disk, one FAT16 partition with the
#                           folder Wide2000 of 2,000 entries
#   images/scale.raw        1 GiB MBR disk, FAT32, folders N1000, N4000, N16000
#   images/blank32.raw      1 GiB MBR disk, empty FAT32 (target of the scaling puts)
#   images/*.vhd            fixed VHD copies of the raw disks (same data offsets)
#   images/huge32.vhd       sparse fixed VHD of 2^32 - 1 sectors, one FAT32
#                           partition (16 KiB clusters, 512 MiB per table copy)
#                           holding the four files of hosts/huge/root; a few
#                           MiB on disk.  Its bytes up to the footer are the
#                           raw disk, which the peers are given.
#   hosts/huge/             those four files, and put/ with the file to store
#   hosts/floppy/           files of 4-60 KiB, 1.2 MB in all, the content of:
#   images/floppy2hd.hdm    a full PC-98 2HD floppy (77 x 2 x 8 x 1024 bytes), flat
#   images/floppy2hd.fdi    the same floppy as an FDI (4096-byte header)
#
# Everything is drawn from fixed seeds; file times are fixed too.  Directory
# entries are written in sorted name order, one folder at a time, so the
# images do not depend on the host's directory order.
#
#   bench/make_data.sh [--force]
set -euo pipefail
export LC_ALL=C
export MTOOLS_SKIP_CHECK=1
export TZ=UTC

here="$(cd "$(dirname "$0")" && pwd)"
work="$here/work"
hosts="$work/hosts"
images="$work/images"
# Every partition starts at sector 2048.
part_offset=1048576

force=0
[ "${1:-}" = "--force" ] && force=1

need_tools() {
    local missing=()
    command -v python3 >/dev/null || missing+=(python3)
    command -v mcopy >/dev/null || missing+=(mtools)
    command -v mkfs.fat >/dev/null || missing+=(dosfstools)
    command -v sfdisk >/dev/null || missing+=(fdisk)
    command -v qemu-img >/dev/null || missing+=(qemu-utils)
    [ ${#missing[@]} -eq 0 ] && return 0
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}"
}

log() { printf '[make_data] %s\n' "$*"; }

# A fixed VHD's footer describes the disk by cylinders x heads x sectors per
# track; only that many sectors are addressed.  Disk sizes are therefore whole
# cylinders of 16 heads x 63 sectors, which is the geometry the VHD writer
# picks for disks of 248 MiB and more.
cylinder_bytes=$((16 * 63 * 512))

# make_disk FILE MIB TYPE FATBITS LABEL VOLID: sparse disk of about MIB MiB
# (whole cylinders) with one partition from sector 2048 to the end,
# formatted in place.
make_disk() {
    local file=$1 mib=$2 type=$3 bits=$4 label=$5 volid=$6
    rm -f "$file"
    truncate -s $(( (mib << 20) / cylinder_bytes * cylinder_bytes )) "$file"
    printf 'label: dos\nlabel-id: 0x52565842\nstart=2048, type=%s\n' "$type" \
        | sfdisk -q "$file"
    mkfs.fat -F "$bits" -i "$volid" -n "$label" --offset 2048 "$file" >/dev/null
}

# fill_image IMAGE SRCDIR [IMAGEDIR]: copies the tree under SRCDIR into the
# image folder IMAGEDIR (root when absent): all folders first, then the files
# of every folder in sorted order.
fill_image() {
    local image="$1@@$part_offset" src=$2 base=${3:-}
    local dir rel files f
    while IFS= read -r dir; do
        rel=${dir#.}
        mmd -i "$image" "::$base$rel"
    done < <(cd "$src" && find . -mindepth 1 -type d | sort)
    while IFS= read -r dir; do
        rel=${dir#.}
        files=()
        for f in "$src/$dir"/*; do
            [ -f "$f" ] && files+=("${f##*/}")
        done
        [ ${#files[@]} -eq 0 ] && continue
        (cd "$src/$dir" && mcopy -m -i "$image" "${files[@]}" "::$base$rel/")
    done < <(cd "$src" && find . -type d | sort)
}

# to_vhd RAW: RAW.vhd, the same bytes followed by a fixed VHD footer whose
# geometry covers the whole disk.
to_vhd() {
    local raw=$1 vhd=${1%.raw}.vhd size chs
    size=$(stat -c %s "$raw")
    rm -f "$vhd"
    qemu-img convert -f raw -O vpc -o subformat=fixed "$raw" "$vhd"
    cmp -n "$size" "$raw" "$vhd"
    [ "$(stat -c %s "$vhd")" -eq $((size + 512)) ] || { log "$vhd: unexpected size"; exit 1; }
    # cylinders (2 bytes, big-endian), heads, sectors per track at offset 56
    chs=$(tail -c 512 "$vhd" | od -An -tu1 -j56 -N4 | awk '{ print ($1 * 256 + $2) * $3 * $4 * 512 }')
    [ "$chs" -eq "$size" ] || { log "$vhd: footer geometry covers $chs of $size bytes"; exit 1; }
}

# Dynamic VHD conversions (qemu-img's default 2 MiB blocks) of the disks the
# dynamic workloads read and fill; made also for data built before them.
dynamic_copies() {
    local name
    for name in fat32 blank32; do
        [ -f "$images/$name-dyn.vhd" ] && continue
        log "$name-dyn.vhd: dynamic VHD of $name.raw"
        qemu-img convert -f raw -O vpc -o subformat=dynamic "$images/$name.raw" "$images/$name-dyn.vhd"
    done
    # VMDK conversions of the FAT32 disk: 64 KiB grains, plain and deflated.
    local layout
    for layout in monolithicSparse streamOptimized; do
        [ -f "$images/fat32-$layout.vmdk" ] && continue
        log "fat32-$layout.vmdk: VMDK ($layout) of fat32.raw"
        qemu-img convert -f raw -O vmdk -o subformat=$layout "$images/fat32.raw" "$images/fat32-$layout.vmdk"
    done
}

# VDI (dynamic, 1 MiB blocks) and VHDX (dynamic, qemu-img's default
# blocks) conversions of the FAT32 disk; made also for data built before
# them.
vdi_vhdx_copies() {
    [ -f "$images/fat32-dyn.vdi" ] ||
        { log "fat32-dyn.vdi: dynamic VDI of fat32.raw"
          qemu-img convert -f raw -O vdi "$images/fat32.raw" "$images/fat32-dyn.vdi"; }
    [ -f "$images/fat32.vhdx" ] ||
        { log "fat32.vhdx: dynamic VHDX of fat32.raw"
          qemu-img convert -f raw -O vhdx "$images/fat32.raw" "$images/fat32.vhdx"; }
}

# The FAT32 disk as a Parallels disk file (qemu-img, 1 MiB clusters), made
# also for data built before it.
parallels_copies() {
    [ -f "$images/fat32.hdd" ] && return 0
    log "fat32.hdd: Parallels disk file of fat32.raw"
    qemu-img convert -f raw -O parallels "$images/fat32.raw" "$images/fat32.hdd"
}

# qcow2 images (qemu-img, 64 KiB clusters) for the qcow2 workloads: the
# FAT32 disk converted plainly and with compressed clusters, an overlay
# with the FAT32 disk as its raw backing file, and the empty FAT32 disk;
# made also for data built before them.
qcow2_copies() {
    [ -f "$images/fat32.qcow2" ] || qemu-img convert -f raw -O qcow2 "$images/fat32.raw" "$images/fat32.qcow2"
    [ -f "$images/fat32-packed.qcow2" ] ||
        qemu-img convert -c -f raw -O qcow2 "$images/fat32.raw" "$images/fat32-packed.qcow2"
    [ -f "$images/fat32-over.qcow2" ] ||
        (cd "$images" && qemu-img create -q -f qcow2 -b fat32.raw -F raw fat32-over.qcow2)
    [ -f "$images/blank32.qcow2" ] || qemu-img convert -f raw -O qcow2 "$images/blank32.raw" "$images/blank32.qcow2"
}

# The FAT32 disk as a qcow version 1 image (qemu-img, 4 KiB clusters):
# the qcow workloads' data, made also for data built before it.
qcow_copies() {
    [ -f "$images/fat32.qcow" ] && return 0
    log "fat32.qcow: qcow version 1 image of fat32.raw"
    qemu-img convert -f raw -O qcow "$images/fat32.raw" "$images/fat32.qcow"
}

# The FAT32 disk as a COWD sparse disk in two files (fat32.vmdk and
# fat32-02.vmdk): the COWD workload's data, made also for data built
# before it.
cowd_copies() {
    [ -f "$images/fat32.vmdk" ] && [ -f "$images/fat32-02.vmdk" ] && return 0
    log "fat32.vmdk: COWD sparse disk of fat32.raw"
    python3 "$here/make_cowd.py" "$images/fat32.raw" "$images/fat32.vmdk"
}

# The FAT32 disk as a qcow version 1 image (qemu-img, 4 KiB clusters):
# the qcow workloads' data, made also for data built before it.
qcow_copies() {
    [ -f "$images/fat32.qcow" ] && return 0
    log "fat32.qcow: qcow version 1 image of fat32.raw"
    qemu-img convert -f raw -O qcow "$images/fat32.raw" "$images/fat32.qcow"
}

gen() { python3 "$here/gen_tree.py" "$@" | sed 's/^/[make_data] /'; }

# The floppy workloads' data, also made on its own when the rest is there
# and it is missing. The files come from a fixed seed and carry one fixed
# time.
make_floppies() {
    [ -f "$images/floppy2hd.fdi" ] && [ -f "$images/floppy2hd.hdm" ] && [ $force -eq 0 ] && return 0
    mkdir -p "$images" "$hosts"
    log "floppy2hd.hdm / .fdi: a full 2HD floppy"
    rm -rf "$hosts/floppy"
    mkdir -p "$hosts/floppy"
    python3 - "$hosts/floppy" <<'PY'
import os, random, sys
rng = random.Random(1232)
total = 0
for i in range(100):
    size = rng.randrange(4096, 61440)
    if total + size > 1200000:
        break
    total += size
    path = os.path.join(sys.argv[1], "FILE%02d.BIN" % i)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    os.utime(path, (946684800, 946684800))
PY
    local img="$images/floppy2hd.hdm" fdi="$images/floppy2hd.fdi"
    rm -f "$img" "$fdi"
    mkfs.fat -C -S 1024 -s 1 -f 2 -r 192 -g 2/8 -M 0xFE -F 12 -i 52564644 "$img" 1232 >/dev/null
    (cd "$hosts/floppy" && mcopy -m -i "$img" FILE*.BIN ::/)
    # FDI header: header size, data size, bytes per sector, sectors per
    # track, heads, cylinders (32-bit little-endian from offset 8).
    python3 - "$img" "$fdi" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
header = struct.pack("<8I", 0, 0x90, 4096, len(data), 1024, 8, 2, 77).ljust(4096, b"\0")
open(sys.argv[2], "wb").write(header + data)
PY
}

main() {
    need_tools
    if [ -f "$work/.complete" ] && [ $force -eq 0 ]; then
        make_floppies
        dynamic_copies
        cowd_copies
        parallels_copies
        vdi_vhdx_copies
        qcow2_copies
        qcow_copies
        log "data already present in $work (use --force to rebuild)"
        exit 0
    fi
    rm -rf "$hosts" "$images" "$work/.complete"
    mkdir -p "$hosts/scale" "$hosts/lfn" "$images"

    log "host trees"
    gen big "$hosts/big"
    gen put "$hosts/PutTree"
    gen wide2000 "$hosts/Wide2000"
    for n in 1000 4000 16000; do gen scale$n "$hosts/scale/N$n"; done
    for n in 1000 5000; do gen lfn$n "$hosts/lfn/L$n"; done

    log "fat32.raw: 2 GiB, FAT32, the big tree"
    make_disk "$images/fat32.raw" 2048 c 32 BENCH32 52564232
    fill_image "$images/fat32.raw" "$hosts/big"

    log "fat16.raw: 256 MiB, FAT16, Wide2000"
    make_disk "$images/fat16.raw" 256 6 16 BENCH16 52564216
    mmd -i "$images/fat16.raw@@$part_offset" ::/Wide2000
    fill_image "$images/fat16.raw" "$hosts/Wide2000" /Wide2000
    rm -rf "$hosts/Wide2000"

    log "scale.raw: 1 GiB, FAT32, N1000 / N4000 / N16000"
    make_disk "$images/scale.raw" 1024 c 32 SCALE 52564253
    for n in 1000 4000 16000; do
        mmd -i "$images/scale.raw@@$part_offset" "::/N$n"
        fill_image "$images/scale.raw" "$hosts/scale/N$n" "/N$n"
    done

    log "blank32.raw: 1 GiB, empty FAT32"
    make_disk "$images/blank32.raw" 1024 c 32 BLANK 52564230

    log "fixed VHD copies"
    for raw in "$images"/*.raw; do to_vhd "$raw"; done
    dynamic_copies
    cowd_copies
    parallels_copies
    vdi_vhdx_copies
    qcow2_copies
    qcow_copies

    log "huge32.vhd: 2 TiB sparse, FAT32, four files"
    gen huge "$hosts/huge"
    python3 "$here/make_huge.py" "$images/huge32.vhd" | sed 's/^/[make_data] /'
    (cd "$hosts/huge/root" && mcopy -m -i "$images/huge32.vhd@@$part_offset" \
        README.TXT "Volume notes.txt" "Data set one.bin" "Data set two.bin" ::/)

    make_floppies
    touch "$work/.complete"
    du -sh --apparent-size "$images"/*.raw "$images/huge32.vhd" | sed 's/^/[make_data] apparent /'
    du -sh "$work" | sed 's/^/[make_data] on disk /'
    log "done"
}

main
