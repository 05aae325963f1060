#pragma once
#include <cstdint>

namespace velmor {

// Open holder of a grid file: a three-dimensional array of signed 16-bit samples behind a 192-byte little-endian
// header. A closed holder has null pointers and size 0. Nothing in the system reads the samples; the image is kept
// unchanged once validated.
struct GridFile {
  const unsigned char* image = nullptr;
  std::uint64_t size = 0;
  const unsigned char* header = nullptr;
  const unsigned char* samples = nullptr;
};

inline constexpr std::uint64_t kGridHeaderSize = 192;

// Checks the header of a grid image (magic, version, sizes, axes, scales, sample range) and on success points *grid
// into `bytes`. False, *grid untouched, at the first broken rule; the range checks cannot wrap.
bool validate_grid_file(GridFile* grid, const unsigned char* bytes, std::uint64_t size);

}  // namespace velmor
