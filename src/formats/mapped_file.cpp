/*
 * Reads a whole regular file into a buffer owned by a MappedFile record and exposes it through
 * data and size. open_mapped_file opens the file through a helper from the pooled-file code and
 * passes the descriptor to read_open_mapped_file, which fills the buffer and points data at it.
 * close_mapped_file returns the record to its empty state, and both init and destroy reuse it.
 * Moves hand over the buffer itself, so data keeps pointing at live storage.
 */
#include "formats/mapped_file.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "time/pooled_file.h"

namespace velmor {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data(other.data), size(other.size), buffer(std::move(other.buffer)), identity(other.identity) {
  // The buffer's storage moves with it, so data stays valid.
  other.data = nullptr;
  other.size = 0;
  other.buffer.clear();
  other.identity = FileIdentity{};
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  data = other.data;
  size = other.size;
  buffer = std::move(other.buffer);
  identity = other.identity;
  other.data = nullptr;
  other.size = 0;
  other.buffer.clear();
  other.identity = FileIdentity{};
  return *this;
}

void init_mapped_file(MappedFile* m) { close_mapped_file(m); }

void close_mapped_file(MappedFile* m) {
  if (m == nullptr) return;
  m->data = nullptr;
  m->size = 0;
  // Swapping with an empty vector releases the storage, which clear would keep.
  std::vector<std::uint8_t>().swap(m->buffer);
  m->identity = FileIdentity{};
}

void destroy_mapped_file(MappedFile* m) { close_mapped_file(m); }

bool open_mapped_file(MappedFile* m, const std::string& path) {
  if (m == nullptr) return false;
  close_mapped_file(m);
  std::uint64_t size = 0;
  FileIdentity opened;
  const int fd = open_regular_file_making_room(path, &size, &opened);
  if (fd < 0) return false;
  const bool ok = read_open_mapped_file(m, fd, opened);
  ::close(fd);
  return ok;
}

bool read_open_mapped_file(MappedFile* m, int descriptor, const FileIdentity& opened) {
  if (m == nullptr) return false;
  close_mapped_file(m);
  // An empty file is refused, so an open record always has non-null data and a non-zero size, as
  // is_mapped_file_open checks.
  if (opened.size == 0 || read_open_file(descriptor, opened, &m->buffer) != kStatusOk) return false;
  m->data = m->buffer.data();
  m->size = m->buffer.size();
  m->identity = opened;
  return true;
}

const std::uint8_t* get_mapped_file_data(const MappedFile& m) { return m.data; }
std::uint64_t get_mapped_file_size(const MappedFile& m) { return m.size; }
bool is_mapped_file_open(const MappedFile& m) { return m.data != nullptr && m.size != 0; }

bool read_whole_file(const std::string& path, std::vector<std::uint8_t>* out) {
  if (path.empty() || out == nullptr) return false;
  // Releases the storage *out held before reading.
  std::vector<std::uint8_t>().swap(*out);
  return read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), out) == kStatusOk;
}

}  // namespace velmor
