#include "time/gzip_member.h"

#include <zlib.h>

#include <cstddef>
#include <new>

#include "time/little_endian.h"

namespace velmor {
namespace {

// RFC 1952 header flags.
constexpr std::uint8_t kFlagHeaderCrc = 2;
constexpr std::uint8_t kFlagExtra = 4;
constexpr std::uint8_t kFlagName = 8;
constexpr std::uint8_t kFlagComment = 16;
constexpr std::uint8_t kFlagsReserved = 0xE0;

constexpr std::int32_t kMinMemberSize = 18;  // 10-byte header plus 8-byte trailer
constexpr std::int32_t kTrailerSize = 8;

// Deflate's ceiling: a 258-byte match coded in two bits expands each input byte to at most 1032 output bytes
// (zlib's technical notes). A trailer that claims more cannot describe the given data.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// Output handed to the inflater per call; avail_out is a 32-bit count.
constexpr std::size_t kInflateChunk = std::size_t{1} << 30;

// Offset just past the zero byte that ends a string field starting at pos, or -1 when none lies before end.
std::int32_t skip_zero_terminated(const std::uint8_t* data, std::int32_t pos, std::int32_t end) {
  for (std::int32_t i = pos; i < end; ++i) {
    if (data[i] == 0) return i + 1;
  }
  return -1;
}

// Offset of the first deflate byte, or -1 when the header is malformed or leaves no deflate data before end.
std::int32_t deflate_start(const std::uint8_t* data, std::int32_t end) {
  const std::uint8_t flags = data[3];
  if ((flags & kFlagsReserved) != 0) return -1;
  std::int32_t pos = 10;
  if ((flags & kFlagExtra) != 0) {
    if (end < 12) return -1;
    const std::int32_t extra = static_cast<std::int32_t>(data[10]) | (static_cast<std::int32_t>(data[11]) << 8);
    pos = extra + 12;
    if (end < pos) return -1;
  }
  if ((flags & kFlagName) != 0) {
    pos = skip_zero_terminated(data, pos, end);
    if (pos < 0) return -1;
  }
  if ((flags & kFlagComment) != 0) {
    pos = skip_zero_terminated(data, pos, end);
    if (pos < 0) return -1;
  }
  if ((flags & kFlagHeaderCrc) != 0) {
    pos += 2;
    if (end < pos) return -1;
  }
  if (pos >= end) return -1;
  return pos;
}

// Inflates raw deflate data [in, in + in_size) into exactly expected bytes. False on an inflater error, a stream
// that does not end within the data, or one that would produce more or fewer than expected bytes.
bool inflate_exact(const std::uint8_t* in, std::uint32_t in_size, std::uint32_t expected,
                   std::vector<std::uint8_t>* work) {
  // One spare byte lets the inflater show that the stream runs past ISIZE, so the buffer never has to grow.
  const std::size_t capacity = static_cast<std::size_t>(expected) + 1;
  work->resize(capacity);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = in_size;
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK && produced < capacity) {
    const std::size_t room = capacity - produced;
    const uInt chunk = static_cast<uInt>(room < kInflateChunk ? room : kInflateChunk);
    stream.next_out = work->data() + produced;
    stream.avail_out = chunk;
    // Every call either makes progress or reports Z_BUF_ERROR, so the loop ends.
    rc = inflate(&stream, Z_NO_FLUSH);
    produced += chunk - stream.avail_out;
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END && produced == expected;
}

}  // namespace

bool gunzip_buffer(const std::uint8_t* data, std::int32_t length, std::vector<std::uint8_t>* out) {
  if (data == nullptr || out == nullptr || length < kMinMemberSize) return false;
  if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) return false;
  const std::int32_t end = length - kTrailerSize;
  const std::int32_t pos = deflate_start(data, end);
  if (pos < 0) return false;

  const std::uint32_t stored_crc = load_u32_le(data + end);
  const std::uint32_t isize = load_u32_le(data + end + 4);
  const std::uint32_t compressed = static_cast<std::uint32_t>(end - pos);
  if (static_cast<std::uint64_t>(isize) > compressed * kMaxDeflateRatio) return false;

  try {
    std::vector<std::uint8_t> work;
    if (!inflate_exact(data + pos, compressed, isize, &work)) return false;
    work.resize(isize);
    const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), work.data(), work.size());
    if (static_cast<std::uint32_t>(crc) != stored_crc) return false;
    out->swap(work);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace velmor
