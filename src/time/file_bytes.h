#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "time/status.h"

namespace velmor {

// Every data file of the library is opened here. Opens `path` read-only (bytes passed to the OS unchanged) if it
// names a regular file: O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and the opened descriptor's
// type is checked with fstat, so a FIFO, a device or a directory is refused at once. Returns the descriptor
// (close-on-exec; the caller closes it) with the file's size in *size, or -1 for an empty path, a null size, a
// missing or unreadable file or anything but a regular file.
int open_regular_file(const std::string& path, std::uint64_t* size);

// Reads exactly `length` bytes at byte `offset` of the open file `descriptor` (pread: no shared file position,
// so several threads may read one descriptor at once). False on a read error or when the file ends first.
bool read_file_range(int descriptor, std::uint64_t offset, void* buffer, std::uint64_t length);

// Reads the first `size` bytes of the open file `descriptor` into `out` (replacing its contents). 0 on success; -1
// for a null out or a negative descriptor; -1003 when reading fails or the file holds fewer bytes; -2 on memory
// exhaustion. `out` is written only on success.
StatusCode read_open_file(int descriptor, std::uint64_t size, std::vector<std::uint8_t>* out);

// The whole-file reader: opens `path` with open_regular_file and reads the size fstat reported into `out`
// (replacing its contents; an empty file gives an empty out). 0 on success; -1 for a null out; -2001 when the file
// cannot be opened or is not a regular file; -2002 when it is larger than `max_size` bytes; -1003 when reading
// fails or the file shrinks while it is read; -2 on memory exhaustion. `out` is written only on success.
StatusCode read_regular_file(const std::string& path, std::uint64_t max_size, std::vector<std::uint8_t>* out);

// Reads a whole file into `out` (replacing its contents) through read_regular_file. 0 on success; -1 for a null
// path or output; -2001 when the file cannot be opened or is not a regular file; -2002 when its size is 0 or above
// 2147483647 bytes; -1003 when reading fails after opening; -2 on memory exhaustion. `out` is written only on
// success.
StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out);

}  // namespace velmor
