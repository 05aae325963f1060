#include "formats/ephemeris_file_view.h"

#include <new>

#include "time/gzip_member.h"

namespace velmor::internal {
namespace {

// Largest gzip file handed to the member decoder, whose length is a signed 32-bit count.
constexpr std::uint64_t kMaxGzipFileBytes = 0x7FFFFFFF;

}  // namespace

void init_ephemeris_file_view(EphemerisFileView* v) {
  if (v == nullptr) return;
  init_mapped_file(&v->file);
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
  close_ephemeris_file_view(v);
  if (!open_mapped_file(&v->file, path) || !is_mapped_file_open(v->file)) {
    close_ephemeris_file_view(v);
    return false;
  }
  const std::uint8_t* bytes = v->file.data;
  const std::uint64_t count = v->file.size;
  v->identity = v->file.identity;
  if (count < 2 || bytes[0] != 0x1F || bytes[1] != 0x8B) {
    v->data = bytes;
    v->size = count;
    return true;
  }
  bool ok = false;
  if (count <= kMaxGzipFileBytes) {
    try {
      ok = gunzip_buffer(bytes, static_cast<std::int32_t>(count), &v->inflated_buffer) && !v->inflated_buffer.empty();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    close_ephemeris_file_view(v);
    return false;
  }
  close_mapped_file(&v->file);
  v->data = v->inflated_buffer.data();
  v->size = v->inflated_buffer.size();
  v->inflated = true;
  return true;
}

const std::uint8_t* get_file_view_data(const EphemerisFileView& v) { return v.data; }
std::uint64_t get_file_view_size(const EphemerisFileView& v) { return v.size; }
bool is_file_view_open(const EphemerisFileView& v) { return v.data != nullptr && v.size != 0; }

}  // namespace velmor::internal
