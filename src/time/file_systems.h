#pragma once
#include <cstdint>

// Which file systems keep change times that no caller can set back, so that a file's status tells every rewrite.
namespace velmor {

// True for the statfs type of a file system whose change times only the kernel sets, from its clock at every change
// to a file, so that no caller can put one back: ext2, ext3 and ext4, XFS, Btrfs, F2FS and tmpfs (the kernel's own
// inodes) and ZFS (OpenZFS's module keeps them as those do). False for every other type: FAT, exFAT and NTFS (no
// change time of their own: what shows is the modification time, which utimensat sets, or one Windows sets), FUSE
// (whatever its daemon says: exfat-fuse and fusefat give the modification time), network file systems (a server's
// or another client's times), overlayfs (its files show the status of files in its layers, and which directories
// those are no process can tell for certain: the layer paths its mount shows are those its mounter gave, which may
// lead elsewhere by now, through a link retargeted, a mount moved or another mount namespace) and any type not named
// here.
bool file_system_keeps_change_times(std::uint32_t type);

// file_system_keeps_change_times of the statfs type of the file open at `descriptor` (an O_PATH descriptor will do);
// false when its file system's status cannot be read.
bool file_system_keeps_change_times_of(int descriptor);

}  // namespace velmor
