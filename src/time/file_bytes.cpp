#include "time/file_bytes.h"

#include <fstream>
#include <limits>
#include <new>

namespace velmor {

StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out) {
  if (path == nullptr || out == nullptr) return kStatusInvalidArgument;
  try {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) return kStatusFileNotFound;
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > std::numeric_limits<std::int32_t>::max()) return kStatusBadFileFormat;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return kStatusBlockLoadFailed;
    out->swap(bytes);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

}  // namespace velmor
