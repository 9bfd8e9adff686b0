#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev zlib1g-dev libminizip-dev libssl-dev
          dosfstools mtools fdisk gdisk lvm2 qemu-utils strace mame-tools zip unzip time)
# --mount: libfuse3 to build against; fusermount3 and rsync for the mounted tests.
packages+=(libfuse3-dev fuse3 rsync)
# Packaging and its check: dpkg-shlibdeps, and the manual-page tools.
packages+=(dpkg-dev man-db groff-base)
# The tests add clang (the fuzz targets) and lintian (the package's check).
if [ "${1:-}" = "--test" ]; then
  packages+=(clang libclang-rt-14-dev lintian)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
