#pragma once
#include "runtime/ephemeris_runtime.h"
#include "runtime/route_registry.h"

namespace velmor {

// The data-file half of a configuration, into the new registry: every explicit source path in order (each must
// yield routes; strict discovery as configured), then, with packaged data on, the data roots that are not source
// paths, whose routes never overlap coverage already registered. False when source_path_count is set with null
// source_paths or a source path fails; data roots never fail it.
bool register_configured_sources(const RuntimeConfig& config, RuntimeRegistry* registry);

}  // namespace velmor
