#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace velmor {

// A whole regular file, read-only: mapped by the operating system, or read into `buffer` when mapping fails.
// Closed: data null, size 0. Open: data non-null, size > 0. Owns its descriptor, mapping and buffer: move-only
// (a move leaves the source closed; assigning to an open file and destroying one close it).
struct MappedFile {
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  bool mapped = false;
  std::vector<std::uint8_t> buffer;  // the bytes when the file was read instead of mapped
  int descriptor = -1;               // the open file while mapped; -1 otherwise
};

// Closed state (an open file is closed first).
void init_mapped_file(MappedFile* m);
// Closes m, then opens `path` (bytes passed to the OS unchanged) if it names a non-empty regular file: mapped
// read-only, or read whole when the mapping fails. False, m closed, for an empty path, a missing or unreadable
// file, anything but a regular file (FIFOs and devices are refused without blocking), an empty file, or a file
// too large for the address space.
bool open_mapped_file(MappedFile* m, const std::string& path);
// The fallback of open_mapped_file: reads the regular file whole into m's buffer. Same refusals; false also when
// the file shrinks while it is read or memory is exhausted.
bool read_file_to_buffer(MappedFile* m, const std::string& path);
// Unmaps, closes and frees everything; back to the closed state. Null-safe.
void close_mapped_file(MappedFile* m);
void destroy_mapped_file(MappedFile* m);

const std::uint8_t* get_mapped_file_data(const MappedFile& m);
std::uint64_t get_mapped_file_size(const MappedFile& m);
bool is_file_mapped(const MappedFile& m);
bool is_mapped_file_open(const MappedFile& m);
// False when a mapped file has been cut below its mapped size since it was opened (its mapped bytes past the new
// end would fault when read) or its status cannot be read; true for a file held in the buffer. Check before
// reading a mapping that has been kept for a long time; a truncation racing the read itself is not caught.
bool is_mapped_file_intact(const MappedFile& m);

// Reads a whole regular file into out (empty for an empty file). False for an empty path or a null out (out
// untouched), and, with out emptied, for a missing file or anything but a regular file, a file that shrinks while
// read, or memory exhaustion.
bool read_whole_file(const std::string& path, std::vector<std::uint8_t>* out);

}  // namespace velmor
