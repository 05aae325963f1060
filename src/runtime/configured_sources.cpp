/*
 * Registers explicit source paths in order, then the candidate data roots that do not name one of
 * those source directories.
 */
#include "runtime/configured_sources.h"

#include <string>
#include <vector>

#include "runtime/data_paths.h"
#include "runtime/source_paths.h"

namespace velmor {

bool register_configured_sources(const RuntimeConfig& config, RuntimeRegistry* registry) {
  if (registry == nullptr) return false;
  if (config.source_path_count != 0 && config.source_paths == nullptr) return false;
  try {
    // Source directories are kept trimmed and unique, so a data root naming the same directory is
    // skipped below instead of being registered twice.
    std::vector<std::string> excluded;
    for (std::uint64_t i = 0; i < config.source_path_count; ++i) {
      const char* path = config.source_paths[i];
      if (path != nullptr) add_unique_directory(&excluded, path);
      // A null entry is not excluded but is still handed on. The first failing source path ends
      // the call before any data root is considered.
      if (!register_source_path(path, config.strict_discovery, registry)) return false;
    }
    std::vector<std::string> candidates;
    collect_data_roots(config.data_root, config.load_packaged_data, &candidates);
    std::vector<std::string> roots;
    for (const std::string& candidate : candidates) {
      bool is_source_path = false;
      for (const std::string& e : excluded) is_source_path = is_source_path || same_directory(candidate, e);
      if (!is_source_path) roots.push_back(candidate);
    }
    // Data roots may be missing, unreadable or empty: what they give is taken, and they never fail the call.
    register_data_roots(roots, registry);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
