// libFuzzer target: a grid image through header validation, then a read of its first and last sample.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/vll1_grid.h"
#include "time/little_endian.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> image(data, data + size);
  velmor::GridFile grid;
  if (!velmor::validate_grid_file(&grid, image.data(), image.size())) return 0;
  const std::uint64_t bytes = velmor::load_u64_le(grid.header + 40);
  volatile std::uint16_t sink = velmor::load_u16_le(grid.samples);
  sink = velmor::load_u16_le(grid.samples + bytes - 2);
  (void)sink;
  return 0;
}
