#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Which file systems keep change times that no caller can set back, so that a file's status tells every rewrite.
namespace velmor {

// statfs type of overlayfs, from Linux's include/uapi/linux/magic.h.
inline constexpr std::uint32_t kOverlayfsSuperMagic = 0x794C7630;

// True for the statfs type of a file system whose change times only the kernel sets, from its clock at every change
// to a file, so that no caller can put one back: ext2, ext3 and ext4, XFS, Btrfs, F2FS and tmpfs (the kernel's own
// inodes) and ZFS (OpenZFS's module keeps them as those do). False for overlayfs, whose files show the status of
// files in its layers (overlay_keeps_change_times judges those), and for every other type: FAT, exFAT and NTFS (no
// change time of their own: what shows is the modification time, which utimensat sets, or one Windows sets), FUSE
// (whatever its daemon says: exfat-fuse and fusefat give the modification time), network file systems (a server's
// or another client's times) and any type not named here.
bool file_system_keeps_change_times(std::uint32_t type);

// A directory as the file system it lies on shows it: its statfs type, the mount ID statx gives (0 when the kernel
// gives none) and its device.
struct MountedDirectory {
  std::uint32_t type = 0;
  std::uint64_t mount_id = 0;
  std::uint64_t device = 0;
};

// Where the layers of an overlay are looked up: resolve(context, path, out) fills *out for the directory that the
// absolute `path` leads to, false when it leads to none.
struct LayerResolver {
  bool (*resolve)(const void* context, const std::string& path, MountedDirectory* out) = nullptr;
  const void* context = nullptr;
};

// Whether the overlayfs mount `overlay` keeps change times, from `mountinfo`, text in the form of
// /proc/self/mountinfo. Its line is the one of the overlay's mount ID (of the major:minor of its device when the ID
// is 0), of type "overlay"; its layers are its lowerdir option (layers separated by ':' not escaped by '\', which
// escapes any character, "::" before the data-only ones), its lowerdir+ and datadir+ options (one layer each, as
// written) and its upperdir option ('\' escaping as in lowerdir), each with the octal escapes of mountinfo undone. A
// file shows the status of its file in the upper layer, or in a lower one until it is first changed, so true only
// when every layer is an absolute path that `layers` resolves, to a directory on a file system that keeps change
// times (file_system_keeps_change_times, or an overlay judged so in turn, at most two deep, as Linux stacks them),
// and metacopy is off: metacopy=off, or no metacopy option while `metacopy_by_default` is false (with metacopy a
// file copied up for a change of its metadata keeps reading its data from the lower file, which may be rewritten
// beneath the status shown). False for a mount the text lacks, one without a lower layer and one with a layer that
// does not resolve (a relative path, a path of another mount namespace, a directory since removed).
bool overlay_keeps_change_times(std::string_view mountinfo, const MountedDirectory& overlay, bool metacopy_by_default,
                                const LayerResolver& layers);

// Whether the file system of the file open at `descriptor` (an O_PATH descriptor will do) keeps change times:
// file_system_keeps_change_times of its statfs type, or for overlayfs overlay_keeps_change_times of its mount in
// /proc/self/mountinfo, its layers resolved by this process and metacopy's default read from
// /sys/module/overlay/parameters/metacopy (on when that cannot be read). False when the file's status cannot be
// read, and on memory exhaustion.
bool file_system_keeps_change_times_of(int descriptor);

}  // namespace velmor
