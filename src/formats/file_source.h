#pragma once
#include <cstdint>
#include <string>

#include "time/file_bytes.h"
#include "time/pooled_file.h"

// Random-access byte sources: how the readers of kernels and products get the bytes they need by offset, from a
// file through the process-wide descriptor pool or from memory. Nothing here throws.
namespace velmor::internal {

// A byte source read by offset. An empty source has a null context, size 0 and no functions.
struct FileSource {
  void* context = nullptr;
  std::uint64_t size = 0;
  // Fills the buffer with `length` bytes from `offset`.
  bool (*read)(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) = nullptr;
  // True when every byte read so far came from the version of the file the source was opened on (a file source
  // reads its identity again). Null for sources that cannot change, such as memory. Readers call it once, after
  // the last read of one use (a kernel's opening, a block's build), rather than after every read.
  bool (*verify)(void* context) = nullptr;
  void (*release)(void* context) = nullptr;
};

// A source over the regular file at `path`, opened with open_pooled_file (a FIFO, a device or a directory is refused
// at once) and sized when it is opened; empty when the file cannot be opened. *identity, when given, is the version
// opened.
FileSource open_file_source(const std::string& path, FileIdentity* identity = nullptr);
// The functions of file sources: read_pooled_file, verify_pooled_file, close_pooled_file (which frees the context).
bool file_source_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length);
bool file_source_verify(void* context);
void release_open_file(void* context);
// Calls the source's release function on its context when both exist and empties the source.
void release_file_source(FileSource* source);

// The pooled file a source from open_file_source reads, or null for any other source.
PooledFile* pooled_file_of(const FileSource& source);

// A source over `size` bytes at `bytes`, which the caller keeps alive and unchanged; it owns nothing, has nothing to
// verify and no release function.
FileSource memory_file_source(const void* bytes, std::uint64_t size);

// `length` bytes at `offset` of the source. False for a null buffer, a zero length, a source without a read
// function, a range that leaves the source or a failed read.
bool read_source_bytes(const FileSource& source, std::uint64_t offset, void* buffer, std::uint64_t length);
// The source's verify function, or true for a source without one.
bool verify_source(const FileSource& source);

}  // namespace velmor::internal
