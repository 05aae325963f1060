#pragma once
#include <cstdint>
#include <cstring>

namespace velmor {

// Little-endian fields at any alignment, assembled byte by byte so the host's byte order does not matter.
inline std::uint16_t load_u16_le(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_u64_le(const unsigned char* p) {
  return static_cast<std::uint64_t>(load_u32_le(p)) | (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}

inline std::int32_t load_i32_le(const unsigned char* p) { return static_cast<std::int32_t>(load_u32_le(p)); }

inline double load_f64_le(const unsigned char* p) {
  const std::uint64_t bits = load_u64_le(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace velmor
