#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "time/field_hash.h"
#include "time/status.h"

namespace velmor {

// One version of a regular file, as its status gives it: where it lives (device, inode), how long it is, when its
// contents last changed and when its status last changed (each in seconds and nanoseconds since 1970). A rename over
// the path gives another inode, a truncation or growth another size and a rewrite in place another modification
// time; a tool that puts the modification time back (cp -p, rsync -t, tar) still moves the change time, which no
// call sets back, and so does a change of mode, owner or links. Bytes read while the identity stays the same come
// from one content, except a write through a shared mapping, which moves neither time while the page it writes
// stays dirty. An unknown identity is all zero (a real file never has inode 0).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Hash of every field of an identity, for the tables keyed by file version.
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    std::uint64_t h = kFieldHashBasis;
    for (const std::uint64_t field :
         {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.modified_seconds),
          static_cast<std::uint64_t>(id.modified_nanoseconds), static_cast<std::uint64_t>(id.changed_seconds),
          static_cast<std::uint64_t>(id.changed_nanoseconds)}) {
      h = field_hash_step(h, field);
    }
    return static_cast<std::size_t>(h);
  }
};

// True unless the identity is the unknown (all-zero) one.
bool is_file_identity_known(const FileIdentity& identity);

// A moment of the coarse real-time clock (CLOCK_REALTIME_COARSE), in seconds and nanoseconds since 1970. The kernel
// stamps file times from that clock (a finer stamp never falls before it), so a file whose status changes after
// the moment gets a change time no earlier than it.
struct FileClockTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};
// The clock now; 1970 (before every change time worth keeping) when it cannot be read.
FileClockTime file_clock_now();

// How long a version's change time must lie before a read for the bytes read to be kept: Linux stamps a file's
// times when a write call starts, so one long write in place (a single pwrite of the whole file) shows the
// identity it ends with while it is still copying, and bytes read meanwhile mix two contents yet verify as one
// version. A write call shorter than the margin is over by the time its change time is that old.
inline constexpr std::int64_t kSettledChangeSeconds = 1;
// The racy rule, as Git applies it to its index: true when bytes read from the version `identity` no earlier than
// `began` (file_clock_now, taken before the first read) may outlive the reading that read them, in a cache, a
// remembered layout or a resource held for later builds: its status change time lies more than
// kSettledChangeSeconds before `began`. A change time later than that, in the future included, is never settled;
// bytes read from it may serve the reading that read them (checked to be of one identity) and are then dropped. A
// version once settled stays settled, so what is read later from the same identity may be kept too.
bool is_file_version_settled(const FileIdentity& identity, const FileClockTime& began);

// The identity of the regular file open at `descriptor` (fstat); false for anything but a regular file.
bool read_file_identity(int descriptor, FileIdentity* out);
// The identity of the regular file at `path` (stat, following links as opening does) without opening it; false
// for a missing file or anything but a regular file.
bool stat_file_identity(const std::string& path, FileIdentity* out);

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

// True when this process may open the file at `path` for reading, as its permissions and its effective user and
// groups decide (faccessat with AT_EACCESS; a security module that refuses the open itself is not asked).
bool may_open_for_reading(const std::string& path);

// Every data file of the library is opened here. Opens `path` read-only (bytes passed to the OS unchanged) if it
// names a regular file: O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and the opened descriptor's
// type is checked with fstat, so a FIFO, a device or a directory is refused at once. Returns the descriptor
// (close-on-exec; the caller closes it) with the file's size in *size and, when asked, its identity, or -1 for an
// empty path, a null size, a missing or unreadable file or anything but a regular file. After -1 errno says why:
// as open(2) left it (EMFILE or ENFILE when the process or the system has no descriptor left), or EINVAL for an
// empty path, a null size or anything but a regular file.
int open_regular_file(const std::string& path, std::uint64_t* size, FileIdentity* identity = nullptr);

// Reads exactly `length` bytes at byte `offset` of the open file `descriptor` (pread: no shared file position,
// so several threads may read one descriptor at once). False on a read error or when the file ends first.
bool read_file_range(int descriptor, std::uint64_t offset, void* buffer, std::uint64_t length);

// Reads the whole file open at `descriptor`, whose identity was `opened` when it was opened, into `out` (replacing
// its contents): opened.size bytes, then the identity again. 0 on success; -1 for a null out or a negative
// descriptor; -1003 when reading fails, the file holds fewer bytes or its identity changed meanwhile (the bytes
// could mix two contents); -2 on memory exhaustion. `out` is written only on success.
StatusCode read_open_file(int descriptor, const FileIdentity& opened, std::vector<std::uint8_t>* out);

// The whole-file reader: opens `path` with open_regular_file and reads it with read_open_file into `out`
// (replacing its contents; an empty file gives an empty out), and the identity of what it read into *identity when
// asked. 0 on success; -1 for a null out; -2001 when the file cannot be opened or is not a regular file; -2002 when
// it is larger than `max_size` bytes; -1003 when reading fails or the file changes while it is read; -2 on memory
// exhaustion. `out` and *identity are written only on success.
StatusCode read_regular_file(const std::string& path, std::uint64_t max_size, std::vector<std::uint8_t>* out,
                             FileIdentity* identity = nullptr);

// Reads a whole file into `out` (replacing its contents) through read_regular_file. 0 on success; -1 for a null
// path or output; -2001 when the file cannot be opened or is not a regular file; -2002 when its size is 0 or above
// 2147483647 bytes; -1003 when reading fails after opening; -2 on memory exhaustion. `out` is written only on
// success.
StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out);

}  // namespace velmor
