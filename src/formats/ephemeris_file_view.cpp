/*
 * Opens a file as a read-only byte view. Plain files are served straight from the mapped file.
 * Files that start with the gzip magic bytes are inflated into an owned buffer, and the mapping is
 * then released. data and size always point at whichever one holds the bytes, and inflated records
 * which it is. Closing clears the fields before unmapping and freeing the buffer. Destroying also
 * destroys the mapped-file object.
 */
#include "formats/ephemeris_file_view.h"

#include <unistd.h>

#include <new>

#include "time/gzip_member.h"
#include "time/pooled_file.h"

namespace velmor::internal {
bool starts_gzip_member(const std::uint8_t* first, std::uint64_t size) {
  return size >= 2 && first[0] == 0x1F && first[1] == 0x8B;
}

bool inflate_gzip_file(const std::uint8_t* bytes, std::uint64_t size, std::vector<std::uint8_t>* out) {
  if (bytes == nullptr || out == nullptr || size > kMaxGzipFileBytes) return false;
  try {
    // An inflation that yields no bytes counts as failure.
    return gunzip_buffer(bytes, static_cast<std::int32_t>(size), out) && !out->empty();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void init_ephemeris_file_view(EphemerisFileView* v) {
  if (v == nullptr) return;
  init_mapped_file(&v->file);
  // Swapping with an empty vector frees the capacity as well; clear() would keep it.
  std::vector<std::uint8_t>().swap(v->inflated_buffer);
  v->data = nullptr;
  v->size = 0;
  v->inflated = false;
  v->identity = FileIdentity{};
}

void close_ephemeris_file_view(EphemerisFileView* v) {
  if (v == nullptr) return;
  v->data = nullptr;
  v->size = 0;
  v->inflated = false;
  v->identity = FileIdentity{};
  close_mapped_file(&v->file);
  std::vector<std::uint8_t>().swap(v->inflated_buffer);
}

void destroy_ephemeris_file_view(EphemerisFileView* v) {
  close_ephemeris_file_view(v);
  if (v != nullptr) destroy_mapped_file(&v->file);
}

bool open_ephemeris_file_view(EphemerisFileView* v, const std::string& path) {
  if (v == nullptr) return false;
  // Reopening a view first closes whatever it held.
  close_ephemeris_file_view(v);
  std::uint64_t size = 0;
  FileIdentity opened;
  const int fd = open_regular_file_making_room(path, &size, &opened);
  if (fd < 0) return false;
  std::uint8_t first[2] = {};
  // Files shorter than two bytes skip the peek and are treated as plain.
  const bool peeked = size < 2 || read_file_range(fd, 0, first, 2);
  const bool gzip = peeked && starts_gzip_member(first, size);
  // An oversized gzip file is rejected before it is mapped.
  const bool read = peeked && !(gzip && size > kMaxGzipFileBytes) && read_open_mapped_file(&v->file, fd, opened);
  ::close(fd);
  if (!read) {
    close_ephemeris_file_view(v);
    return false;
  }
  v->identity = v->file.identity;
  if (!gzip) {
    v->data = v->file.data;
    v->size = v->file.size;
    return true;
  }
  if (!inflate_gzip_file(v->file.data, v->file.size, &v->inflated_buffer)) {
    close_ephemeris_file_view(v);
    return false;
  }
  // After inflation only the buffer backs data; identity still describes the file on disk.
  close_mapped_file(&v->file);
  v->data = v->inflated_buffer.data();
  v->size = v->inflated_buffer.size();
  v->inflated = true;
  return true;
}

const std::uint8_t* get_file_view_data(const EphemerisFileView& v) { return v.data; }
std::uint64_t get_file_view_size(const EphemerisFileView& v) { return v.size; }
// A zero-byte view counts as not open.
bool is_file_view_open(const EphemerisFileView& v) { return v.data != nullptr && v.size != 0; }

}  // namespace velmor::internal
