#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/data_root_listing.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"

// Writing a data root's index. An index file is never written into: a fresh file takes its place.
namespace velmor {

// Puts a file holding `bytes` at `path`: a temporary file in the same directory created exclusively under a name of
// its own (the path, ".tmp." and 16 random hexadecimal digits), written and closed with every step checked, then
// renamed over the path (a link standing there is replaced, never followed; a file with other links keeps its bytes
// under them). False when nothing was put there; the temporary file is then removed.
bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes the index of `routes` to `index_path` from a listing of the root taken now, each entry with its file's
// identity as listed (build_data_root_index_image says which routes can be stored), when the listing is indexable
// (data_root_listing.h): an index that no reader would trust is not written; and when every listed file had settled
// as the listing began, so that no index vouches for bytes a write still in progress may have torn. Before it
// writes, temporary files of index writers beside `index_path` (by the names writers give them, this one's or an
// earlier version's, never another file's) that were not modified for an hour, which no live writer still uses, are
// removed (a writer killed before its rename leaves one). For routes found otherwise than by a scan of the root,
// which this cannot check: a scan writes through write_scanned_index. False when nothing was written.
bool write_data_root_index(const std::string& index_path, const std::string& root,
                           const std::vector<EphemerisRoute>& routes);

// Writes the index of a complete scan as write_data_root_index writes one: `routes` as discover_routes found them with
// `report`, from the listing `listed` taken before the scan. Nothing is written unless every file that gave routes is
// listed with the identity its handler read it as (the descriptor's): a file replaced between the listing and its
// reading, or reached through a link flipped meanwhile, gave routes of other bytes than the listed ones. False when
// nothing was written.
bool write_scanned_index(const std::string& index_path, const std::string& root,
                         const std::vector<EphemerisRoute>& routes, const DataRootListing& listed,
                         const DiscoveryReport& report);

}  // namespace velmor
