/*
 * Opens, identifies and reads whole regular files through POSIX calls, and judges whether bytes
 * already read may be kept. read_regular_file opens a path through open_regular_file_making_room
 * and hands the descriptor and its opened identity to read_open_file. read_open_file reads the
 * full size with read_file_range and then compares a fresh fstat identity with the opened one.
 * read_file_bytes wraps this with an int32 size limit and refuses an empty file.
 * is_file_version_settled and the file-system type checks are separate tests a caller combines
 * with an identity to decide whether a change time can be relied on.
 */
#include "time/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

#include "time/pooled_file.h"

namespace velmor {

namespace {

// Every field, down to nanoseconds, is filled, because an identity is compared field by field with
// the defaulted ==.
bool identity_of(const struct stat& st, FileIdentity* out) {
  // The negative-size check keeps the unsigned cast below from wrapping.
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return false;
  out->device = static_cast<std::uint64_t>(st.st_dev);
  out->inode = static_cast<std::uint64_t>(st.st_ino);
  out->size = static_cast<std::uint64_t>(st.st_size);
  out->modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  out->changed_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  out->changed_nanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return true;
}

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

bool file_system_keeps_change_times_of(int descriptor) {
  // A negative descriptor stops at the first test and never reaches fstatfs.
  struct statfs fs {};
  return descriptor >= 0 && ::fstatfs(descriptor, &fs) == 0 &&
         file_system_keeps_change_times(static_cast<std::uint32_t>(fs.f_type));
}

bool may_open_for_reading(const std::string& path) {
  return !path.empty() && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// Compares with a default-built identity, which is all zero.
bool is_file_identity_known(const FileIdentity& identity) { return !(identity == FileIdentity{}); }

FileClockTime file_clock_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return FileClockTime{};
  return FileClockTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

bool is_file_version_settled(const FileIdentity& identity, const FileClockTime& began) {
  // Compared field by field, so that no change time, however far off, overflows a sum.
  const std::int64_t last_unsettled = began.seconds - kSettledChangeSeconds;
  if (identity.changed_seconds != last_unsettled) return identity.changed_seconds < last_unsettled;
  return identity.changed_nanoseconds < began.nanoseconds;
}

bool read_file_identity(int descriptor, FileIdentity* out) {
  if (descriptor < 0 || out == nullptr) return false;
  struct stat st;
  return ::fstat(descriptor, &st) == 0 && identity_of(st, out);
}

bool stat_file_identity(const std::string& path, FileIdentity* out) {
  if (path.empty() || out == nullptr) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && identity_of(st, out);
}

int open_regular_file(const std::string& path, std::uint64_t* size, FileIdentity* identity) {
  // Every failure sets errno, so that a stale EMFILE never reads as a want of descriptors.
  if (path.empty() || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    // Retries only when a signal interrupted the open; any other failure leaves errno from open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  FileIdentity opened;
  // The check uses fstat on the descriptor, not the path, so the file judged is the one actually
  // opened even if the path is replaced meanwhile.
  if (!read_file_identity(fd, &opened)) {
    ::close(fd);
    // errno is set after close, so any errno left by close cannot replace EINVAL.
    errno = EINVAL;
    return -1;
  }
  *size = opened.size;
  if (identity != nullptr) *identity = opened;
  return fd;
}

bool read_file_range(int descriptor, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (descriptor < 0 || (buffer == nullptr && length != 0)) return false;
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Bounds offset plus length within off_t, so offset + done never overflows the cast below.
  if (offset > kMaxOffset || length > kMaxOffset - offset) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    // Each pread asks for at most 2^30 bytes, and a short count only advances done. Example: a 3
    // GiB range takes at least three calls.
    const std::size_t chunk = left > (std::uint64_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(left);
    const ssize_t got = ::pread(descriptor, out + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file ends before the range does
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

StatusCode read_open_file(int descriptor, const FileIdentity& opened, std::vector<std::uint8_t>* out) {
  if (out == nullptr || descriptor < 0) return kStatusInvalidArgument;
  // Refuses a size that does not fit size_t before any allocation is tried.
  if (opened.size > std::numeric_limits<std::size_t>::max()) return kStatusOutOfMemory;
  try {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.size));
    if (!read_file_range(descriptor, 0, bytes.data(), opened.size)) return kStatusBlockLoadFailed;
    // A file written, cut or grown while it was read may have given bytes of two contents.
    FileIdentity after;
    if (!read_file_identity(descriptor, &after) || !(after == opened)) return kStatusBlockLoadFailed;
    // The swap happens only after both checks, so out keeps its old contents on every failure.
    out->swap(bytes);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (const std::length_error&) {
    return kStatusOutOfMemory;
  }
}

StatusCode read_regular_file(const std::string& path, std::uint64_t max_size, std::vector<std::uint8_t>* out,
                             FileIdentity* identity) {
  if (out == nullptr) return kStatusInvalidArgument;
  std::uint64_t size = 0;
  FileIdentity opened;
  const int fd = open_regular_file_making_room(path, &size, &opened);
  if (fd < 0) return kStatusFileNotFound;
  // An oversized file is refused before any buffer is allocated, and the descriptor is closed on
  // both paths.
  const StatusCode status = size > max_size ? kStatusBadFileFormat : read_open_file(fd, opened, out);
  ::close(fd);
  if (status == kStatusOk && identity != nullptr) *identity = opened;
  return status;
}

StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out) {
  if (path == nullptr || out == nullptr) return kStatusInvalidArgument;
  try {
    std::vector<std::uint8_t> bytes;
    const StatusCode status =
        read_regular_file(path, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), &bytes);
    if (status != kStatusOk) return status;
    // read_regular_file accepts an empty file, so it is refused here instead.
    if (bytes.empty()) return kStatusBadFileFormat;
    out->swap(bytes);
    return kStatusOk;
  } catch (const std::bad_alloc&) {  // the copy of the path
    return kStatusOutOfMemory;
  }
}

}  // namespace velmor
