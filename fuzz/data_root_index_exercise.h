// Drives the data-root index reader over one untrusted image against a fixed root listing; shared by the libFuzzer
// target and the corpus replay test.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/data_paths.h"
#include "runtime/data_root_index.h"
#include "time/little_endian.h"

namespace velmor {

struct IndexExerciseResult {
  bool accepted = false;
  std::size_t routes = 0;
  // Every accepted route names a listed file of the root, in scan order, with a valid kind, and every listed file
  // is named.
  bool sound = true;
};

// The listing every image is read against: one file of each kind, one nested, all of one modification time and
// one change time half a second later, on one device with inodes 11 to 14, listed in the second after.
inline DataRootListing index_exercise_listing(std::uint64_t fingerprint) {
  auto file = [](const char* path, std::uint64_t size, std::uint64_t inode) {
    return ListedFile{path, FileIdentity{2049, inode, size, 1700000000, 0, 1700000000, 500000000}};
  };
  DataRootListing listing;
  listing.files = {file("a.bsp", 1024, 11), file("b/c.opm2", 100, 12), file("d.vke1", 10, 13),
                   file("e.vkc1", 200, 14)};
  listing.fingerprint = fingerprint;
  listing.listed_second = 1700000001;
  return listing;
}

inline IndexExerciseResult exercise_index_image(const std::uint8_t* data, std::size_t size) {
  IndexExerciseResult r;
  // The fingerprint the image claims is taken as the root's, so that the checks past it are reached.
  const std::uint64_t fingerprint = size >= 48 ? load_u64_le(data + 40) : 0;
  const DataRootListing listing = index_exercise_listing(fingerprint);
  std::vector<EphemerisRoute> routes;
  r.accepted = parse_data_root_index(data, size, "root", listing, &routes);
  r.routes = routes.size();
  if (r.accepted == routes.empty()) r.sound = false;
  std::string previous_path;
  std::int32_t previous_word = 0;
  std::vector<bool> named(listing.files.size(), false);
  for (const EphemerisRoute& route : routes) {
    std::string relative;
    if (!relative_to_root("root", route.path, &relative)) r.sound = false;
    bool listed = false;
    for (std::size_t k = 0; k < listing.files.size(); ++k) {
      if (listing.files[k].relative_path != relative) continue;
      listed = true;
      named[k] = true;
    }
    if (!listed || !is_contained_relative_path(relative)) r.sound = false;
    if (index_method_kind(static_cast<std::uint32_t>(route.method_kind)) == 0) r.sound = false;
    if (route.target == route.center || route.frame != 1 || !(route.jd_start < route.jd_end)) r.sound = false;
    if (route.method_kind == kMethodKeplerCatalogEntry && route.source.source_key != route.catalog_index) {
      r.sound = false;
    }
    if (route.path < previous_path || (route.path == previous_path && route.block_key.block < previous_word)) {
      r.sound = false;
    }
    previous_path = route.path;
    previous_word = route.block_key.block;
  }
  if (r.accepted && std::find(named.begin(), named.end(), false) != named.end()) r.sound = false;
  return r;
}

}  // namespace velmor
