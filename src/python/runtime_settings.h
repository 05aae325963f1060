#pragma once
// The module's side of the process-wide ephemeris runtime: every NativeBaziContext asks for its data-discovery
// settings, and the runtime is reconfigured only when they differ from those of the last successful configuration.
#include <string>
#include <vector>

namespace velmor::python {

// Configures the runtime for these settings (a block cache of 4096 slots, no Earth-orientation table or grid file)
// unless the last successful configuration asked for exactly the same ones: source paths and data root compared
// byte for byte as passed, and both flags. The settings are remembered only after success, all together. Throws
// std::runtime_error "BaZi ephemeris runtime initialization failed" when configure_runtime refuses (the runtime and
// the remembered settings stay as they were), and std::bad_alloc. Serialised by the binding mutex.
void configure_runtime_for_settings(const std::vector<std::string>& source_paths, const std::string& data_root,
                                    bool load_packaged_data, bool strict_discovery);

}  // namespace velmor::python
