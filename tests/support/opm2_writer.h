#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Plain OPM2 products of any size for tests and benchmarks: model kind 1, one scale for every coefficient, the
// coefficient fields either pseudo-random or a hole. The header, the directory, the small chunks and RCOF's header
// and width table come first and the bit data last, so a product whose fields are all zero can be a sparse file of
// any size that costs no disk space: zero fields are the coefficient 0, so the product is valid and every state in
// it is the origin.
namespace velmor::test_support {

struct Opm2Spec {
  std::int32_t target = 301;
  std::int32_t center = 399;
  double origin_jd = 2451545.0;
  double segment_days = 1.0;
  std::uint64_t segments = 16;
  std::vector<std::uint8_t> widths = std::vector<std::uint8_t>(3 * 4, 20);  // 3n, component-major
  double scale = 1e-3;  // km per unit of every coefficient
  bool zero_fields = false;
  std::uint64_t seed = 1;
};

// Field value of coefficient j of component c of segment s (zig-zag coded, so any bits are a valid value).
inline std::uint64_t opm2_field_value(const Opm2Spec& spec, std::uint64_t c, std::uint64_t j, std::uint64_t s,
                                      unsigned width) {
  if (spec.zero_fields) return 0;
  std::uint64_t h = spec.seed * 0x9E3779B97F4A7C15ull ^ (s * 0xBF58476D1CE4E5B9ull) ^ (c << 56) ^ (j << 40);
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return width >= 64 ? h : h & ((std::uint64_t{1} << width) - 1);
}

namespace opm2_writer_detail {

inline void put(std::vector<std::uint8_t>* out, std::size_t at, const void* value, std::size_t n) {
  if (out->size() < at + n) out->resize(at + n);
  std::memcpy(out->data() + at, value, n);
}
template <typename T>
void put_le(std::vector<std::uint8_t>* out, std::size_t at, T value) {
  put(out, at, &value, sizeof value);  // the machines that run the tests are little-endian
}

}  // namespace opm2_writer_detail

// Bytes of the bit data, which start at the returned head's size.
inline std::uint64_t opm2_stream_bytes(const Opm2Spec& spec, int c) {
  const std::size_t n = spec.widths.size() / 3;
  std::uint64_t bits = 0;
  for (std::size_t j = 0; j < n; ++j) bits += spec.segments * spec.widths[c * n + j];
  return (bits + 7) / 8;
}

// The product's first bytes: everything but the bit data.
inline std::vector<std::uint8_t> opm2_head_bytes(const Opm2Spec& spec) {
  using opm2_writer_detail::put;
  using opm2_writer_detail::put_le;
  const std::uint16_t n = static_cast<std::uint16_t>(spec.widths.size() / 3);
  std::vector<std::uint8_t> out;
  const std::uint64_t directory = 28;
  const std::uint64_t ephe = directory + 6 * 32;
  const std::uint64_t grid = ephe + 48;
  const std::uint64_t domn = grid + 56;
  const std::uint64_t qntb = domn + 24;
  const std::uint64_t modl = qntb + 8 * (n + 1);
  const std::uint64_t rcof = modl;
  const std::uint64_t data = 24 + 3 * static_cast<std::uint64_t>(n);
  const std::uint64_t rcof_length = data + opm2_stream_bytes(spec, 0) + opm2_stream_bytes(spec, 1) +
                                    opm2_stream_bytes(spec, 2);
  put(&out, 0, "OPM2", 4);
  put_le<std::uint16_t>(&out, 4, 28);
  put_le<std::uint16_t>(&out, 6, 1);
  put_le<std::uint32_t>(&out, 8, 0);
  put_le<std::uint64_t>(&out, 12, directory);
  put_le<std::uint32_t>(&out, 20, 6);
  put_le<std::uint32_t>(&out, 24, 7);  // product number
  const struct {
    const char* tag;
    std::uint64_t offset, length;
  } chunks[] = {{"EPHE", ephe, 48}, {"GRID", grid, 56}, {"DOMN", domn, 24},
                {"QNTB", qntb, 8 * (n + 1u)}, {"MODL", modl, 0}, {"RCOF", rcof, rcof_length}};
  for (int i = 0; i < 6; ++i) {
    const std::size_t at = directory + 32 * i;
    put(&out, at, chunks[i].tag, 4);
    put_le<std::uint32_t>(&out, at + 4, 0);
    put_le<std::uint64_t>(&out, at + 8, chunks[i].offset);
    put_le<std::uint64_t>(&out, at + 16, chunks[i].length);
    put_le<std::uint64_t>(&out, at + 24, 0);
  }
  const double start = spec.origin_jd;
  const double end = spec.origin_jd + static_cast<double>(spec.segments) * spec.segment_days;
  put_le<std::int32_t>(&out, ephe, spec.target);
  put_le<std::int32_t>(&out, ephe + 4, spec.center);
  const std::uint32_t words[] = {1, 1, 1, 0, 3, 0};  // frame, fixed word, model kind, spare, components, unread
  for (int k = 0; k < 6; ++k) put_le<std::uint32_t>(&out, ephe + 8 + 4 * k, words[k]);
  put_le<double>(&out, ephe + 32, start);
  put_le<double>(&out, ephe + 40, end);
  put_le<std::uint64_t>(&out, grid, 0);
  put_le<std::int64_t>(&out, grid + 8, 0);
  put_le<std::uint64_t>(&out, grid + 16, spec.segments);
  put_le<double>(&out, grid + 24, spec.origin_jd);
  put_le<double>(&out, grid + 32, spec.segment_days);
  put_le<std::uint64_t>(&out, grid + 40, 0);
  put_le<std::uint64_t>(&out, grid + 48, 0);
  put_le<std::uint32_t>(&out, domn, 2);
  put_le<std::uint32_t>(&out, domn + 4, 0);
  put_le<double>(&out, domn + 8, 0.0);
  put_le<double>(&out, domn + 16, 0.0);
  put_le<std::uint16_t>(&out, qntb, 3);
  put_le<std::uint16_t>(&out, qntb + 2, n);
  put_le<std::uint32_t>(&out, qntb + 4, 1);
  for (std::uint16_t j = 0; j < n; ++j) put_le<double>(&out, qntb + 8 + 8 * j, spec.scale);
  put_le<std::uint16_t>(&out, rcof, 3);
  put_le<std::uint16_t>(&out, rcof + 2, n);
  put_le<std::uint32_t>(&out, rcof + 4, 3u * n);
  put_le<std::uint64_t>(&out, rcof + 8, 24);
  put_le<std::uint64_t>(&out, rcof + 16, data);
  put(&out, rcof + 24, spec.widths.data(), spec.widths.size());
  return out;
}

// The whole product in memory.
inline std::vector<std::uint8_t> opm2_product_bytes(const Opm2Spec& spec) {
  std::vector<std::uint8_t> out = opm2_head_bytes(spec);
  const std::size_t n = spec.widths.size() / 3;
  for (int c = 0; c < 3; ++c) {
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(opm2_stream_bytes(spec, c)), 0);
    std::uint64_t bit = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const unsigned w = spec.widths[c * n + j];
      for (std::uint64_t s = 0; s < spec.segments; ++s, bit += w) {
        // Least significant bit first, from bit `bit` of the stream on: at most 9 bytes take a field of 63 bits.
        const unsigned __int128 v = static_cast<unsigned __int128>(opm2_field_value(spec, c, j, s, w)) << (bit % 8);
        for (unsigned k = 0; k * 8 < w + bit % 8; ++k) stream[bit / 8 + k] |= static_cast<std::uint8_t>(v >> (8 * k));
      }
    }
    out.insert(out.end(), stream.begin(), stream.end());
  }
  return out;
}

// Writes the product to `path`: whole, or, with zero fields, its head and then a hole to its full size (a sparse
// file). False when the file cannot be written.
inline bool write_opm2_product(const std::string& path, const Opm2Spec& spec) {
  const std::vector<std::uint8_t> bytes = spec.zero_fields ? opm2_head_bytes(spec) : opm2_product_bytes(spec);
  const std::uint64_t size = bytes.size() + (spec.zero_fields ? opm2_stream_bytes(spec, 0) +
                                                                    opm2_stream_bytes(spec, 1) +
                                                                    opm2_stream_bytes(spec, 2)
                                                              : 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace velmor::test_support
