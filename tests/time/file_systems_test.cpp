#include "time/file_systems.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmor {
namespace {

constexpr std::uint32_t kExt4 = 0xEF53;
constexpr std::uint32_t kTmpfs = 0x01021994;
constexpr std::uint32_t kFuse = 0x65735546;
constexpr std::uint32_t kFat = 0x4D44;

// Change times only the kernel sets: the file systems whose inodes the kernel keeps, and ZFS. Not FAT, exFAT, NTFS or
// FUSE, where a file rewritten with its modification time put back keeps its change time, nor network file systems;
// overlayfs is not judged by its type but by its layers.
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

// Directories as a machine would resolve them, and the paths asked for.
struct FakeMounts {
  std::map<std::string, MountedDirectory> directories;
  mutable std::vector<std::string> asked;
};

bool resolve_fake(const void* context, const std::string& path, MountedDirectory* out) {
  const auto* mounts = static_cast<const FakeMounts*>(context);
  mounts->asked.push_back(path);
  const auto at = mounts->directories.find(path);
  if (at == mounts->directories.end()) return false;
  *out = at->second;
  return true;
}

// The overlay judged is mount 40 (device 0:41), its super options those of each case; mounts 41 to 43 are overlays
// that layers of it may lie on.
constexpr char kOtherMounts[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "41 28 0:50 / /stacked rw,relatime - overlay overlay rw,lowerdir=/l1,upperdir=/up,workdir=/wk\n"
    "42 28 0:51 / /stacked-on-fuse rw,relatime - overlay overlay rw,lowerdir=/exfat,upperdir=/up,workdir=/wk\n"
    "43 28 0:52 / /stacked-twice rw,relatime - overlay overlay rw,lowerdir=/stacked,upperdir=/up,workdir=/wk\n";

// An overlay keeps change times only when every layer its mountinfo line names (the escapes of mountinfo and of
// overlayfs undone, every form of lower layer counted) resolves to a directory on a file system that does, and
// metacopy is off; any layer that does not resolve, or is elsewhere, and any line that cannot be found refuses it.
TEST(OverlayLayers, TrustedOnlyWhenEveryLayerKeepsChangeTimes) {
  FakeMounts mounts;
  for (const char* path : {"/l1", "/l2", "/l3", "/up", "/x y", "/p:q", "/u,v", "/l\\x", "/u:v", "/a=b"}) {
    mounts.directories[path] = {kExt4, 28, makedev(254, 0)};
  }
  mounts.directories["/tmpfs"] = {kTmpfs, 30, makedev(0, 30)};
  mounts.directories["/exfat"] = {kFuse, 31, makedev(0, 31)};
  mounts.directories["/vfat"] = {kFat, 32, makedev(7, 0)};
  mounts.directories["/stacked"] = {kOverlayfsSuperMagic, 41, makedev(0, 50)};
  mounts.directories["/stacked-on-fuse"] = {kOverlayfsSuperMagic, 42, makedev(0, 51)};
  mounts.directories["/stacked-twice"] = {kOverlayfsSuperMagic, 43, makedev(0, 52)};
  mounts.directories["/stacked-by-device"] = {kOverlayfsSuperMagic, 0, makedev(0, 50)};
  const LayerResolver resolver{&resolve_fake, &mounts};
  const MountedDirectory by_id{kOverlayfsSuperMagic, 40, makedev(0, 99)};
  const MountedDirectory by_device{kOverlayfsSuperMagic, 0, makedev(0, 41)};

  const struct {
    const char* name;
    const char* options;
    MountedDirectory overlay;
    bool metacopy_by_default;
    bool keeps;
    std::vector<std::string> layers;  // asked for in this order, when it keeps them
  } cases[] = {
      {"plain", "rw,lowerdir=/l1,upperdir=/up,workdir=/wk,uuid=on", by_id, false, true, {"/l1", "/up"}},
      {"found by major:minor without a mount ID", "rw,lowerdir=/l1,upperdir=/up,workdir=/wk", by_device, false, true,
       {"/l1", "/up"}},
      {"read-only, no upper layer", "ro,lowerdir=/l1:/l2", by_id, false, true, {"/l1", "/l2"}},
      {"several lower layers, then data-only ones", "rw,lowerdir=/l1:/l2::/l3,upperdir=/up,workdir=/wk", by_id, false,
       true, {"/l1", "/l2", "/l3", "/up"}},
      {"layers on several file systems", "rw,lowerdir=/tmpfs:/l1,upperdir=/up,workdir=/wk", by_id, false, true,
       {"/tmpfs", "/l1", "/up"}},
      {"escaped space, comma, equals sign and backslash",
       "rw,lowerdir=/x\\040y:/p\\134:q,upperdir=/u\\054v,workdir=/w\\054k", by_id, false, true,
       {"/x y", "/p:q", "/u,v"}},
      {"escaped colon of an upper layer", "rw,lowerdir=/a\\075b,upperdir=/u\\134:v,workdir=/wk", by_id, false, true,
       {"/a=b", "/u:v"}},
      {"lowerdir+ and datadir+ as written", "rw,lowerdir+=/l\\134x,lowerdir+=/l1,datadir+=/l2,upperdir=/up", by_id,
       false, true, {"/l\\x", "/l1", "/l2", "/up"}},
      {"metacopy off where it is on by default", "rw,lowerdir=/l1,upperdir=/up,workdir=/wk,metacopy=off", by_id, true,
       true, {"/l1", "/up"}},
      {"over an overlay whose layers keep them", "rw,lowerdir=/stacked,upperdir=/up,workdir=/wk", by_id, false, true,
       {"/stacked", "/l1", "/up", "/up"}},
      {"over an overlay found by major:minor", "rw,lowerdir=/stacked-by-device,upperdir=/up", by_id, false, true,
       {"/stacked-by-device", "/l1", "/up", "/up"}},

      {"a lower layer on FUSE", "rw,lowerdir=/l1:/exfat:/l2,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"a data-only layer on FAT", "rw,lowerdir=/l1::/vfat,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"a datadir+ on FAT", "rw,lowerdir+=/l1,datadir+=/vfat,upperdir=/up", by_id, false, false, {}},
      {"the upper layer on FUSE", "rw,lowerdir=/l1,upperdir=/exfat,workdir=/wk", by_id, false, false, {}},
      {"metacopy on", "rw,lowerdir=/l1,upperdir=/up,workdir=/wk,redirect_dir=on,metacopy=on", by_id, false, false,
       {}},
      {"metacopy on by default", "rw,lowerdir=/l1,upperdir=/up,workdir=/wk", by_id, true, false, {}},
      {"a layer that does not resolve", "rw,lowerdir=/l1:/gone,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"a relative layer", "rw,lowerdir=l1,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"an escaped colon taken as a separator would resolve", "rw,lowerdir=/l1\\134:/l2,upperdir=/up", by_id, false,
       false, {}},
      {"no lower layer", "rw,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"an empty lower layer", "rw,lowerdir=,upperdir=/up,workdir=/wk", by_id, false, false, {}},
      {"over an overlay with a layer on FUSE", "rw,lowerdir=/stacked-on-fuse,upperdir=/up", by_id, false, false, {}},
      {"over an overlay over an overlay", "rw,lowerdir=/stacked-twice,upperdir=/up", by_id, false, false, {}},
      {"a mount the text lacks", "rw,lowerdir=/l1,upperdir=/up", MountedDirectory{kOverlayfsSuperMagic, 99, 0}, false,
       false, {}},
      {"a mount ID whose line is no overlay", "rw,lowerdir=/l1,upperdir=/up",
       MountedDirectory{kOverlayfsSuperMagic, 28, 0}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mountinfo =
        std::string(kOtherMounts) + "40 28 0:41 / /merged rw,relatime shared:5 master:2 - overlay overlay " + c.options +
        "\n";
    mounts.asked.clear();
    EXPECT_EQ(overlay_keeps_change_times(mountinfo, c.overlay, c.metacopy_by_default, resolver), c.keeps);
    if (c.keeps) {
      EXPECT_EQ(mounts.asked, c.layers);
    }
  }
}

}  // namespace
}  // namespace velmor
