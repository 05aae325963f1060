#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/mapped_file.h"

namespace velmor::internal {

// An opened data file as readers see it: the mapped (or read) bytes, or, when the file is one gzip member, its
// decompressed bytes (the file is then closed at once). Held by shared ownership by route resources and discovery;
// neither copied nor moved, since `data` points into the record itself.
struct EphemerisFileView {
  EphemerisFileView() = default;
  EphemerisFileView(const EphemerisFileView&) = delete;
  EphemerisFileView& operator=(const EphemerisFileView&) = delete;

  MappedFile file;
  std::vector<std::uint8_t> inflated_buffer;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  bool inflated = false;
};

void init_ephemeris_file_view(EphemerisFileView* v);
// Closes v, then opens `path` through open_mapped_file. A file starting with 1F 8B is decoded as one gzip member
// of at most 0x7FFFFFFF bytes; a member that fails to decode or decodes to nothing fails the view. False leaves v
// closed.
bool open_ephemeris_file_view(EphemerisFileView* v, const std::string& path);
// Back to the closed state, freeing the inflated buffer and closing the file. Null-safe.
void close_ephemeris_file_view(EphemerisFileView* v);
void destroy_ephemeris_file_view(EphemerisFileView* v);

const std::uint8_t* get_file_view_data(const EphemerisFileView& v);
std::uint64_t get_file_view_size(const EphemerisFileView& v);
// True only while the bytes are an operating-system mapping (false for inflated views and buffered reads).
bool is_file_view_mapped(const EphemerisFileView& v);
bool is_file_view_open(const EphemerisFileView& v);
// False when a mapped view's file has been truncated below the mapped size (see is_mapped_file_intact); true
// for inflated and buffered views, which own their bytes.
bool is_file_view_intact(const EphemerisFileView& v);

}  // namespace velmor::internal
