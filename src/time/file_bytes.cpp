#include "time/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

namespace velmor {

int open_regular_file(const std::string& path, std::uint64_t* size) {
  if (path.empty() || size == nullptr) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

bool read_file_range(int descriptor, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (descriptor < 0 || (buffer == nullptr && length != 0)) return false;
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || length > kMaxOffset - offset) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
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

StatusCode read_open_file(int descriptor, std::uint64_t size, std::vector<std::uint8_t>* out) {
  if (out == nullptr || descriptor < 0) return kStatusInvalidArgument;
  if (size > std::numeric_limits<std::size_t>::max()) return kStatusOutOfMemory;
  try {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!read_file_range(descriptor, 0, bytes.data(), size)) return kStatusBlockLoadFailed;
    out->swap(bytes);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (const std::length_error&) {
    return kStatusOutOfMemory;
  }
}

StatusCode read_regular_file(const std::string& path, std::uint64_t max_size, std::vector<std::uint8_t>* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  std::uint64_t size = 0;
  const int fd = open_regular_file(path, &size);
  if (fd < 0) return kStatusFileNotFound;
  const StatusCode status = size > max_size ? kStatusBadFileFormat : read_open_file(fd, size, out);
  ::close(fd);
  return status;
}

StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out) {
  if (path == nullptr || out == nullptr) return kStatusInvalidArgument;
  try {
    std::vector<std::uint8_t> bytes;
    const StatusCode status =
        read_regular_file(path, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), &bytes);
    if (status != kStatusOk) return status;
    if (bytes.empty()) return kStatusBadFileFormat;
    out->swap(bytes);
    return kStatusOk;
  } catch (const std::bad_alloc&) {  // the copy of the path
    return kStatusOutOfMemory;
  }
}

}  // namespace velmor
