#include "time/file_systems.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmor {
namespace {

// Change times only the kernel sets: the file systems whose inodes the kernel keeps, and ZFS. Not FAT, exFAT, NTFS or
// FUSE, where a file rewritten with its modification time put back keeps its change time, nor network file systems,
// nor overlayfs, whose files show the status of files in layers no process can be sure of.
TEST(FileSystemTypes, OnlyThoseWhoseChangeTimesTheKernelKeeps) {
  const struct {
    const char* name;
    std::uint32_t type;
    bool keeps;
  } kTypes[] = {
      {"ext2, ext3, ext4", 0xEF53, true},   {"XFS", 0x58465342, true},      {"Btrfs", 0x9123683E, true},
      {"F2FS", 0xF2F52010, true},           {"tmpfs", 0x01021994, true},    {"ZFS", 0x2FC12FC1, true},
      {"overlayfs", 0x794C7630, false},     {"FAT", 0x4D44, false},         {"exFAT", 0x2011BAB0, false},
      {"NTFS (ntfs3)", 0x7366746E, false},  {"FUSE", 0x65735546, false},    {"NFS", 0x6969, false},
      {"SMB (cifs)", 0xFF534D42, false},    {"SMB2", 0xFE534D42, false},    {"9p", 0x01021997, false},
      {"ramfs", 0x858458F6, false},         {"squashfs", 0x73717368, false}, {"unknown", 0, false},
  };
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(file_system_keeps_change_times(t.type), t.keeps);
  }
}

}  // namespace
}  // namespace velmor
