#pragma once
#include <vector>

#include "runtime/discovery.h"

namespace velmor::test_support {

// The built-in discovery handlers, as register_builtin_discovery_handlers appends them (OPM2, SPK, VKE1, VKC1).
inline std::vector<DiscoveryHandler> builtin_handlers() {
  std::vector<DiscoveryHandler> h;
  register_builtin_discovery_handlers(&h);
  return h;
}

}  // namespace velmor::test_support
