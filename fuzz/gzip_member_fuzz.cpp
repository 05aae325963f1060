// libFuzzer entry for the gzip member decoder; built by tools/fuzz.sh, not by the normal build.
#include "time/gzip_member.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  std::vector<std::uint8_t> out;
  const bool ok = velmor::gunzip_buffer(data, static_cast<std::int32_t>(size), &out);
  // A decoded member can never exceed deflate's expansion ceiling over the input.
  if (ok && out.size() > size * 1032) std::abort();
  return 0;
}
