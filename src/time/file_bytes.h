#pragma once
#include <cstdint>
#include <vector>

#include "time/status.h"

namespace velmor {

// Reads a whole file into `out` (replacing its contents). 0 on success; -1 for a null path or output; -2001 when the
// file cannot be opened; -2002 when its size is 0 or above 2147483647 bytes; -1003 when reading fails after opening;
// -2 on memory exhaustion and -3 on any other exception. `out` is written only on success.
StatusCode read_file_bytes(const char* path, std::vector<std::uint8_t>* out);

}  // namespace velmor
