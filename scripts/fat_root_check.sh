#!/usr/bin/env bash
# Data roots on file systems whose change times any caller can set: mounts an exFAT image (exfat-fuse) and a FAT16
# image (fusefat) through FUSE and runs BUILD_DIR/fat_root_check (tests/runtime/fat_root_check.cpp) on them: a kernel
# rewritten in place at its size with its time put back must answer as a fresh scan, and so must one on an overlay
# over either; a root on an overlay over the temporary directory or a tmpfs it mounts gets no index either. Needs
# root, /dev/fuse,
# overlayfs, a free loop device and Debian's exfat-fuse, exfatprogs, fusefat and dosfstools (scripts/setup.sh test
# installs them).
#
#   scripts/fat_root_check.sh [BUILD_DIR]        (default build; scripts/build.sh builds the check)
#
# Exits 0 when the check passed, 77 when this machine cannot mount the images (saying why), anything else when the
# check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cannot() {
  echo "$0: cannot mount FAT and exFAT images here: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || cannot "not root"
[ -c /dev/fuse ] || cannot "no /dev/fuse"
for tool in mkfs.exfat mount.exfat-fuse mkfs.fat fusefat losetup mountpoint; do
  command -v "$tool" >/dev/null || cannot "no $tool (scripts/setup.sh test installs it)"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || cannot "no overlayfs"
[ -x "$build/fat_root_check" ] || { echo "$0: no $build/fat_root_check (scripts/build.sh builds it)" >&2; exit 1; }

work="$(mktemp -d)"
loop=""
cleanup() {
  for dir in "$work/exfat" "$work/fat" "$work/tmpfs"; do
    if mountpoint -q "$dir"; then umount "$dir" || umount -l "$dir"; fi
  done
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/exfat" "$work/fat" "$work/tmpfs"
truncate -s 64M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null
# exfat-fuse run by root mounts block devices only.
loop="$(losetup -f --show "$work/exfat.img")" || cannot "no free loop device"
mount.exfat-fuse "$loop" "$work/exfat" >/dev/null 2>&1 || cannot "mount.exfat-fuse failed"
truncate -s 32M "$work/fat.img"
mkfs.fat -F 16 "$work/fat.img" >/dev/null
fusefat -o rw+ "$work/fat.img" "$work/fat" >/dev/null 2>&1 || cannot "fusefat failed"
mount -t tmpfs -o size=16M tmpfs "$work/tmpfs" || cannot "cannot mount a tmpfs"
VELMOR_FAT_ROOTS="$work/exfat:$work/fat" VELMOR_TMPFS_DIR="$work/tmpfs" "$build/fat_root_check"
