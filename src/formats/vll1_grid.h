#pragma once
#include <cstdint>
#include <string>

#include "formats/mapped_file.h"
#include "time/status.h"

namespace velmor {

// Open holder of a grid file: a three-dimensional array of signed 16-bit samples behind a 192-byte little-endian
// header. A closed holder has null pointers and size 0. Nothing in the system reads the samples; the image is kept
// unchanged once validated.
struct GridFile {
  const unsigned char* image = nullptr;
  std::uint64_t size = 0;
  const unsigned char* header = nullptr;
  const unsigned char* samples = nullptr;
  MappedFile file;
};

inline constexpr std::uint64_t kGridHeaderSize = 192;

// Empty holder with a closed file.
void init_grid_file(GridFile* grid);
// Clears the pointers and size and closes the file. Null-safe.
void close_grid_file(GridFile* grid);
// Reads the grid file at `path` whole and validates its header: 0 on success; -1 for a null holder or an empty path;
// -2001 when the file cannot be opened or read; -2002 when it is not a valid grid image (holder closed).
StatusCode open_grid_file(GridFile* grid, const std::string& path);

// Checks the header of a grid image (magic, version, sizes, axes, scales, sample range) and on success points *grid's
// image pointers into `bytes`. False, *grid untouched, at the first broken rule; the range checks cannot wrap.
bool validate_grid_file(GridFile* grid, const unsigned char* bytes, std::uint64_t size);

}  // namespace velmor
