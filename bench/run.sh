#!/usr/bin/env bash
# Times rvx against its peers (mtools, dd, cat) workload by workload.
#
# For every workload: one untimed-for-the-result warm-up of each side (the
# rvx result is checked for correctness there), then PAIRS timed pairs in
# alternating order (rvx first in odd pairs, the peer first in even ones).
# Prints the median wall time, the peak resident memory and the ratio
# rvx/peer, and writes the same table to bench/work/results.md.
#
#   bench/run.sh [--pairs N] [--rvx PATH] [--peer-only] [--cap SECONDS] [--tmpfs] [WORKLOAD...]
#   bench/run.sh --list
#
# Without --rvx, rvx is built (Release, no tests) into bench/work/build.
# --tmpfs mounts a tmpfs for the run folder (the image copies, the folders
# and flat files written) and writes bench/work/results-tmpfs.md instead.
# Data comes from bench/make_data.sh, which is run first when needed.
set -uo pipefail
export LC_ALL=C
export MTOOLS_SKIP_CHECK=1
# FAT times are local times: both sides run in the same zone.
export TZ=UTC

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
work="$here/work"
hosts="$work/hosts"
images="$work/images"
run="$work/run"
tmp="$work/tmp"
off=1048576

pairs=3
rvx=""
peer_only=0
cap=60
tmpfs=0
selected=()

all_workloads=(get_tree list_wide list_floppy bg32 bg32_sparse bg32_cat bg32_progress bg16 bg16_sparse
               put_p put_p_fsync put_pl put_pl_fsync delete_wide delete_wide_fsync
               get_scale_1000 get_scale_4000 get_scale_16000
               put_scale_1000 put_scale_4000 put_scale_16000
               pl_lfn_1000 pl_lfn_5000
               list_huge get_huge put_huge
               get_fdi get_d88 get_nfd get_nfd1 get_dcp get_sector_index get_dim get_imz put_imz
               get_tree_dyn get_tree_dyn_qemu put_p_dyn get_tree_cowd
               get_tree_vmdk get_tree_vmdk_qemu get_tree_vmdk_stream get_tree_vmdk_stream_qemu
               get_bochs get_bochs_qemu
               get_tree_parallels get_tree_parallels_qemu
               get_tree_vdi get_tree_vdi_qemu get_tree_vhdx get_tree_vhdx_qemu
               get_tree_qcow2 get_tree_qcow2_qemu get_tree_qcow2_packed get_tree_qcow2_packed_qemu
               get_tree_qcow2_over get_tree_qcow2_over_qemu put_p_qcow2
               get_tree_qcow get_tree_qcow_qemu check
               mount_get_tree mount_put_tree mount_read_big)
all_workloads+=(json_tree convert_qcow2_raw convert_qcow2_raw_sync convert_vhd_qcow2 convert_vhd_qcow2_sync
               convert_vmdk_vdi convert_vmdk_vdi_sync convert_fdi_flat convert_d88_flat convert_dim_flat)

die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }
log() { printf '[bench] %s\n' "$*" >&2; }

parse_args() {
    while [ $# -gt 0 ]; do
        case $1 in
            --pairs) pairs=$2; shift 2 ;;
            --rvx) rvx=$(realpath "$2"); shift 2 ;;
            --peer-only) peer_only=1; shift ;;
            --cap) cap=$2; shift 2 ;;
            --tmpfs) tmpfs=1; shift ;;
            --list) printf '%s\n' "${all_workloads[@]}"; exit 0 ;;
            -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
            -*) die "unknown option $1" ;;
            *) selected+=("$1"); shift ;;
        esac
    done
    [ ${#selected[@]} -eq 0 ] && selected=("${all_workloads[@]}")
    [[ $pairs =~ ^[1-9][0-9]*$ ]] || die "--pairs needs a positive number"
}

need_tools() {
    local missing=()
    [ -x /usr/bin/time ] || missing+=(time)
    command -v mcopy >/dev/null || missing+=(mtools)
    command -v fsck.fat >/dev/null || missing+=(dosfstools)
    command -v zip >/dev/null || missing+=(zip)
    command -v unzip >/dev/null || missing+=(unzip)
    [ ${#missing[@]} -eq 0 ] && return 0
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}"
}

build_rvx() {
    [ $peer_only -eq 1 ] && return 0
    if [ -n "$rvx" ]; then
        [ -x "$rvx" ] || { log "no executable at $rvx: peer side only"; peer_only=1; }
        return 0
    fi
    log "building rvx into $work/build"
    if cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DRVX_TESTS=OFF \
            >"$tmp/build.log" 2>&1 &&
       cmake --build "$work/build" -j"$(nproc)" --target rvx >>"$tmp/build.log" 2>&1; then
        rvx="$work/build/cli/rvx"
    else
        log "rvx does not build (see $tmp/build.log): peer side only"
        peer_only=1
    fi
}

# ---------------------------------------------------------------- timing

# run_timed OUT CMD...: runs CMD once with its standard output into OUT,
# then AFTER (when set: the "+ fsync" peers' fsync of what CMD wrote) inside
# the same timing; sets T_NS (wall nanoseconds), MEM_KB (peak resident set
# of CMD) and RC. Everything the preparation wrote (the fresh image copy) is
# on disk before the clock starts, so that an fsync in the timed command
# waits only for what the command itself wrote.
run_timed() {
    local out=$1; shift
    local t0 t1
    [ "${SYNC_EACH:-1}" -eq 1 ] && sync
    # The clock is bash's own (microseconds), read without starting a
    # process, so that a command of a few milliseconds is not measured
    # together with the start of `date`.
    t0=${EPOCHREALTIME/./}
    if [ "${TIME_MEM:-1}" -eq 1 ]; then
        /usr/bin/time -f %M -o "$tmp/mem" "$@" >"$out" 2>"$tmp/err"
    else
        echo 0 >"$tmp/mem"
        "$@" >"$out" 2>"$tmp/err"
    fi
    RC=$?
    if [ "$RC" -eq 0 ] && [ ${#AFTER[@]} -gt 0 ]; then "${AFTER[@]}" || RC=$?; fi
    t1=${EPOCHREALTIME/./}
    T_NS=$(((10#$t1 - 10#$t0) * 1000))
    MEM_KB=$(tail -n 1 "$tmp/mem")
    [[ $MEM_KB =~ ^[0-9]+$ ]] || MEM_KB=0
}

# side SIDE: prepares and runs one side of the current workload INNER times;
# sets T_NS to the mean of one run and MEM_KB to the largest peak. The
# output of a timed run goes to /dev/null: a file on ext4 that is emptied
# and written again is flushed at its close, which would cost each command
# some 15 ms; only the warm-up's output, which check_rvx reads, is kept. With
# INNER > 1 (commands of a few milliseconds) the peak comes from one more
# run under /usr/bin/time, and the timed runs start the command directly,
# so that the start of `time` does not hide a difference in start-up.
side() {
    local which=$1 i total=0 peak=0 out TIME_MEM=1 SYNC_EACH=1
    local -n cmd="${which}_cmd"
    local -n AFTER="${which}_after"
    out=${OUT:-$tmp/out_$which}
    if [ "$INNER" -gt 1 ]; then
        "prep_$which"
        run_timed "$out" "${cmd[@]}"
        [ "$RC" -ne 0 ] && return 0
        peak=$MEM_KB
        out=/dev/null
        # A sync takes tens of milliseconds and leaves the disk busy: the
        # short runs have it once, and their preparations sync what they
        # copy (fresh_copy).
        TIME_MEM=0 SYNC_EACH=0
        sync
    fi
    for ((i = 0; i < INNER; i++)); do
        "prep_$which"
        run_timed "$out" "${cmd[@]}"
        [ "$RC" -ne 0 ] && return 0
        total=$((total + T_NS))
        [ "$MEM_KB" -gt "$peak" ] && peak=$MEM_KB
    done
    T_NS=$((total / INNER)); MEM_KB=$peak
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print ""; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A res_rvx_t res_rvx_m res_peer_t res_peer_m res_note res_peer_name res_target

# ------------------------------------------------------------- workloads
# Each wl_NAME sets: title, peer_name, target, rvx_cmd, peer_cmd, and defines
# prep_rvx, prep_peer and check_rvx (run once on the warm-up result; prints
# a problem and returns non-zero when rvx's result is wrong).  INNER repeats
# short commands inside one sample (each run prepared afresh, outside the
# timing); PEER_WARM=0 skips the peer's warm-up and PEER_RUNS=1 runs the
# peer in the first pair only (capped by `timeout`).

fresh_dir() { rm -rf "$1"; mkdir -p "$1"; }
fresh_copy() { rm -f "$2"; cp --sparse=always "$1" "$2" && sync "$2"; }
noop() { :; }

# fsck_ok DISK IMAGE: fsck.fat -n of the partition inside IMAGE, a run copy
# (raw or VHD) of images/DISK.raw; the partition runs from sector 2048 to the
# end of the raw disk.
fsck_ok() {
    local size=$(( $(stat -c %s "$images/$1.raw") - off ))
    dd if="$2" of="$tmp/part.img" bs=1M iflag=skip_bytes,count_bytes skip=$off \
       count=$size conv=sparse status=none
    if ! fsck.fat -n "$tmp/part.img" >"$tmp/fsck.log" 2>&1; then
        echo "fsck.fat -n reports errors after rvx:"; head -n 20 "$tmp/fsck.log"
        rm -f "$tmp/part.img"; return 1
    fi
    rm -f "$tmp/part.img"
}

# Content fingerprint of a tree: sorted checksums, names left out.
content_sums() { (cd "$1" && find . -type f -print0 | xargs -0 -r md5sum | cut -d' ' -f1 | sort); }

wl_get_tree() {
    title="G of the FAT32 tree (20,000 files, 500 folders, 1.2 GiB)"
    peer_name="mcopy -s -n -m"
    target="<=0.7; rvx peak <64 MiB"
    rvx_cmd=("$rvx" G "$images/fat32.vhd" 0 "$run/g_rvx")
    peer_cmd=(mcopy -s -n -m -i "$images/fat32.raw@@$off" ::/ "$run/g_peer")
    prep_rvx() { fresh_dir "$run/g_rvx"; rm -rf "$run/g_peer"; }
    prep_peer() { fresh_dir "$run/g_peer"; rm -rf "$run/g_rvx"; }
    check_rvx() {
        if ! diff -r "$hosts/big" "$run/g_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's tree differs from the source tree:"; head -n 20 "$tmp/diff.log"; return 1
        fi
        # Times: FAT keeps two-second steps, the source times are even.
        if ! diff <(cd "$hosts/big" && find . -type f -printf '%p %TY%Tm%Td%TH%TM%TS\n' | sort) \
                  <(cd "$run/g_rvx" && find . -type f -printf '%p %TY%Tm%Td%TH%TM%TS\n' | sort) \
                  >"$tmp/diff.log"; then
            echo "note: file times differ from the source, e.g.:"; head -n 4 "$tmp/diff.log"
        fi
        return 0
    }
}

wl_list_wide() {
    title="listing of a 2,000-entry folder (FAT16), mean of 20 calls"
    peer_name="mdir"
    target="<=0.7"
    INNER=20
    rvx_cmd=("$rvx" "$images/fat16.vhd" 0 '\Wide2000')
    peer_cmd=(mdir -i "$images/fat16.raw@@$off" ::/Wide2000)
    prep_rvx() { :; }
    prep_peer() { :; }
    check_rvx() {
        local want got
        want=$(printf '%04d entry.txt\n' $(seq 1 2000) | sort)
        got=$(awk -F'\t' 'NF >= 4 && $1 != "." && $1 != ".." { print $1 }' "$tmp/out_rvx" | sort)
        if [ "$want" != "$got" ]; then
            echo "rvx's listing does not hold the 2,000 names (got $(wc -l <<<"$got") lines):"
            head -n 5 "$tmp/out_rvx"; return 1
        fi
    }
}

# The whole FAT32 tree as one JSON document, against mdir's recursive
# listing of it.
wl_json_tree() {
    title="JSON of the FAT32 tree (20,000 files, 500 folders), --recursive"
    peer_name="mdir -/"
    target="<=1.0"
    rvx_cmd=("$rvx" --json "$images/fat32.vhd" 0 --recursive)
    peer_cmd=(mdir -/ -i "$images/fat32.raw@@$off" ::/)
    prep_rvx() { :; }
    prep_peer() { :; }
    check_rvx() {
        local want got
        want="$(cd "$hosts/big" && find . -mindepth 1 -type f | wc -l) $(cd "$hosts/big" && find . -mindepth 1 -type d | wc -l)"
        got=$(python3 -c '
import json, sys
counts = {"file": 0, "folder": 0}
def walk(entries):
    for e in entries:
        if e["short_name"] in (".", ".."): continue
        counts[e["kind"]] = counts.get(e["kind"], 0) + 1
        walk(e.get("entries", []))
walk(json.load(open(sys.argv[1]))["entries"])
print(counts["file"], counts["folder"])' "$tmp/out_rvx") || { echo "rvx's document does not parse"; return 1; }
        if [ "$want" != "$got" ]; then
            echo "rvx's document holds $got files and folders, the tree $want"; return 1
        fi
    }
}

# Start-up: the root folder of a small floppy, where the process start is
# most of the cost.
wl_list_floppy() {
    title="listing of a 1.44 MB floppy's root folder, mean of 50 calls"
    peer_name="mdir"
    target="<=0.7"
    INNER=50
    memory_floppies
    rvx_cmd=("$rvx" "$images/floppy144.ima" 0)
    peer_cmd=(mdir -i "$images/floppy144.ima" ::/)
    prep_rvx() { :; }
    prep_peer() { :; }
    check_rvx() {
        local want got
        want=$(mdir -b -i "$images/floppy144.ima" ::/ | sed 's|^::/||' | sort)
        got=$(awk -F'\t' 'NF >= 4 { print $1 }' "$tmp/out_rvx" | sort)
        if [ "$want" != "$got" ]; then
            echo "rvx's listing does not hold the floppy's names:"; head -n 5 "$tmp/out_rvx"; return 1
        fi
    }
}

bg_common() {
    local disk=$1
    local size=$(( $(stat -c %s "$images/$disk.raw") - off ))
    rvx_cmd=("$rvx" BG "$images/$disk.vhd" 0 "$run/bg_rvx.img")
    prep_rvx() { rm -f "$run/bg_rvx.img" "$run/bg_peer.img"; }
    prep_peer() { rm -f "$run/bg_rvx.img" "$run/bg_peer.img"; }
    bg_disk=$disk
    check_rvx() {
        if ! cmp "$run/bg_rvx.img" <(tail -c +$((off + 1)) "$images/$bg_disk.raw") >"$tmp/cmp.log" 2>&1; then
            echo "rvx's flat file differs from the partition's bytes:"; cat "$tmp/cmp.log"; return 1
        fi
    }
    dd_cmd=(dd if="$images/$disk.raw" of="$run/bg_peer.img" bs=1M
            iflag=skip_bytes,count_bytes skip=$off count=$size status=none)
}

# The peer of a sparse BG: cp --sparse=auto of a file holding exactly the
# partition's bytes (cut out of the raw disk once, sparse, before the runs).
bg_sparse_common() {
    bg_common "$1"
    peer_name="cp --sparse=auto"
    target="<=1.5"
    local part="$tmp/$1.part"
    [ -f "$part" ] || dd if="$images/$1.raw" of="$part" bs=1M iflag=skip_bytes skip=$off \
                         conv=sparse status=none
    peer_cmd=(cp --sparse=auto "$part" "$run/bg_peer.img")
}

# The read-only check of the FAT32 bench disk against fsck.fat -n of the
# same partition (cut out of the raw disk once, sparse, before the runs, as
# fsck.fat takes no offset).
wl_check() {
    title="--check of the 2 GiB FAT32 disk (20,000 files, 500 folders)"
    peer_name="fsck.fat -n"
    target="<=1.0"
    local part="$tmp/fat32.part"
    [ -f "$part" ] || dd if="$images/fat32.raw" of="$part" bs=1M iflag=skip_bytes skip=$off \
                         conv=sparse status=none
    rvx_cmd=("$rvx" --check "$images/fat32.raw" 0)
    peer_cmd=(fsck.fat -n "$part")
    prep_rvx() { :; }
    prep_peer() { :; }
    check_rvx() {
        if ! grep -q ': FAT32, 20000 files, 500 folders, .* clusters used: clean$' "$tmp/out_rvx"; then
            echo "rvx --check does not find the disk clean:"; head -n 5 "$tmp/out_rvx"; return 1
        fi
    }
}

wl_bg32() {
    title="BG of the 2 GiB FAT32 partition"
    peer_name="dd bs=1M"
    target="<=1.0"
    bg_common fat32
    peer_cmd=("${dd_cmd[@]}")
}

wl_bg32_sparse() {
    title="BG of the 2 GiB FAT32 partition vs a sparse copy of its bytes"
    bg_sparse_common fat32
}

wl_bg32_cat() {
    title="BG of the 2 GiB FAT32 partition vs page-cache limit"
    peer_name="cat >/dev/null"
    target="(reference)"
    bg_common fat32
    peer_cmd=(cat "$images/fat32.raw")
    OUT_PEER=/dev/null
}

# BG with standard error on a terminal (the progress display drawn, at most
# ten times a second) against the same BG with standard error elsewhere;
# both run inside script(1), which gives the command a terminal.
wl_bg32_progress() {
    title="BG of the 2 GiB FAT32 partition, progress display on a terminal"
    peer_name="the same BG, no display"
    target="<=1.02"
    bg_common fat32
    local line
    printf -v line '%q ' "$rvx" BG "$images/fat32.vhd" 0 "$run/bg_rvx.img"
    rvx_cmd=(script -q -e -c "$line >/dev/null" /dev/null)
    peer_cmd=(script -q -e -c "$line >/dev/null 2>/dev/null" /dev/null)
    prep_peer() { rm -f "$run/bg_rvx.img" "$run/bg_peer.img"; }
}

wl_bg16() {
    title="BG of the 256 MiB FAT16 partition (peak memory vs size)"
    peer_name="dd bs=1M"
    target="<=1.0; peak as for 2 GiB"
    bg_common fat16
    peer_cmd=("${dd_cmd[@]}")
}

wl_bg16_sparse() {
    title="BG of the 256 MiB FAT16 partition vs a sparse copy of its bytes"
    bg_sparse_common fat16
}

put_common() {
    local word=$1
    rvx_cmd=("$rvx" "$word" "$run/p_rvx.vhd" 0 "$hosts/PutTree")
    peer_cmd=(mcopy -s -m -i "$run/p_peer.raw@@$off" "$hosts/PutTree" ::/)
    prep_rvx() { fresh_copy "$images/fat16.vhd" "$run/p_rvx.vhd"; rm -f "$run/p_peer.raw"; }
    prep_peer() { fresh_copy "$images/fat16.raw" "$run/p_peer.raw"; rm -f "$run/p_rvx.vhd"; }
}

# extract_tree IMAGE FOLDER DEST: mcopy of one image folder out of a VHD (the
# raw bytes up to the footer are the disk).
extract_tree() {
    fresh_dir "$3"
    mcopy -s -n -i "$1@@$off" "::/$2" "$3/" >"$tmp/extract.log" 2>&1
}

check_put_p() {
    fsck_ok fat16 "$run/p_rvx.vhd" || return 1
    extract_tree "$run/p_rvx.vhd" PUTTREE "$tmp/x"
    if [ "$(content_sums "$tmp/x")" != "$(content_sums "$hosts/PutTree")" ]; then
        echo "the files P stored differ from the host files"; return 1
    fi
    rm -rf "$tmp/x"
}

check_put_pl() {
    fsck_ok fat16 "$run/p_rvx.vhd" || return 1
    extract_tree "$run/p_rvx.vhd" PutTree "$tmp/x"
    if ! diff -r "$hosts/PutTree" "$tmp/x/PutTree" >"$tmp/diff.log" 2>&1; then
        echo "the tree PL stored differs from the host tree:"; head -n 20 "$tmp/diff.log"; return 1
    fi
    rm -rf "$tmp/x"
}

# put_workload WORD [fsync]: P or PL of the put tree; with "fsync" the peer
# ends with an fsync of the image it wrote (rvx syncs the image before it
# reports success; mtools does not).
put_workload() {
    title="$1 of a 5,000-file host tree (100 folders) into FAT16"
    peer_name="mcopy -s -m"
    target="<=1.0"
    put_common "$1"
    if [ "$1" = P ]; then check_rvx() { check_put_p; }; else check_rvx() { check_put_pl; }; fi
    if [ "${2:-}" = fsync ]; then
        peer_name="$peer_name + fsync"
        target="<=0.7"
        peer_after=(sync "$run/p_peer.raw")
    fi
}
wl_put_p() { put_workload P; }
wl_put_p_fsync() { put_workload P fsync; }
wl_put_pl() { put_workload PL; }
wl_put_pl_fsync() { put_workload PL fsync; }

wl_delete_wide() {
    title="D of a 2,000-entry folder (FAT16), mean of 5 calls"
    peer_name="mdeltree"
    target="<=0.8"
    INNER=5
    rvx_cmd=("$rvx" D "$run/d_rvx.vhd" 0 '\Wide2000')
    peer_cmd=(mdeltree -i "$run/d_peer.raw@@$off" ::/Wide2000)
    prep_rvx() { fresh_copy "$images/fat16.vhd" "$run/d_rvx.vhd"; rm -f "$run/d_peer.raw"; }
    prep_peer() { fresh_copy "$images/fat16.raw" "$run/d_peer.raw"; rm -f "$run/d_rvx.vhd"; }
    check_rvx() {
        fsck_ok fat16 "$run/d_rvx.vhd" || return 1
        if mdir -i "$run/d_rvx.vhd@@$off" ::/Wide2000 >/dev/null 2>&1; then
            echo "Wide2000 is still there after D"; return 1
        fi
        local free_rvx free_blank
        free_rvx=$(mdir -i "$run/d_rvx.vhd@@$off" ::/ | awk '/bytes free/ { gsub(/ /, ""); print }')
        fresh_copy "$images/fat16.raw" "$tmp/blank.raw"
        mdeltree -i "$tmp/blank.raw@@$off" ::/Wide2000
        free_blank=$(mdir -i "$tmp/blank.raw@@$off" ::/ | awk '/bytes free/ { gsub(/ /, ""); print }')
        rm -f "$tmp/blank.raw"
        if [ "$free_rvx" != "$free_blank" ]; then
            echo "free space after D ($free_rvx) differs from mdeltree's ($free_blank)"; return 1
        fi
    }
}

wl_delete_wide_fsync() {
    wl_delete_wide
    peer_name="mdeltree + fsync"
    target="<=0.5"
    peer_after=(sync "$run/d_peer.raw")
}

get_scale() {
    local n=$1
    title="G of one folder of $n files (FAT32)"
    [ "$n" -lt 16000 ] && title="$title, mean of $((16000 / n / 4 + 1)) calls"
    peer_name="mcopy -s -n -m"
    target="16,000 <= 20x 1,000"
    [ "$n" -lt 16000 ] && INNER=$((16000 / n / 4 + 1))
    rvx_cmd=("$rvx" G "$images/scale.vhd" 0 "\\N$n" "$run/gs_rvx")
    peer_cmd=(mcopy -s -n -m -i "$images/scale.raw@@$off" "::/N$n" "$run/gs_peer")
    prep_rvx() { fresh_dir "$run/gs_rvx"; rm -rf "$run/gs_peer"; }
    prep_peer() { fresh_dir "$run/gs_peer"; rm -rf "$run/gs_rvx"; }
    scale_n=$n
    check_rvx() {
        if ! diff -r "$hosts/scale/N$scale_n" "$run/gs_rvx/N$scale_n" >"$tmp/diff.log" 2>&1; then
            echo "rvx's copy differs from the source folder:"; head -n 10 "$tmp/diff.log"; return 1
        fi
    }
}
wl_get_scale_1000() { get_scale 1000; }
wl_get_scale_4000() { get_scale 4000; }
wl_get_scale_16000() { get_scale 16000; }

# Puts into the empty FAT32 disk; WORD is P or PL, SRC the host folder.
put_blank() {
    local word=$1 src=$2
    rvx_cmd=("$rvx" "$word" "$run/pb_rvx.vhd" 0 "$src")
    peer_cmd=(mcopy -s -m -i "$run/pb_peer.raw@@$off" "$src" ::/)
    prep_rvx() { fresh_copy "$images/blank32.vhd" "$run/pb_rvx.vhd"; rm -f "$run/pb_peer.raw"; }
    prep_peer() { fresh_copy "$images/blank32.raw" "$run/pb_peer.raw"; rm -f "$run/pb_rvx.vhd"; }
    put_src=$src
    put_word=$word
    check_rvx() {
        fsck_ok blank32 "$run/pb_rvx.vhd" || return 1
        local folder=${put_src##*/}
        [ "$put_word" = P ] && folder=${folder^^}
        extract_tree "$run/pb_rvx.vhd" "$folder" "$tmp/x"
        if [ "$put_word" = PL ]; then
            if ! diff -r "$put_src" "$tmp/x/$folder" >"$tmp/diff.log" 2>&1; then
                echo "the folder PL stored differs from the host folder:"; head -n 10 "$tmp/diff.log"; return 1
            fi
        elif [ "$(content_sums "$tmp/x")" != "$(content_sums "$put_src")" ]; then
            echo "the files P stored differ from the host files"; return 1
        fi
        rm -rf "$tmp/x"
    }
}

# G of the FAT32 tree out of IMAGE (in images/), against G out of the flat
# image ("flat") or against converting IMAGE with qemu-img (FORMAT its name
# there) and copying the tree out with mcopy ("qemu"); checked with diff -r
# against the source tree. The images are made by make_data.sh: qemu-img's
# conversions of fat32.raw (dynamic VHD, VMDK with 64 KiB grains, Parallels
# with 1 MiB clusters, VDI with 1 MiB blocks, VHDX, qcow2 with 64 KiB clusters
# plain, compressed and as an overlay on fat32.raw, qcow with 4 KiB
# clusters) and make_cowd.py's COWD disk in two files.
tree_get_workload() {  # tree_get_workload IMAGE WHAT PEER(flat|qemu) [FORMAT] [TARGET]
    local image=$images/$1
    rvx_cmd=("$rvx" G "$image" 0 "$run/g_rvx")
    if [ "$3" = flat ]; then
        title="G of the FAT32 tree out of $2, against G out of the flat image"
        peer_name="rvx G (fixed VHD)"
        target=${5:-<=1.3}
        peer_cmd=("$rvx" G "$images/fat32.vhd" 0 "$run/g_peer")
    else
        title="G of the FAT32 tree out of $2, against qemu-img convert + mcopy"
        peer_name="qemu-img convert -O raw + mcopy"
        target="(reference)"
        peer_cmd=(sh -c 'qemu-img convert -f "$5" -O raw "$1" "$2" && mcopy -s -n -m -i "$2@@$3" ::/ "$4"' sh
                  "$image" "$run/flat.raw" "$off" "$run/g_peer" "$4")
    fi
    prep_rvx() { fresh_dir "$run/g_rvx"; rm -rf "$run/g_peer" "$run/flat.raw"; }
    prep_peer() { fresh_dir "$run/g_peer"; rm -rf "$run/g_rvx" "$run/flat.raw"; }
    check_rvx() {
        if ! diff -r "$hosts/big" "$run/g_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's tree differs from the source tree:"; head -n 20 "$tmp/diff.log"; return 1
        fi
    }
}
wl_get_tree_dyn() { tree_get_workload fat32-dyn.vhd "a dynamic VHD" flat; }
wl_get_tree_dyn_qemu() { tree_get_workload fat32-dyn.vhd "a dynamic VHD" qemu vpc; }
wl_get_tree_cowd() { tree_get_workload fat32.vmdk "a COWD sparse disk" flat; }
wl_get_tree_vmdk() { tree_get_workload fat32-monolithicSparse.vmdk "a monolithicSparse VMDK" flat; }
wl_get_tree_vmdk_qemu() { tree_get_workload fat32-monolithicSparse.vmdk "a monolithicSparse VMDK" qemu vmdk; }
wl_get_tree_vmdk_stream() { tree_get_workload fat32-streamOptimized.vmdk "a streamOptimized VMDK" flat; }
wl_get_tree_vmdk_stream_qemu() { tree_get_workload fat32-streamOptimized.vmdk "a streamOptimized VMDK" qemu vmdk; }
wl_get_tree_parallels() { tree_get_workload fat32.hdd "a Parallels disk file" flat; }
wl_get_tree_parallels_qemu() { tree_get_workload fat32.hdd "a Parallels disk file" qemu parallels; }
wl_get_tree_vdi() { tree_get_workload fat32-dyn.vdi "a dynamic VDI" flat; }
wl_get_tree_vdi_qemu() { tree_get_workload fat32-dyn.vdi "a dynamic VDI" qemu vdi; }
wl_get_tree_vhdx() { tree_get_workload fat32.vhdx "a dynamic VHDX" flat; }
wl_get_tree_vhdx_qemu() { tree_get_workload fat32.vhdx "a dynamic VHDX" qemu vhdx; }
wl_get_tree_qcow2() { tree_get_workload fat32.qcow2 "a qcow2 image" flat; }
wl_get_tree_qcow2_qemu() { tree_get_workload fat32.qcow2 "a qcow2 image" qemu qcow2; }
wl_get_tree_qcow2_packed() { tree_get_workload fat32-packed.qcow2 "a compressed qcow2 image" flat "" "(reference)"; }
wl_get_tree_qcow2_packed_qemu() { tree_get_workload fat32-packed.qcow2 "a compressed qcow2 image" qemu qcow2; }
wl_get_tree_qcow2_over() { tree_get_workload fat32-over.qcow2 "a qcow2 overlay on a raw backing file" flat; }
wl_get_tree_qcow2_over_qemu() { tree_get_workload fat32-over.qcow2 "a qcow2 overlay on a raw backing file" qemu qcow2; }
wl_get_tree_qcow() { tree_get_workload fat32.qcow "a qcow image" flat; }
wl_get_tree_qcow_qemu() { tree_get_workload fat32.qcow "a qcow image" qemu qcow; }

# P of the 5,000-file tree into the empty FAT32 disk as a dynamic VHD
# (qemu-img, 2 MiB blocks): blocks allocated as written, against the flat image.
wl_put_p_dyn() {
    title="P of a 5,000-file host tree into an empty dynamic VHD (FAT32), against P into the flat image"
    peer_name="rvx P (fixed VHD)"
    target="<=1.3"
    rvx_cmd=("$rvx" P "$run/pd_rvx.vhd" 0 "$hosts/PutTree")
    peer_cmd=("$rvx" P "$run/pd_peer.vhd" 0 "$hosts/PutTree")
    prep_rvx() { fresh_copy "$images/blank32-dyn.vhd" "$run/pd_rvx.vhd"; rm -f "$run/pd_peer.vhd"; }
    prep_peer() { fresh_copy "$images/blank32.vhd" "$run/pd_peer.vhd"; rm -f "$run/pd_rvx.vhd"; }
    check_rvx() {
        qemu-img check -q -f vpc "$run/pd_rvx.vhd" >/dev/null 2>&1 || true
        qemu-img convert -f vpc -O raw "$run/pd_rvx.vhd" "$run/pd_flat.raw" || { echo "qemu-img cannot read it"; return 1; }
        fsck_ok blank32 "$run/pd_flat.raw" || return 1
        extract_tree "$run/pd_flat.raw" PUTTREE "$tmp/x"
        if [ "$(content_sums "$tmp/x")" != "$(content_sums "$hosts/PutTree")" ]; then
            echo "the files P stored differ from the host files"; return 1
        fi
        rm -rf "$tmp/x" "$run/pd_flat.raw"
    }
}

put_scale() {
    local n=$1
    title="P of one host folder of $n files (FAT32)"
    [ "$n" -lt 16000 ] && title="$title, mean of $((16000 / n / 4 + 1)) calls"
    peer_name="mcopy -s -m"
    target="16,000 <= 20x 1,000"
    [ "$n" -lt 16000 ] && INNER=$((16000 / n / 4 + 1))
    put_blank P "$hosts/scale/N$n"
}
wl_put_scale_1000() { put_scale 1000; }
wl_put_scale_4000() { put_scale 4000; }
wl_put_scale_16000() { put_scale 16000; }

wl_pl_lfn_1000() {
    title="PL of 1,000 names on one 8.3 basis (Long File Name 00001.txt ...)"
    peer_name="mcopy -s -m"
    target="<=0.8"
    put_blank PL "$hosts/lfn/L1000"
    PEER_WARM=0
}

wl_pl_lfn_5000() {
    title="PL of 5,000 names on one 8.3 basis"
    peer_name="mcopy -s -m (once, cap ${cap} s)"
    target="rvx < 2 s"
    put_blank PL "$hosts/lfn/L5000"
    PEER_RUNS=1
    PEER_WARM=0
    peer_cmd=(timeout "$cap" "${peer_cmd[@]}")
}

# The 2 TiB FAT32 volume (512 MiB per table copy, four files): what a command
# costs must follow its work, not the size of the volume. The peers get the
# same file (its bytes up to the footer are the raw disk).
wl_list_huge() {
    title="listing of the root of a 2 TiB FAT32 volume (four files), mean of 10 calls"
    peer_name="mdir"
    target="<=2; rvx peak <64 MiB"
    INNER=10
    rvx_cmd=("$rvx" "$images/huge32.vhd" 0)
    peer_cmd=(mdir -i "$images/huge32.vhd@@$off" ::/)
    prep_rvx() { :; }
    prep_peer() { :; }
    check_rvx() {
        local want got
        want=$(ls "$hosts/huge/root" | sort)
        got=$(awk -F'\t' 'NF >= 4 { print $1 }' "$tmp/out_rvx" | sort)
        if [ "$want" != "$got" ]; then
            echo "rvx's listing does not hold the four names:"; head -n 6 "$tmp/out_rvx"; return 1
        fi
    }
}

wl_get_huge() {
    title="G of the four files (3.9 MiB) of the 2 TiB FAT32 volume, mean of 5 calls"
    peer_name="mcopy -s -n -m"
    target="<=2; rvx peak <64 MiB"
    INNER=5
    rvx_cmd=("$rvx" G "$images/huge32.vhd" 0 "$run/gh_rvx")
    peer_cmd=(mcopy -s -n -m -i "$images/huge32.vhd@@$off" ::/ "$run/gh_peer")
    prep_rvx() { fresh_dir "$run/gh_rvx"; rm -rf "$run/gh_peer"; }
    prep_peer() { fresh_dir "$run/gh_peer"; rm -rf "$run/gh_rvx"; }
    check_rvx() {
        if ! diff -r "$hosts/huge/root" "$run/gh_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's files differ from the source files:"; head -n 10 "$tmp/diff.log"; return 1
        fi
    }
}

# fsck.fat would need the whole partition as a file (and over 1 GiB of
# memory for its tables): the put is checked by mtools reading it back.
wl_put_huge() {
    title="P of one 2 MiB file into the 2 TiB FAT32 volume"
    peer_name="mcopy -m"
    target="rvx peak <64 MiB"
    rvx_cmd=("$rvx" P "$run/ph_rvx.vhd" 0 "$hosts/huge/put/Fresh upload.bin")
    peer_cmd=(mcopy -m -i "$run/ph_peer.vhd@@$off" "$hosts/huge/put/Fresh upload.bin" ::/)
    prep_rvx() { fresh_copy "$images/huge32.vhd" "$run/ph_rvx.vhd"; rm -f "$run/ph_peer.vhd"; }
    prep_peer() { fresh_copy "$images/huge32.vhd" "$run/ph_peer.vhd"; rm -f "$run/ph_rvx.vhd"; }
    check_rvx() {
        rm -f "$tmp/fresh.bin"
        if ! mcopy -n -i "$run/ph_rvx.vhd@@$off" "::/FRESHU~1.BIN" "$tmp/fresh.bin" >"$tmp/extract.log" 2>&1 ||
           ! cmp -s "$tmp/fresh.bin" "$hosts/huge/put/Fresh upload.bin"; then
            echo "mcopy does not read the put file back:"; head -n 5 "$tmp/extract.log"; return 1
        fi
        rm -f "$tmp/fresh.bin"
    }
}

# Floppy containers: G out of the container against G out of the same floppy
# as a flat file; the peer is rvx itself.

# -------------------------------------------------------------- driver

ms() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }

# G of a whole floppy out of IMAGE against G of the same floppy as the flat
# file FLAT (both in images/), 20 calls a sample, checked with diff -r
# against the host folder SOURCE (in hosts/). The floppies beside the FDI's
# come from small generators, run the first time one of their workloads
# runs: make_d88.py (a 1.2 MB floppy and its D88 file),
# make_retro_floppies.py (the FDI's 2HD floppy as NFD, DCP and sector-index
# files), make_memory_floppies.py (a 1.44 MB floppy as DIM and IMZ).
floppy_get_workload() {  # floppy_get_workload IMAGE FLAT SOURCE WHAT
    title="G of a full floppy out of $4, against the same floppy as a flat file, mean of 20 calls"
    peer_name="rvx G of the flat floppy"
    target="<=1.3"
    INNER=20
    floppy_source=$hosts/$3
    rvx_cmd=("$rvx" G "$images/$1" 0 "$run/gf_rvx")
    peer_cmd=("$rvx" G "$images/$2" 0 "$run/gf_peer")
    prep_rvx() { fresh_dir "$run/gf_rvx"; rm -rf "$run/gf_peer"; }
    prep_peer() { fresh_dir "$run/gf_peer"; rm -rf "$run/gf_rvx"; }
    check_rvx() {
        if ! diff -r "$floppy_source" "$run/gf_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's files differ from the floppy's source files:"; head -n 10 "$tmp/diff.log"; return 1
        fi
    }
}
made_by() {  # made_by FILE SCRIPT: runs SCRIPT once when images/FILE is missing
    [ -f "$images/$1" ] || python3 "$here/$2" "$work" >&2 || die "$2 failed"
}
wl_get_fdi() { floppy_get_workload floppy2hd.fdi floppy2hd.hdm floppy "an FDI"; }
wl_get_d88() {
    made_by floppy12.d88 make_d88.py
    floppy_get_workload floppy12.d88 floppy12.ima floppy12 "a D88 file"
}
retro_floppy_get() {
    made_by floppy2hd.2hd make_retro_floppies.py
    floppy_get_workload "$1" floppy2hd.hdm floppy "$2"
}
wl_get_nfd() { retro_floppy_get floppy2hd.nfd "an NFD revision 0 file"; }
wl_get_nfd1() { retro_floppy_get floppy2hd-r1.nfd "an NFD revision 1 file"; }
wl_get_dcp() { retro_floppy_get floppy2hd.dcp "a packed DCP file"; }
wl_get_sector_index() { retro_floppy_get floppy2hd.2hd "a sector-index pair"; }
memory_floppies() { made_by floppy144.imz make_memory_floppies.py; }
wl_get_dim() {
    memory_floppies
    floppy_get_workload floppy144.dim floppy144.ima floppy144 "a DIM file"
}
wl_get_imz() {
    memory_floppies
    floppy_get_workload floppy144.imz floppy144.ima floppy144 "an IMZ archive"
}

# The archive is written anew after the put: deflating the whole floppy is
# part of the time.
wl_put_imz() {
    title="P of one 64 KiB file into an IMZ archive (the archive made anew), against P into the flat floppy, mean of 10 calls"
    peer_name="rvx P into the flat floppy"
    target="-"
    INNER=10
    memory_floppies
    rvx_cmd=("$rvx" P "$run/pz.imz" 0 "$hosts/floppy144_put/P144.BIN")
    peer_cmd=("$rvx" P "$run/pz.ima" 0 "$hosts/floppy144_put/P144.BIN")
    prep_rvx() { fresh_copy "$images/floppy144.imz" "$run/pz.imz"; }
    prep_peer() { fresh_copy "$images/floppy144.ima" "$run/pz.ima"; }
    check_rvx() {
        if ! unzip -tq "$run/pz.imz" >"$tmp/unzip.log" 2>&1; then
            echo "unzip -t fails after rvx:"; head -n 5 "$tmp/unzip.log"; return 1
        fi
        unzip -p "$run/pz.imz" floppy144.ima >"$tmp/pz.img"
        if ! mcopy -n -i "$tmp/pz.img" ::P144.BIN "$tmp/pz.bin" || ! cmp -s "$tmp/pz.bin" "$hosts/floppy144_put/P144.BIN"; then
            echo "the put file is not in the archive's floppy"; return 1
        fi
    }
}

# A Bochs growing image of a FAT16 disk and the same disk as a fixed VHD,
# built with their files by make_bochs.py the first time the workload runs:
# the extent and bitmap walk against the flat image.
wl_get_bochs() {
    title="G of 768 files (100 MB) out of a Bochs growing image, against G out of the flat image"
    peer_name="rvx G (fixed VHD)"
    target="<=1.3"
    [ -f "$images/bochs.bxhd" ] || python3 "$here/make_bochs.py" "$work" >&2 || die "make_bochs.py failed"
    rvx_cmd=("$rvx" G "$images/bochs.bxhd" 0 "$run/gb_rvx")
    peer_cmd=("$rvx" G "$images/bochs.vhd" 0 "$run/gb_peer")
    prep_rvx() { fresh_dir "$run/gb_rvx"; rm -rf "$run/gb_peer"; }
    prep_peer() { fresh_dir "$run/gb_peer"; rm -rf "$run/gb_rvx"; }
    check_rvx() {
        if ! diff -r "$hosts/bochs" "$run/gb_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's files differ from the source files:"; head -n 10 "$tmp/diff.log"; return 1
        fi
    }
}

wl_get_bochs_qemu() {
    title="G of 768 files (100 MB) out of a Bochs growing image, against qemu-img convert + mcopy"
    peer_name="qemu-img convert -O raw + mcopy"
    target="(reference)"
    [ -f "$images/bochs.bxhd" ] || python3 "$here/make_bochs.py" "$work" >&2 || die "make_bochs.py failed"
    rvx_cmd=("$rvx" G "$images/bochs.bxhd" 0 "$run/gb_rvx")
    peer_cmd=(sh -c 'qemu-img convert -f bochs -O raw "$1" "$2" && mcopy -s -n -m -i "$2@@$3" ::/ "$4"' sh
              "$images/bochs.bxhd" "$run/flat.raw" "$off" "$run/gb_peer")
    prep_rvx() { fresh_dir "$run/gb_rvx"; rm -rf "$run/gb_peer" "$run/flat.raw"; }
    prep_peer() { fresh_dir "$run/gb_peer"; rm -rf "$run/gb_rvx" "$run/flat.raw"; }
    check_rvx() {
        if ! diff -r "$hosts/bochs" "$run/gb_rvx" >"$tmp/diff.log" 2>&1; then
            echo "rvx's files differ from the source files:"; head -n 10 "$tmp/diff.log"; return 1
        fi
    }
}

wl_put_p_qcow2() {
    title="P of a 5,000-file host tree into an empty qcow2 image (FAT32), against P into the flat image"
    peer_name="rvx P (fixed VHD)"
    target="<=1.3"
    rvx_cmd=("$rvx" P "$run/pq_rvx.qcow2" 0 "$hosts/PutTree")
    peer_cmd=("$rvx" P "$run/pq_peer.vhd" 0 "$hosts/PutTree")
    prep_rvx() { fresh_copy "$images/blank32.qcow2" "$run/pq_rvx.qcow2"; rm -f "$run/pq_peer.vhd"; }
    prep_peer() { fresh_copy "$images/blank32.vhd" "$run/pq_peer.vhd"; rm -f "$run/pq_rvx.qcow2"; }
    check_rvx() {
        qemu-img check -q -f qcow2 "$run/pq_rvx.qcow2" || { echo "qemu-img check finds faults"; return 1; }
        qemu-img convert -f qcow2 -O raw "$run/pq_rvx.qcow2" "$run/pq_flat.raw" || { echo "qemu-img cannot read it"; return 1; }
        fsck_ok blank32 "$run/pq_flat.raw" || return 1
        extract_tree "$run/pq_flat.raw" PUTTREE "$tmp/x"
        if [ "$(content_sums "$tmp/x")" != "$(content_sums "$hosts/PutTree")" ]; then
            echo "the files P stored differ from the host files"; return 1
        fi
        rm -rf "$tmp/x" "$run/pq_flat.raw"
    }
}

# ---- rvx --mount (FUSE): programs copying through the mounted folder.
# Each rvx run is mount_run.sh: mount, the copy, fusermount3 -u, and rvx's
# own exit after the image is written and flushed, all inside the timing.
mount_workload() {  # mount_workload IMAGE [MOUNT OPTION...]: rvx_cmd runs "cp ARGS" in the mount
    local image=$1; shift
    rvx_mount=("$here/mount_run.sh" "$rvx" "$image" "$run/mnt" "$@" --)
}

wl_mount_get_tree() {
    title="cp -r of the FAT32 tree out of rvx --mount (20,000 files, 1.2 GiB)"
    peer_name="mcopy -s -n"
    target="<=1.5"
    mount_workload "$images/fat32.vhd" --read-only
    rvx_cmd=("${rvx_mount[@]}" bash -c 'cp -r "$MNT/." "$0"' "$run/mg_rvx")
    peer_cmd=(mcopy -s -n -i "$images/fat32.raw@@$off" ::/ "$run/mg_peer")
    prep_rvx() { fresh_dir "$run/mg_rvx"; rm -rf "$run/mg_peer"; }
    prep_peer() { fresh_dir "$run/mg_peer"; rm -rf "$run/mg_rvx"; }
    check_rvx() {
        if ! diff -r "$hosts/big" "$run/mg_rvx" >"$tmp/diff.log" 2>&1; then
            echo "the tree copied out of the mount differs from the source tree:"; head -n 20 "$tmp/diff.log"; return 1
        fi
    }
}

wl_mount_put_tree() {
    title="cp -r of the 5,000-file host tree into rvx --mount (FAT16)"
    peer_name="mcopy -s"
    target="<=1.5"
    mount_workload "$run/mp_rvx.vhd"
    rvx_cmd=("${rvx_mount[@]}" cp -r "$hosts/PutTree" "$run/mnt/")
    peer_cmd=(mcopy -s -i "$run/mp_peer.raw@@$off" "$hosts/PutTree" ::/)
    prep_rvx() { fresh_copy "$images/fat16.vhd" "$run/mp_rvx.vhd"; rm -f "$run/mp_peer.raw"; }
    prep_peer() { fresh_copy "$images/fat16.raw" "$run/mp_peer.raw"; rm -f "$run/mp_rvx.vhd"; }
    check_rvx() {
        fsck_ok fat16 "$run/mp_rvx.vhd" || return 1
        extract_tree "$run/mp_rvx.vhd" PutTree "$tmp/x"
        if ! diff -r "$hosts/PutTree" "$tmp/x/PutTree" >"$tmp/diff.log" 2>&1; then
            echo "the tree copied into the mount differs from the host tree:"; head -n 20 "$tmp/diff.log"; return 1
        fi
        rm -rf "$tmp/x"
    }
}

# A 1 GiB file on a FAT32 disk of its own (made in the run's scratch folder
# the first time, by mkfs.fat and mcopy; the shared data is left alone).
big_file_disk() {
    local disk=$tmp/big1g.raw
    [ -f "$disk.done" ] && return 0
    rm -f "$disk"
    truncate -s 1100M "$disk"
    echo 'start=2048, type=c' | sfdisk -q "$disk" >/dev/null
    mkfs.fat -F 32 --offset 2048 -s 8 "$disk" >/dev/null
    head -c 1G /dev/urandom >"$tmp/big1g.bin"
    mcopy -i "$disk@@$off" "$tmp/big1g.bin" ::/BIG1G.BIN
    rm -f "$tmp/big1g.bin"
    qemu-img convert -f raw -O vpc -o subformat=fixed,force_size "$disk" "$tmp/big1g.vhd"
    touch "$disk.done"
}

wl_mount_read_big() {
    title="reading a 1 GiB file through rvx --mount vs cat of the raw image"
    peer_name="cat RAW >/dev/null"
    target="<=2.0"
    big_file_disk
    mount_workload "$tmp/big1g.vhd" --read-only
    rvx_cmd=("${rvx_mount[@]}" bash -c 'cat "$MNT/BIG1G.BIN" >/dev/null')
    peer_cmd=(bash -c 'cat "$0" >/dev/null' "$tmp/big1g.raw")
    prep_rvx() { cat "$tmp/big1g.vhd" >/dev/null; }
    prep_peer() { cat "$tmp/big1g.raw" >/dev/null; }
    check_rvx() { :; }
}

# The whole 2 GiB disk of the qcow2 image (1.24 GiB stored) into a flat
# file. rvx brings the file to stable storage before it renames it into
# place; qemu-img leaves its writes in the page cache.
wl_convert_qcow2_raw() {
    title="--convert of the 2 GiB qcow2 image into a flat file, against qemu-img convert -O raw"
    peer_name="qemu-img convert -O raw"
    target="<=1.0"
    rvx_cmd=("$rvx" --convert "$images/fat32.qcow2" "$run/cv_rvx.img")
    peer_cmd=(qemu-img convert -f qcow2 -O raw "$images/fat32.qcow2" "$run/cv_peer.img")
    prep_rvx() { rm -f "$run/cv_rvx.img" "$run/cv_peer.img"; }
    prep_peer() { rm -f "$run/cv_rvx.img" "$run/cv_peer.img"; }
    check_rvx() {
        cmp -s "$run/cv_rvx.img" "$images/fat32.raw" || { echo "the flat file differs from fat32.raw"; return 1; }
    }
}

# The same against qemu-img convert followed by a sync of its file: both
# sides then end with the flat file on stable storage.
wl_convert_qcow2_raw_sync() {
    wl_convert_qcow2_raw
    title="--convert of the 2 GiB qcow2 image into a flat file, against qemu-img convert -O raw + sync"
    peer_name="qemu-img convert -O raw + sync"
    target="(reference)"
    peer_cmd=(sh -c 'qemu-img convert -f qcow2 -O raw "$1" "$2" && sync "$2"' sh "$images/fat32.qcow2" "$run/cv_peer.img")
}

# convert_into SOURCE QEMU_FORMAT EXT OUT_FORMAT: the 2 GiB disk converted
# from one container into another by both sides; the check compares the
# result with the raw disk.
convert_into() {
    cv_source=$1 cv_in=$2 cv_ext=$3 cv_out=$4
    target="<=1.0"
    peer_name="qemu-img convert -O $cv_out"
    rvx_cmd=("$rvx" --convert "$cv_source" "$run/cv_rvx.$cv_ext")
    peer_cmd=(qemu-img convert -f "$cv_in" -O "$cv_out" "$cv_source" "$run/cv_peer.$cv_ext")
    prep_rvx() { rm -f "$run/cv_rvx.$cv_ext" "$run/cv_peer.$cv_ext"; }
    prep_peer() { rm -f "$run/cv_rvx.$cv_ext" "$run/cv_peer.$cv_ext"; }
    check_rvx() {
        qemu-img compare -q -f raw -F "$cv_out" "$images/fat32.raw" "$run/cv_rvx.$cv_ext" ||
            { echo "the converted image differs from fat32.raw"; return 1; }
    }
}
# The peer then syncs its file: both sides end with the image on storage.
convert_into_sync() {
    convert_into "$@"
    cv_source=$1 cv_in=$2 cv_ext=$3 cv_out=$4
    target="(reference)"
    peer_name="qemu-img convert -O $cv_out + sync"
    peer_cmd=(sh -c 'qemu-img convert -f "$1" -O "$2" "$3" "$4" && sync "$4"' sh "$cv_in" "$cv_out" "$cv_source" "$run/cv_peer.$cv_ext")
}
wl_convert_vhd_qcow2() {
    title="--convert of the 2 GiB fixed VHD into qcow2, against qemu-img convert"
    convert_into "$images/fat32.vhd" vpc qcow2 qcow2
}
wl_convert_vhd_qcow2_sync() {
    convert_into_sync "$images/fat32.vhd" vpc qcow2 qcow2
    title="--convert of the 2 GiB fixed VHD into qcow2, against qemu-img convert + sync"
}
wl_convert_vmdk_vdi() {
    title="--convert of the 2 GiB sparse VMDK into VDI, against qemu-img convert"
    convert_into "$images/fat32-monolithicSparse.vmdk" vmdk vdi vdi
}
wl_convert_vmdk_vdi_sync() {
    convert_into_sync "$images/fat32-monolithicSparse.vmdk" vmdk vdi vdi
    title="--convert of the 2 GiB sparse VMDK into VDI, against qemu-img convert + sync"
}

# A retro floppy into a flat PC-98 floppy file, against floptool flopconvert,
# which reads these containers and writes the flat file. The D88 and DIM
# sources are the 2HD floppy put into them once by rvx, in the scratch
# folder (floptool reads them as the same floppy: see the check).
floppy_convert_workload() {  # floppy_convert_workload SOURCE FLOPTOOL_FORMAT WHAT
    title="--convert of $3 (the PC-98 2HD floppy) into a flat floppy file, against floptool flopconvert, mean of 5 calls"
    peer_name="floptool flopconvert $2 pc98"
    target="<=1.0"
    INNER=5
    rvx_cmd=("$rvx" --convert "$1" "$run/fc_rvx.hdm")
    peer_cmd=(floptool flopconvert "$2" pc98 "$1" "$run/fc_peer.hdm")
    prep_rvx() { rm -f "$run/fc_rvx.hdm" "$run/fc_peer.hdm"; }
    prep_peer() { rm -f "$run/fc_rvx.hdm" "$run/fc_peer.hdm"; }
    check_rvx() {
        cmp -s "$run/fc_rvx.hdm" "$images/floppy2hd.hdm" || { echo "the flat floppy differs from floppy2hd.hdm"; return 1; }
    }
}
floppy_2hd_in() {  # floppy_2hd_in EXT: the scratch copy of the 2HD floppy in that container
    local file=$tmp/floppy2hd.$1
    if [ ! -f "$file" ]; then
        "$rvx" --convert "$images/floppy2hd.hdm" "$file" >/dev/null || die "cannot make $file"
        floptool flopconvert "$1" pc98 "$file" "$tmp/floppy2hd.check" >/dev/null 2>&1 &&
            cmp -s "$tmp/floppy2hd.check" "$images/floppy2hd.hdm" || die "floptool does not read $file as the floppy"
        rm -f "$tmp/floppy2hd.check"
    fi
    printf '%s\n' "$file"
}
wl_convert_fdi_flat() { floppy_convert_workload "$images/floppy2hd.fdi" pc98_fdi "an FDI"; }
wl_convert_d88_flat() { floppy_convert_workload "$(floppy_2hd_in d88)" d88 "a D88 file"; }
wl_convert_dim_flat() { floppy_convert_workload "$(floppy_2hd_in dim)" dim "a DIM file"; }

run_workload() {
    local name=$1 i first second shown_r shown_p t_r=() m_r=() t_p=() m_p=() rvx_ok=1 peer_ok=1 note=""
    INNER=1; PEER_RUNS=$pairs; PEER_WARM=1; OUT_PEER=""; rvx_after=(); peer_after=()
    "wl_$name"
    res_peer_name[$name]=$peer_name
    res_target[$name]=$target
    log "$name: $title"

    if [ $peer_only -eq 0 ]; then
        OUT="" side rvx
        if [ "$RC" -ne 0 ]; then
            rvx_ok=0; note="rvx exit $RC: $(cat "$tmp/err" "$tmp/out_rvx" 2>/dev/null | iconv -f CP932 -t UTF-8 -c | head -n 1 | cut -c 1-160)"
        elif ! problem=$(check_rvx 2>&1); then
            rvx_ok=0
            note="WRONG RESULT: $(head -n 3 <<<"$problem" | tr '\n' ' ')"
            note="$note (rvx said: $(iconv -f CP932 -t UTF-8 -c "$tmp/out_rvx" | head -n 2 | tr '\n' ' ' | cut -c 1-120))"
        fi
        [ $rvx_ok -eq 0 ] && log "$name: $note"
    else
        rvx_ok=0; note="rvx not run"
    fi
    if [ "$PEER_WARM" -eq 1 ]; then
        OUT=$OUT_PEER side peer
        [ "$RC" -ne 0 ] && { peer_ok=0; note="$note peer exit $RC"; }
    fi

    for ((i = 1; i <= pairs; i++)); do
        if ((i % 2)); then first=rvx; second=peer; else first=peer; second=rvx; fi
        shown_r=-; shown_p=-
        for s in $first $second; do
            if [ $s = rvx ]; then
                [ $rvx_ok -eq 1 ] || continue
                OUT=/dev/null side rvx
                if [ "$RC" -ne 0 ]; then rvx_ok=0; note="rvx exit $RC in pair $i"; continue; fi
                t_r+=("$T_NS"); m_r+=("$MEM_KB"); shown_r=$(fmt_t "$T_NS")
            else
                [ $peer_ok -eq 1 ] || continue
                [ "$PEER_RUNS" -lt "$i" ] && continue
                OUT=/dev/null side peer
                if [ "$RC" -eq 124 ]; then
                    t_p+=("cap"); m_p+=("$MEM_KB"); shown_p=$(fmt_t cap); continue
                fi
                if [ "$RC" -ne 0 ]; then peer_ok=0; note="$note peer exit $RC"; continue; fi
                t_p+=("$T_NS"); m_p+=("$MEM_KB"); shown_p=$(fmt_t "$T_NS")
            fi
        done
        log "$name: pair $i: rvx $shown_r s, peer $shown_p s"
    done
    res_rvx_t[$name]=$( [ ${#t_r[@]} -gt 0 ] && printf '%s\n' "${t_r[@]}" | median)
    res_rvx_m[$name]=$( [ ${#m_r[@]} -gt 0 ] && printf '%s\n' "${m_r[@]}" | sort -n | tail -n 1)
    if [ "${t_p[0]:-}" = cap ]; then
        res_peer_t[$name]=cap
    else
        res_peer_t[$name]=$( [ ${#t_p[@]} -gt 0 ] && printf '%s\n' "${t_p[@]}" | median)
    fi
    res_peer_m[$name]=$( [ ${#m_p[@]} -gt 0 ] && printf '%s\n' "${m_p[@]}" | sort -n | tail -n 1)
    res_note[$name]=$note
    rm -rf "$run"/*
}

fmt_t() {
    case $1 in
        "") echo "n/a" ;;
        cap) echo "> $cap" ;;
        *) ms "$1" ;;
    esac
}
fmt_m() { [ -n "$1" ] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || echo "n/a"; }

ratio() {
    local r=$1 p=$2
    [ -z "$r" ] || [ -z "$p" ] && { echo "n/a"; return; }
    if [ "$p" = cap ]; then awk -v r="$r" -v c="$cap" 'BEGIN { printf "< %.3f", r / 1e9 / c }'; return; fi
    awk -v r="$r" -v p="$p" 'BEGIN { x = r / p; printf (x < 0.1 ? "%.3f" : "%.2f"), x }'
}

# verdict TARGET RATIO: "ok" or "MISS" for targets of the form "<=X" on the
# ratio; nothing for the others (see the summary).
verdict() {
    local limit
    [[ $1 =~ ^\<=([0-9.]+) ]] || return 0
    limit=${BASH_REMATCH[1]}
    case $2 in
        n/a) ;;
        "< "*) echo ok ;;
        *) awk -v r="$2" -v l="$limit" 'BEGIN { print (r <= l) ? "ok" : "MISS" }' ;;
    esac
}

print_table() {
    local name r
    echo "| workload | rvx s | peer | peer s | rvx/peer | rvx MiB | peer MiB | target | verdict | note |"
    echo "|---|---:|---|---:|---:|---:|---:|---|---|---|"
    for name in "${selected[@]}"; do
        r=$(ratio "${res_rvx_t[$name]}" "${res_peer_t[$name]}")
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" \
            "$(fmt_t "${res_rvx_t[$name]}")" "${res_peer_name[$name]}" \
            "$(fmt_t "${res_peer_t[$name]}")" "$r" \
            "$(fmt_m "${res_rvx_m[$name]}")" "$(fmt_m "${res_peer_m[$name]}")" \
            "${res_target[$name]}" "$(verdict "${res_target[$name]}" "$r")" "${res_note[$name]}"
    done
}

# tval SIDE WORKLOAD: the median time of one side, or nothing.
tval() { local -n arr="res_$1_t"; printf '%s' "${arr[$2]:-}"; }

# growth BASE: rvx and peer time of the 16,000 case over the 1,000 case.
growth() {
    local base=$1 who a b c
    for who in rvx peer; do
        a=$(tval "$who" "${base}_1000"); b=$(tval "$who" "${base}_4000")
        c=$(tval "$who" "${base}_16000")
        [ -n "$a" ] && [ -n "$b" ] && [ -n "$c" ] || continue
        printf -- '- %s, %s: 4,000 files cost %s x and 16,000 files %s x what 1,000 cost%s\n' \
            "$base" "$who" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", b / a }')" \
            "$(awk -v a="$a" -v b="$c" 'BEGIN { printf "%.1f", b / a }')" \
            "$( [ "$who" = rvx ] && awk -v a="$a" -v b="$c" \
                'BEGIN { print (b <= 20 * a) ? " (target <= 20: ok)" : " (target <= 20: MISS)" }')"
    done
}

summary() {
    local name
    echo
    echo "Targets:"
    growth get_scale
    growth put_scale
    local a=${res_rvx_m[bg32]:-} b=${res_rvx_m[bg16]:-}
    [ -n "$a" ] && [ -n "$b" ] &&
        echo "- BG peak memory: $(fmt_m "$b") MiB for 256 MiB, $(fmt_m "$a") MiB for 2 GiB" \
             "($(awk -v a="$a" -v b="$b" 'BEGIN { print (a <= b + 1024) ? "independent of size: ok" : "grows with size: MISS" }'))"
    [ -n "${res_rvx_m[get_tree]:-}" ] &&
        echo "- G of the FAT32 tree: rvx peak $(fmt_m "${res_rvx_m[get_tree]}") MiB" \
             "($(awk -v k="${res_rvx_m[get_tree]}" 'BEGIN { print (k < 64 * 1024) ? "target < 64: ok" : "target < 64: MISS" }'))"
    for name in list_huge get_huge put_huge; do
        [ -n "${res_rvx_m[$name]:-}" ] &&
            echo "- $name: rvx peak $(fmt_m "${res_rvx_m[$name]}") MiB" \
                 "($(awk -v k="${res_rvx_m[$name]}" 'BEGIN { print (k < 64 * 1024) ? "target < 64: ok" : "target < 64: MISS" }'))"
    done
    [ -n "${res_rvx_t[pl_lfn_5000]:-}" ] &&
        echo "- PL of 5,000 names on one basis: rvx $(fmt_t "${res_rvx_t[pl_lfn_5000]}") s" \
             "($(awk -v t="${res_rvx_t[pl_lfn_5000]}" 'BEGIN { print (t < 2e9) ? "target < 2: ok" : "target < 2: MISS" }'))"
    return 0
}

# The run folder on a tmpfs of its own, unmounted again at the end: what the
# commands write then costs no block device.
mount_tmpfs_run() {
    local mnt="$work/tmpfs"
    mkdir -p "$mnt"
    mountpoint -q "$mnt" || mount -t tmpfs -o size=6g,mode=0755 rvx-bench "$mnt" || return 1
    trap 'rm -rf "$run"; umount "$work/tmpfs" 2>/dev/null' EXIT
    run="$mnt/run"
}

main() {
    parse_args "$@"
    local name
    for name in "${selected[@]}"; do
        declare -F "wl_$name" >/dev/null || die "no workload $name (see --list)"
    done
    need_tools
    local results="$work/results.md"
    if [ $tmpfs -eq 1 ]; then
        mount_tmpfs_run || die "cannot mount a tmpfs on $work/tmpfs"
        results="$work/results-tmpfs.md"
    fi
    mkdir -p "$tmp" "$run"
    # Workloads that build their own data need none of the shared data.
    for name in "${selected[@]}"; do
        case $name in
            get_d88|get_bochs|get_bochs_qemu) ;;
            *) bash "$here/make_data.sh" >&2 || die "make_data.sh failed"; break ;;
        esac
    done
    build_rvx
    log "rvx: ${rvx:-none}; pairs: $pairs; cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
    for name in "${selected[@]}"; do run_workload "$name"; done
    {
        echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'), $pairs pairs, median wall seconds, peak RSS MiB;"
        echo "rvx $(git -C "$repo" rev-parse --short HEAD 2>/dev/null), load before: $(cut -d' ' -f1-3 /proc/loadavg);"
        echo "written to $(df --output=fstype "$run" | tail -n 1) ($run)."
        echo
        print_table
        summary
    } | tee "$results"
}

main "$@"
