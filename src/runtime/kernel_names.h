#pragma once
#include <cstdint>
#include <string>

namespace velmor {

// Product keys of JPL kernels: "SPK" in bits 63..40, the family in bits 39..32 (0 de, 1 mar, 2 jup, 3 sat, 4 ura,
// 5 nep, 6 plu), the product number in bits 31..0; "de440" is 0x53504B00000001B8.
inline constexpr std::uint64_t spk_product_key(std::uint32_t family, std::uint32_t number) {
  return (0x53504Bull << 40) | (static_cast<std::uint64_t>(family & 0xffu) << 32) | number;
}

// Source family of an SPK kernel whose name is not recognised ("external SPK").
inline constexpr std::uint64_t kSourceExternalSpk = 2;

// One recognised kernel: lower-case name prefix and product key.
struct KernelName {
  const char* name;
  std::uint64_t key;
};
inline constexpr int kKernelNameCount = 46;
inline constexpr int kKnownDeKernelCount = 25;
// The 46 recognised kernels in matching order; the first 25 are the planetary (DE) kernels.
extern const KernelName kKernelNames[kKernelNameCount];

// The product key of the first recognised kernel whose name is a prefix of the path's file name (the part after the
// last '/' or '\', ASCII letters lowercased); kSourceExternalSpk when none is. Never fails.
std::uint64_t classify_kernel_name(const std::string& path);
// Ranking priority of a recognised kernel's product key (DE kernels 760..1000 by product number, satellite kernels
// 640..800); 0 for every other value.
std::int32_t kernel_priority(std::uint64_t product_key);
// True exactly for the product keys of the 25 DE kernels.
bool is_known_de_kernel(std::uint64_t product_key);
// An OPM2 product number as a source family: 0 becomes 1.
std::uint64_t product_number_or_one(std::uint32_t product_number);

}  // namespace velmor
