#!/usr/bin/env bash
# mount_run.sh RVX IMAGE MOUNTPOINT [MOUNT OPTION...] -- COMMAND...
# Mounts partition 0 of IMAGE at MOUNTPOINT with `rvx --mount --foreground`,
# runs COMMAND (with MNT set to the mount point), unmounts, and waits until
# rvx has written and flushed the image and exited. Exit code: COMMAND's, or
# rvx's when COMMAND succeeded.
set -u
rvx=$1 image=$2 mnt=$3; shift 3
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
shift
mkdir -p "$mnt"
"$rvx" --mount "$image" 0 "$mnt" --foreground "${options[@]}" &
pid=$!
for _ in $(seq 1 400); do
    mountpoint -q "$mnt" && break
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; exit 1; }
    sleep 0.02
done
MNT=$mnt "$@"
rc=$?
fusermount3 -u "$mnt" || { kill "$pid"; wait "$pid"; exit 1; }
wait "$pid"
mounted_rc=$?
[ "$rc" -ne 0 ] && exit "$rc"
exit "$mounted_rc"
