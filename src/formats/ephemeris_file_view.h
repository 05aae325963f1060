#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/mapped_file.h"

namespace velmor::internal {

// An opened data file as readers see it: its bytes as read, or, when the file is one gzip member, its decompressed
// bytes (the file's own bytes are then freed at once). Either way the view owns what it shows and depends on the
// file no longer; `identity` tells which version of the file it was made from. Held by shared ownership by route
// resources; neither copied nor moved, since `data` points into the record itself.
struct EphemerisFileView {
  EphemerisFileView() = default;
  EphemerisFileView(const EphemerisFileView&) = delete;
  EphemerisFileView& operator=(const EphemerisFileView&) = delete;

  MappedFile file;
  std::vector<std::uint8_t> inflated_buffer;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  bool inflated = false;
  FileIdentity identity;
};

// Largest gzip file handed to the member decoder, whose length is a signed 32-bit count.
inline constexpr std::uint64_t kMaxGzipFileBytes = 0x7FFFFFFF;

// True when a file of `size` bytes starting with `first` (its first two bytes, or fewer) is a gzip member: 1F 8B.
bool starts_gzip_member(const std::uint8_t* first, std::uint64_t size);
// Decodes the gzip member of `size` bytes (at most kMaxGzipFileBytes) into *out; false when it is too large, fails
// to decode, decodes to nothing or memory runs out.
bool inflate_gzip_file(const std::uint8_t* bytes, std::uint64_t size, std::vector<std::uint8_t>* out);

void init_ephemeris_file_view(EphemerisFileView* v);
// Closes v, then reads `path` whole as open_mapped_file does. A file starting with 1F 8B is decoded as one gzip
// member of at most kMaxGzipFileBytes bytes, a limit checked from the file's status before anything more than its
// first two bytes is read; a member that fails to decode or decodes to nothing fails the view. False leaves v
// closed.
bool open_ephemeris_file_view(EphemerisFileView* v, const std::string& path);
// Back to the closed state, freeing the inflated buffer and closing the file. Null-safe.
void close_ephemeris_file_view(EphemerisFileView* v);
void destroy_ephemeris_file_view(EphemerisFileView* v);

const std::uint8_t* get_file_view_data(const EphemerisFileView& v);
std::uint64_t get_file_view_size(const EphemerisFileView& v);
bool is_file_view_open(const EphemerisFileView& v);

}  // namespace velmor::internal
