/*
 * Classifies a file system by its statfs type. The descriptor form reads the type with fstatfs and
 * passes it to the type switch, so both functions answer from the one list of types below.
 */
#include "time/file_systems.h"

#include <sys/vfs.h>

namespace velmor {
namespace {

// statfs types, from Linux's include/uapi/linux/magic.h (ext2, ext3 and ext4 share one) and OpenZFS's
// include/sys/zfs_vfsops.h.
constexpr std::uint32_t kExt4SuperMagic = 0xEF53;
constexpr std::uint32_t kXfsSuperMagic = 0x58465342;
constexpr std::uint32_t kBtrfsSuperMagic = 0x9123683E;
constexpr std::uint32_t kF2fsSuperMagic = 0xF2F52010;
constexpr std::uint32_t kTmpfsMagic = 0x01021994;
constexpr std::uint32_t kZfsSuperMagic = 0x2FC12FC1;

}  // namespace

bool file_system_keeps_change_times(std::uint32_t type) {
  switch (type) {
    case kExt4SuperMagic:
    case kXfsSuperMagic:
    case kBtrfsSuperMagic:
    case kF2fsSuperMagic:
    case kTmpfsMagic:
    case kZfsSuperMagic:
      return true;
    default:
      return false;
  }
}

// A negative descriptor stops before fstatfs is called, and a failing fstatfs gives false. The
// cast keeps the low 32 bits, so a type reported as a sign-extended negative value still matches
// constants above 0x7FFFFFFF, such as the Btrfs and F2FS ones.
bool file_system_keeps_change_times_of(int descriptor) {
  struct statfs fs {};
  return descriptor >= 0 && ::fstatfs(descriptor, &fs) == 0 &&
         file_system_keeps_change_times(static_cast<std::uint32_t>(fs.f_type));
}

}  // namespace velmor
