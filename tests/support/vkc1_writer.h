#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

// Valid Kepler catalogs of any number of objects for tests and benchmarks: object i is body 1000000 + i about the
// Sun (method id 1, frame 1) with one element set of its own over the catalog's whole span, rows back to back after
// the header, no name index, a pool of one empty string.
namespace velmor::test_support {

inline constexpr double kCatalogStartJd = 2451000.5;
inline constexpr double kCatalogEndJd = 2453000.5;

inline std::vector<std::uint8_t> vkc1_catalog_bytes(std::uint32_t objects) {
  constexpr std::uint64_t kHeader = 196, kObject = 64, kElement = 80;
  const std::uint64_t objects_at = kHeader;
  const std::uint64_t elements_at = objects_at + kObject * objects;
  const std::uint64_t pool_at = elements_at + kElement * objects;
  std::vector<std::uint8_t> out(pool_at + 1, 0);
  auto put = [&out](std::uint64_t at, const auto& value) { std::memcpy(out.data() + at, &value, sizeof value); };
  std::memcpy(out.data(), "VKC1", 4);
  put(4, std::uint32_t{1});
  put(12, objects);
  put(16, objects);
  put(20, std::uint32_t{0});
  put(28, objects_at);
  put(36, elements_at);
  put(44, pool_at);  // no index rows
  put(52, pool_at);
  put(60, std::uint64_t{1});
  put(68, kCatalogStartJd);
  put(76, kCatalogEndJd);
  put(96, std::int32_t{1});  // source tag
  for (std::uint32_t i = 0; i < objects; ++i) {
    const std::uint64_t o = objects_at + kObject * i;
    put(o, static_cast<std::int32_t>(1000000 + i));
    put(o + 4, std::int32_t{10});
    put(o + 8, std::uint32_t{1});
    put(o + 12, std::uint32_t{1});
    put(o + 16, kCatalogStartJd);
    put(o + 24, kCatalogEndJd);
    put(o + 32, i);
    put(o + 36, std::uint32_t{1});
    const std::uint64_t e = elements_at + kElement * i;
    const double set[10] = {kCatalogStartJd, kCatalogEndJd, 2452000.5, 2.9591220828559093e-4,
                            1.5 + 1e-6 * i, 0.1, 0.2, 0.3, 0.4, 1e-3 * (i % 6000)};
    std::memcpy(out.data() + e, set, sizeof set);
  }
  return out;
}

}  // namespace velmor::test_support
