/*
 * Compresses a byte vector into one in-memory gzip member, so tests can build gzip input from
 * known plain bytes.
 */
#pragma once
#include <zlib.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::test_support {

// One gzip member of `plain`, written by zlib's own gzip framing.
inline std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& plain) {
  z_stream z{};
  // Window bits 15 + 16 select gzip framing instead of a zlib header; level 9 is maximum
  // compression.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound plus 32 bytes of slack lets the single Z_FINISH call end the stream; otherwise
  // deflate would not return Z_STREAM_END.
  std::vector<std::uint8_t> out(deflateBound(&z, plain.size()) + 32);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace velmor::test_support
