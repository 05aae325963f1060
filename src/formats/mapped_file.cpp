#include "formats/mapped_file.h"

#include "time/file_bytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <utility>

namespace velmor {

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
  // Read the descriptor already opened, not the path again: it may name another file by now.
  const bool read = read_open_file(fd, size, &m->buffer) == kStatusOk;
  ::close(fd);
  if (!read) return false;
  m->data = m->buffer.data();
  m->size = m->buffer.size();
  return true;
}

bool read_file_to_buffer(MappedFile* m, const std::string& path) {
  if (m == nullptr) return false;
  close_mapped_file(m);
  if (read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), &m->buffer) != kStatusOk) return false;
  if (m->buffer.empty()) return false;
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
  return read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), out) == kStatusOk;
}

}  // namespace velmor
