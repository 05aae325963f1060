#pragma once
#include <cstddef>
#include <cstdint>

namespace velmor {

// FNV-1a 64 (offset basis and prime of the FNV reference, Fowler, Noll and Vo).
inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;
// Starting value of the multi-field hash of route and cache keys.
inline constexpr std::uint64_t kFieldHashBasis = 0x14650fb0739d0383ull;

// One step of the multi-field hash: each field widened to 64 bits (32-bit fields as unsigned values).
inline constexpr std::uint64_t field_hash_step(std::uint64_t h, std::uint64_t value) {
  return (h ^ value) * kFnv1aPrime;
}

// FNV-1a 64 from the state `h` on over the `size` bytes at `data`: a hash of several byte runs in turn.
inline std::uint64_t fnv1a64_update(std::uint64_t h, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnv1aPrime;
  return h;
}

// FNV-1a 64 over the `size` bytes at `data`.
inline std::uint64_t fnv1a64(const void* data, std::size_t size) {
  return fnv1a64_update(kFnv1aOffsetBasis, data, size);
}

// FNV-1a 64 over the eight bytes of `value`, least significant first (independent of the host's byte order).
inline constexpr std::uint64_t fnv1a64_u64(std::uint64_t value) {
  std::uint64_t h = kFnv1aOffsetBasis;
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xffu)) * kFnv1aPrime;
  return h;
}

}  // namespace velmor
