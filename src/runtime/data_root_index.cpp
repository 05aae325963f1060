#include "runtime/data_root_index.h"

#include "runtime/data_paths.h"

namespace velmor {

bool load_data_root_index(const std::string& index_path, const std::string& root,
                          std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  if (index_path.empty() || root.empty()) return false;
  try {
    DataRootListing listing;
    return list_data_root(root, &listing) && read_trusted_index(index_path, root, listing, routes);
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool discover_routes_with_index(const std::string& root, const std::string& index_path,
                                const std::vector<DiscoveryHandler>& handlers, bool strict,
                                std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  try {
    // One listing serves both the index check and, taken before the scan, the versions the scan must have read.
    DataRootListing listing;
    const bool listed = list_data_root(root, &listing);
    if (!index_path.empty() && listed && read_trusted_index(index_path, root, listing, routes)) return true;
    DiscoveryReport report;
    if (!discover_routes(root, handlers, strict, routes, &report)) return false;
    // Only a complete scan may stand for the root: an index of a scan that skipped files would be accepted later,
    // by strict discovery too, as if those files held nothing.
    if (!index_path.empty() && listed && write_scanned_index(index_path, root, *routes, listing, report)) {
      forget_distrusted_files(listing);
    }
    return true;
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool scan_indexed_directory(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                            std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  try {
    std::string index_path;
    if (!is_data_root(directory, &index_path)) return false;
    return discover_routes_with_index(directory, index_path, handlers, strict, routes);
  } catch (...) {
    routes->clear();
    return false;
  }
}

}  // namespace velmor
