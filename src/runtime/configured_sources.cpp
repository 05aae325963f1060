#include "runtime/configured_sources.h"

namespace velmor {

// Without data discovery no path can yield a route, so any explicit source path fails and no data root is read.
bool register_configured_sources(const RuntimeConfig& config, RuntimeRegistry* registry) {
  if (registry == nullptr) return false;
  return config.source_path_count == 0;
}

}  // namespace velmor
