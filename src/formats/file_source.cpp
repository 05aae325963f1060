/*
 * Builds FileSource records over a pooled file or over a memory range, and reads through them by
 * offset. open_file_source stores a PooledFile as the context and wires up the three pooled-file
 * functions. memory_file_source wires up only a memcpy reader over bytes the caller keeps.
 * read_source_bytes does the bounds check, so the read functions themselves never check ranges.
 * pooled_file_of tells a file source apart by its read function pointer.
 */
#include "formats/file_source.h"

#include <cstring>

namespace velmor::internal {
namespace {

bool memory_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) {
  // The range was checked against the source's size by read_source_bytes.
  std::memcpy(buffer, static_cast<const std::uint8_t*>(context) + offset, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

FileSource open_file_source(const std::string& path, FileIdentity* identity) {
  FileSource source;
  FileIdentity opened;
  PooledFile* file = open_pooled_file(path, &opened);
  // A file that cannot be opened yields the default empty source, and *identity is left unwritten.
  if (file == nullptr) return source;
  source.context = file;
  source.size = opened.size;
  source.read = file_source_read;
  source.verify = file_source_verify;
  source.release = release_open_file;
  if (identity != nullptr) *identity = opened;
  return source;
}

bool file_source_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) {
  return read_pooled_file(static_cast<PooledFile*>(context), offset, buffer, length);
}

bool file_source_verify(void* context) { return verify_pooled_file(static_cast<PooledFile*>(context)); }

void release_open_file(void* context) { close_pooled_file(static_cast<PooledFile*>(context)); }

void release_file_source(FileSource* source) {
  if (source == nullptr) return;
  if (source->release != nullptr && source->context != nullptr) source->release(source->context);
  *source = FileSource{};
}

PooledFile* pooled_file_of(const FileSource& source) {
  // Matching on the read pointer keeps a memory source's byte pointer from ever being cast to
  // PooledFile.
  return source.read == file_source_read ? static_cast<PooledFile*>(source.context) : nullptr;
}

FileSource memory_file_source(const void* bytes, std::uint64_t size) {
  FileSource source;
  if (bytes == nullptr) return source;
  // const is cast away only to fit the void* context; memory_read only copies out of it.
  source.context = const_cast<void*>(bytes);
  source.size = size;
  source.read = memory_read;
  return source;
}

bool read_source_bytes(const FileSource& source, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (buffer == nullptr || length == 0 || source.read == nullptr) return false;
  // Testing offset > size first keeps size - offset from wrapping. For example, size 100, offset
  // 90 and length 20 fails because 10 < 20.
  if (offset > source.size || source.size - offset < length) return false;
  return source.read(source.context, offset, buffer, length);
}

bool verify_source(const FileSource& source) {
  return source.verify == nullptr || source.verify(source.context);
}

}  // namespace velmor::internal
