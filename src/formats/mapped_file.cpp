#include "formats/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <utility>

namespace velmor {
namespace {

// Opens a regular file read-only. O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file is
// refused after fstat anyway. Returns -1 on any refusal, else the descriptor with its size.
int open_regular_file(const std::string& path, std::uint64_t* size) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads exactly size bytes from the start of fd.
bool read_exactly(int fd, std::uint8_t* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const std::size_t chunk = left > (std::uint64_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(left);
    const ssize_t got = ::pread(fd, out + done, chunk, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file shrank
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Reads the whole regular file into out; an empty file gives an empty out.
bool read_regular_file(const std::string& path, std::vector<std::uint8_t>* out) {
  std::uint64_t size = 0;
  const int fd = open_regular_file(path, &size);
  if (fd < 0) return false;
  bool ok = false;
  if (size <= std::numeric_limits<std::size_t>::max() && size <= out->max_size()) {
    try {
      out->resize(static_cast<std::size_t>(size));
      ok = read_exactly(fd, out->data(), size);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) std::vector<std::uint8_t>().swap(*out);
  return ok;
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data(other.data), size(other.size), mapped(other.mapped), buffer(std::move(other.buffer)),
      descriptor(other.descriptor) {
  // The buffer's storage moves with it, so data stays valid for a buffered file.
  other.data = nullptr;
  other.size = 0;
  other.mapped = false;
  other.buffer.clear();
  other.descriptor = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  close_mapped_file(this);
  data = other.data;
  size = other.size;
  mapped = other.mapped;
  buffer = std::move(other.buffer);
  descriptor = other.descriptor;
  other.data = nullptr;
  other.size = 0;
  other.mapped = false;
  other.buffer.clear();
  other.descriptor = -1;
  return *this;
}

MappedFile::~MappedFile() { close_mapped_file(this); }

void init_mapped_file(MappedFile* m) { close_mapped_file(m); }

void close_mapped_file(MappedFile* m) {
  if (m == nullptr) return;
  if (m->mapped && m->data != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(m->data), static_cast<std::size_t>(m->size));
  }
  if (m->descriptor >= 0) ::close(m->descriptor);
  m->data = nullptr;
  m->size = 0;
  m->mapped = false;
  std::vector<std::uint8_t>().swap(m->buffer);
  m->descriptor = -1;
}

void destroy_mapped_file(MappedFile* m) { close_mapped_file(m); }

bool open_mapped_file(MappedFile* m, const std::string& path) {
  if (m == nullptr) return false;
  close_mapped_file(m);
  std::uint64_t size = 0;
  const int fd = open_regular_file(path, &size);
  if (fd < 0) return false;
  if (size == 0 || size > std::numeric_limits<std::size_t>::max()) {
    ::close(fd);
    return false;
  }
  void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (view != MAP_FAILED) {
    m->data = static_cast<const std::uint8_t*>(view);
    m->size = size;
    m->mapped = true;
    m->descriptor = fd;
    return true;
  }
  ::close(fd);
  return read_file_to_buffer(m, path);
}

bool read_file_to_buffer(MappedFile* m, const std::string& path) {
  if (m == nullptr) return false;
  close_mapped_file(m);
  if (!read_regular_file(path, &m->buffer)) return false;
  if (m->buffer.empty()) {
    std::vector<std::uint8_t>().swap(m->buffer);
    return false;
  }
  m->data = m->buffer.data();
  m->size = m->buffer.size();
  return true;
}

const std::uint8_t* get_mapped_file_data(const MappedFile& m) { return m.data; }
std::uint64_t get_mapped_file_size(const MappedFile& m) { return m.size; }
bool is_file_mapped(const MappedFile& m) { return m.mapped; }
bool is_mapped_file_open(const MappedFile& m) { return m.data != nullptr && m.size != 0; }

bool is_mapped_file_intact(const MappedFile& m) {
  if (!m.mapped) return true;
  struct stat st;
  if (m.descriptor < 0 || ::fstat(m.descriptor, &st) != 0 || st.st_size < 0) return false;
  return static_cast<std::uint64_t>(st.st_size) >= m.size;
}

bool read_whole_file(const std::string& path, std::vector<std::uint8_t>* out) {
  if (path.empty() || out == nullptr) return false;
  std::vector<std::uint8_t>().swap(*out);
  return read_regular_file(path, out);
}

}  // namespace velmor
