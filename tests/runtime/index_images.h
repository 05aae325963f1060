#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/builtin_discovery_handlers.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"
#include "runtime/temp_tree.h"
#include "time/field_hash.h"

// What the tests of a data root's index make of indexes: an image sealed again after a change, and the routes an
// index would claim for a file of another content.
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
