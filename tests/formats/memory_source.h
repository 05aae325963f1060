#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/spk_kernel.h"

namespace velmor::test_support {

// A FileSource over bytes the caller keeps alive; it owns nothing and has no release function.
inline bool memory_source_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) {
  const auto* bytes = static_cast<const std::vector<unsigned char>*>(context);
  if (bytes == nullptr || buffer == nullptr || offset > bytes->size() || bytes->size() - offset < length)
    return false;
  std::memcpy(buffer, bytes->data() + offset, length);
  return true;
}

inline internal::FileSource memory_source(const std::vector<unsigned char>* bytes) {
  internal::FileSource s;
  s.context = const_cast<std::vector<unsigned char>*>(bytes);
  s.size = bytes->size();
  s.read = memory_source_read;
  return s;
}

}  // namespace velmor::test_support
