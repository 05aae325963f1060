#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/builtin_discovery_handlers.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"
#include "runtime/temp_tree.h"
#include "time/field_hash.h"
#include "time/little_endian.h"

// What the tests of a data root's index make of indexes: images changed and sealed again, and the routes an index
// would claim for a file of another content. The images are the writer's layout (entries from byte 128, the pool
// after them).
namespace velmor::test_support {

// The image with its checksum computed again as the writer computes it (FNV-1a 64 with its own 8 bytes zero), the
// rest of the reserved bytes kept, so that a change made to it faces the other checks alone. An image shorter than
// the header is left as it is.
inline std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> image) {
  if (image.size() < 128) return image;
  std::memcpy(image.data() + 64, "OPC1SUM1", 8);
  std::memset(image.data() + 72, 0, 8);
  const std::uint64_t checksum = fnv1a64(image.data(), image.size());
  std::memcpy(image.data() + 72, &checksum, 8);
  return image;
}

// The image with the second its root's listing began in and the checksum over it zeroed: what two indexes written
// for the same files at different times share.
inline std::vector<std::uint8_t> without_listing_second(std::vector<std::uint8_t> image) {
  if (image.size() < 96) return image;
  std::fill(image.begin() + 72, image.begin() + 80, 0);
  std::fill(image.begin() + 88, image.begin() + 96, 0);
  return image;
}

// Every field that discovery gives a route, compared route by route.
inline void expect_same_routes(const std::vector<EphemerisRoute>& a, const std::vector<EphemerisRoute>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].block_key, b[i].block_key);
    EXPECT_EQ(a[i].source, b[i].source);
    EXPECT_EQ(a[i].target, b[i].target);
    EXPECT_EQ(a[i].center, b[i].center);
    EXPECT_EQ(a[i].method_id, b[i].method_id);
    EXPECT_EQ(a[i].frame, b[i].frame);
    EXPECT_EQ(a[i].method_kind, b[i].method_kind);
    EXPECT_EQ(a[i].jd_start, b[i].jd_start);
    EXPECT_EQ(a[i].jd_end, b[i].jd_end);
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].block_mode, b[i].block_mode);
    EXPECT_EQ(a[i].block_epoch, b[i].block_epoch);
    EXPECT_EQ(a[i].block_step, b[i].block_step);
    EXPECT_EQ(a[i].block_first, b[i].block_first);
    EXPECT_EQ(a[i].block_count, b[i].block_count);
    EXPECT_EQ(a[i].catalog_index, b[i].catalog_index);
  }
}

// The relative path of each entry of the image, in entry order.
inline std::vector<std::string> entry_paths(const std::vector<std::uint8_t>& image) {
  const std::uint32_t count = load_u32_le(image.data() + 12);
  const std::uint64_t pool_offset = load_u64_le(image.data() + 24);
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = load_u32_le(image.data() + 128 + 136 * i + 64);
    out.emplace_back(reinterpret_cast<const char*>(image.data() + pool_offset + at));
  }
  return out;
}

// The same image with entry i's path replaced by paths[i] (the pool rebuilt, offsets and size updated).
inline std::vector<std::uint8_t> with_paths(const std::vector<std::uint8_t>& image,
                                            const std::vector<std::string>& paths) {
  const std::uint32_t count = load_u32_le(image.data() + 12);
  const std::uint64_t pool_offset = load_u64_le(image.data() + 24);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(pool_offset));
  std::vector<std::uint8_t> pool(1, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::uint32_t>(pool.size());
    std::memcpy(out.data() + 128 + 136 * i + 64, &at, 4);
    pool.insert(pool.end(), paths[i].begin(), paths[i].end());
    pool.push_back(0);
  }
  out.insert(out.end(), pool.begin(), pool.end());
  const std::uint64_t pool_size = pool.size();
  std::memcpy(out.data() + 32, &pool_size, 8);
  return out;
}

// The image without the entries of the file at `relative` (count, offsets, pool and size updated).
inline std::vector<std::uint8_t> without_entries_of(const std::vector<std::uint8_t>& image,
                                                    const std::string& relative) {
  const std::vector<std::string> paths = entry_paths(image);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + 128);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == relative) continue;
    const auto entry = image.begin() + static_cast<std::ptrdiff_t>(128 + 136 * i);
    out.insert(out.end(), entry, entry + 136);
    kept.push_back(paths[i]);
  }
  const auto count = static_cast<std::uint32_t>(kept.size());
  const std::uint64_t pool_offset = out.size();
  std::memcpy(out.data() + 12, &count, 4);
  std::memcpy(out.data() + 24, &pool_offset, 8);
  return with_paths(out, kept);
}

// Writes to `path` the image with each of its entries repeated `copies` times in a row, each copy with its own
// path in the pool as the writer lays them out, sealed again; the image is written as it is made, never held whole.
// False when the file cannot be written.
inline bool write_repeated_entries(const std::string& path, const std::vector<std::uint8_t>& image,
                                   std::uint32_t copies) {
  const std::uint32_t count = load_u32_le(image.data() + 12);
  const std::vector<std::string> paths = entry_paths(image);
  const std::uint64_t total = std::uint64_t{count} * copies;
  std::uint64_t pool_size = 1;
  for (const std::string& p : paths) pool_size += (p.size() + 1) * std::uint64_t{copies};
  std::vector<std::uint8_t> header(image.begin(), image.begin() + 128);
  const auto total32 = static_cast<std::uint32_t>(total);
  const std::uint64_t pool_offset = 128 + 136 * total;
  std::memcpy(header.data() + 12, &total32, 4);
  std::memcpy(header.data() + 24, &pool_offset, 8);
  std::memcpy(header.data() + 32, &pool_size, 8);
  std::memcpy(header.data() + 64, "OPC1SUM1", 8);
  std::memset(header.data() + 72, 0, 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t checksum = kFnv1aOffsetBasis;
  auto put = [&](const void* bytes, std::size_t size) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    checksum = fnv1a64_update(checksum, bytes, size);
  };
  put(header.data(), header.size());
  std::uint32_t at = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t entry[136];
    std::memcpy(entry, image.data() + 128 + 136 * std::size_t{i}, 136);
    for (std::uint32_t c = 0; c < copies; ++c) {
      std::memcpy(entry + 64, &at, 4);
      put(entry, sizeof entry);
      at += static_cast<std::uint32_t>(paths[i].size() + 1);
    }
  }
  put("", 1);
  for (const std::string& p : paths) {
    for (std::uint32_t c = 0; c < copies; ++c) put(p.c_str(), p.size() + 1);
  }
  out.seekp(72);
  out.write(reinterpret_cast<const char*>(&checksum), 8);
  out.close();
  return static_cast<bool>(out);
}

// The routes a scan finds in `bytes` written at `relative` under a directory of their own, their paths moved to
// `root`: what an index of the root claims for a file there holding `bytes`, whatever the file holds.
inline std::vector<EphemerisRoute> routes_of_content(const TempTree& tree, const std::string& root,
                                                     const std::string& relative,
                                                     const std::vector<std::uint8_t>& bytes) {
  static int directories = 0;
  const std::string elsewhere = tree.mkdir("claimed_" + std::to_string(directories++));
  tree.write(elsewhere.substr(tree.path().size() + 1) + "/" + relative, bytes);
  std::vector<EphemerisRoute> routes;
  EXPECT_TRUE(discover_routes(elsewhere, builtin_handlers(), true, &routes));
  for (EphemerisRoute& r : routes) r.path = root + r.path.substr(elsewhere.size());
  return routes;
}

}  // namespace velmor::test_support
