#pragma once
#include <cstdint>

namespace velmor {

// One gzip member holding an IERS finals2000A text, compiled into the library (builtin_eop_tables.cpp).
const std::uint8_t* builtin_eop_gzip_data();
std::int32_t builtin_eop_gzip_size();

}  // namespace velmor
