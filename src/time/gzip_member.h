#pragma once
#include <cstdint>
#include <vector>

namespace velmor {

// Decodes one gzip member (RFC 1952) held in data[0, length): the header at the start, the CRC-32 and ISIZE
// trailer in the last 8 bytes. True and `out` replaced by the decoded bytes when the deflate stream ends, the decoded
// length equals ISIZE and the CRC-32 matches; false, `out` untouched, for anything else. An ISIZE beyond what deflate
// can expand the given data to is refused before any allocation, and decoding stops as soon as the output would pass
// ISIZE. Memory exhaustion is reported as false.
bool gunzip_buffer(const std::uint8_t* data, std::int32_t length, std::vector<std::uint8_t>* out);

}  // namespace velmor
