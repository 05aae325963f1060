#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "time/file_bytes.h"

namespace velmor {

// A whole regular file, read-only, held in memory: read through its descriptor into `buffer` (pread), never
// mapped. A mapping of a file that another process may truncate faults (SIGBUS) when a page past the new end is
// read, however recently it was checked, so no reader here depends on the file once it has been read.
// Closed: data null, size 0. Open: data non-null, size > 0, `identity` the version of the file that was read.
// Move-only: a move leaves the source closed.
struct MappedFile {
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile() = default;

  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> buffer;  // the file's bytes
  FileIdentity identity;
};

// Closed state (an open file is closed first).
void init_mapped_file(MappedFile* m);
// Closes m, then reads `path` (bytes passed to the OS unchanged) whole if it names a non-empty regular file. False,
// m closed, for an empty path, a missing or unreadable file, anything but a regular file (FIFOs and devices are
// refused without blocking), an empty file, a file that changes while it is read (see read_open_file) or memory
// exhaustion.
bool open_mapped_file(MappedFile* m, const std::string& path);
// The same for a file already opened with open_regular_file, whose identity then was `opened`; the descriptor stays
// the caller's.
bool read_open_mapped_file(MappedFile* m, int descriptor, const FileIdentity& opened);
// Frees everything; back to the closed state. Null-safe.
void close_mapped_file(MappedFile* m);
void destroy_mapped_file(MappedFile* m);

const std::uint8_t* get_mapped_file_data(const MappedFile& m);
std::uint64_t get_mapped_file_size(const MappedFile& m);
bool is_mapped_file_open(const MappedFile& m);

// Reads a whole regular file into out (empty for an empty file). False for an empty path or a null out (out
// untouched), and, with out emptied, for a missing file or anything but a regular file, a file that changes while
// read, or memory exhaustion.
bool read_whole_file(const std::string& path, std::vector<std::uint8_t>* out);

}  // namespace velmor
