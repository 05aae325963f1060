/*
 * Opens and checks a VLL1 grid image. open_grid_file reads the file through MappedFile and passes
 * its bytes to validate_grid_file, which reads only the 192-byte header and the declared sample
 * range. The checks run in this order: magic, version, header size and flags; then the steps,
 * starts and scales of the three axes; then the sample counts against the declared data size and
 * offset; then the extent of each axis. The holder's pointers are set only when every check
 * passes, and close_grid_file clears them and releases the file.
 */
#include "formats/vll1_grid.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "time/little_endian.h"

namespace velmor {
namespace {

// Header field offsets.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kHeaderSizeAt = 6;
constexpr std::size_t kFlagsAt = 8;
constexpr std::size_t kCountsAt = 12;  // n1, n2, n3 as three u32
constexpr std::size_t kDataOffsetAt = 32;
constexpr std::size_t kDataBytesAt = 40;
constexpr std::size_t kAxesAt = 48;    // start and step of axes 1 to 3 as six f64
constexpr std::size_t kScalesAt = 96;  // three f64

// Bits 0 and 1 of the flags must both be set.
constexpr std::uint32_t kRequiredFlags = 3;
// The third axis spans a full turn of 360 units, to this tolerance.
constexpr double kThirdAxisSpan = 360.0;
constexpr double kThirdAxisSlack = 1e-9;

// Leaves the file member alone, so callers pair it with init_mapped_file or close_mapped_file.
void clear_grid_pointers(GridFile* grid) {
  grid->image = nullptr;
  grid->size = 0;
  grid->header = nullptr;
  grid->samples = nullptr;
}

}  // namespace

void init_grid_file(GridFile* grid) {
  if (grid == nullptr) return;
  clear_grid_pointers(grid);
  init_mapped_file(&grid->file);
}

void close_grid_file(GridFile* grid) {
  if (grid == nullptr) return;
  clear_grid_pointers(grid);
  close_mapped_file(&grid->file);
}

StatusCode open_grid_file(GridFile* grid, const std::string& path) {
  if (grid == nullptr || path.empty()) return kStatusInvalidArgument;
  // Closing first releases any file this holder had open, so a holder can be reopened on another
  // path.
  close_grid_file(grid);
  if (!open_mapped_file(&grid->file, path)) return kStatusFileNotFound;
  if (validate_grid_file(grid, get_mapped_file_data(grid->file), get_mapped_file_size(grid->file))) return kStatusOk;
  close_grid_file(grid);
  return kStatusBadFileFormat;
}

bool validate_grid_file(GridFile* grid, const unsigned char* bytes, std::uint64_t size) {
  // Every header field read below lies within the first 120 bytes, so this minimum size keeps all
  // of them inside the image.
  if (grid == nullptr || bytes == nullptr || size < kGridHeaderSize) return false;
  if (std::memcmp(bytes, "VLL1", 4) != 0 || load_u16_le(bytes + kVersionAt) != 1 ||
      load_u16_le(bytes + kHeaderSizeAt) != kGridHeaderSize ||
      (load_u32_le(bytes + kFlagsAt) & kRequiredFlags) != kRequiredFlags) {
    return false;
  }
  double start[3];
  double step[3];
  for (int axis = 0; axis < 3; ++axis) {
    start[axis] = load_f64_le(bytes + kAxesAt + 16 * axis);
    step[axis] = load_f64_le(bytes + kAxesAt + 16 * axis + 8);
  }
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(step[axis]) || !(step[axis] > 0.0)) return false;
  }
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(start[axis])) return false;
  }
  for (int axis = 0; axis < 3; ++axis) {
    const double scale = load_f64_le(bytes + kScalesAt + 8 * axis);
    if (!std::isfinite(scale) || !(scale > 0.0)) return false;
  }

  const std::uint64_t n1 = load_u32_le(bytes + kCountsAt);
  const std::uint64_t n2 = load_u32_le(bytes + kCountsAt + 4);
  const std::uint64_t n3 = load_u32_le(bytes + kCountsAt + 8);
  if (n1 == 0 || n2 == 0 || n3 < 2) return false;
  // n1 x n2 < 2^64 always; the third factor is checked by division so the product cannot wrap.
  const std::uint64_t n12 = n1 * n2;
  constexpr std::uint64_t kMaxSamples = 0x7FFFFFFFFFFFFFFFull;
  // Example: n1 x n2 = 2^40 and n3 = 2^24 give kMaxSamples / n3 = 2^39 - 1, which is below 2^40,
  // so the grid is refused before the multiplication.
  if (n12 > kMaxSamples / n3) return false;
  const std::uint64_t samples = n12 * n3;
  // samples <= 2^63 - 1, so twice it still fits.
  const std::uint64_t data_bytes = load_u64_le(bytes + kDataBytesAt);
  // Each sample is a signed 16-bit value, so the data must be exactly two bytes per sample.
  if (data_bytes != 2 * samples) return false;
  const std::uint64_t data_offset = load_u64_le(bytes + kDataOffsetAt);
  // data_offset > size is tested before size - data_offset, so the subtraction never wraps.
  if (data_offset < kGridHeaderSize || data_offset > size || size - data_offset < data_bytes) return false;
  if (data_offset % 2 != 0) return false;

  const double counts[2] = {static_cast<double>(n1), static_cast<double>(n2)};
  for (int axis = 0; axis < 2; ++axis) {
    const double last = start[axis] + (counts[axis] - 1.0) * step[axis];
    if (!std::isfinite(last) || last < start[axis]) return false;
  }
  // Example: n3 = 1440 with step 0.25 gives a span of 360.0 and passes; n3 = 1441 gives 360.25 and
  // is refused.
  const double span = static_cast<double>(n3) * step[2];
  if (!std::isfinite(span) || !(std::fabs(span - kThirdAxisSpan) <= kThirdAxisSlack)) return false;

  grid->image = bytes;
  grid->size = size;
  grid->header = bytes;
  grid->samples = bytes + data_offset;
  return true;
}

}  // namespace velmor
