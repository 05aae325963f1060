#include "python/runtime_settings.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ephemeris_runtime.h"

namespace velmor::python {

namespace {

// The block cache of the module's runtime: larger than the runtime's default, for bulk use.
constexpr std::uint64_t kModuleCacheCapacity = 4096;

// Settings of the last successful configuration, changed only all together and only after success.
struct RememberedSettings {
  std::mutex mutex;
  std::vector<std::string> source_paths;
  std::string data_root;
  bool load_packaged_data = true;
  bool strict_discovery = false;
  bool configured = false;
};

RememberedSettings& remembered_settings() {
  static RememberedSettings settings;
  return settings;
}

// Paths compare byte for byte as passed: a trailing separator or another spelling of the same place differs.
bool same_settings(const RememberedSettings& r, const std::vector<std::string>& source_paths,
                   const std::string& data_root, bool load_packaged_data, bool strict_discovery) {
  return r.configured && r.source_paths == source_paths && r.data_root == data_root &&
         r.load_packaged_data == load_packaged_data && r.strict_discovery == strict_discovery;
}

}  // namespace

void configure_runtime_for_settings(const std::vector<std::string>& source_paths, const std::string& data_root,
                                    bool load_packaged_data, bool strict_discovery) {
  RememberedSettings& r = remembered_settings();
  const std::lock_guard<std::mutex> lock(r.mutex);
  if (same_settings(r, source_paths, data_root, load_packaged_data, strict_discovery)) return;
  std::vector<const char*> paths;
  paths.reserve(source_paths.size());
  for (const std::string& path : source_paths) paths.push_back(path.c_str());
  RuntimeConfig config;
  runtime_config_init(&config);
  config.cache_capacity = kModuleCacheCapacity;
  config.source_paths = paths.empty() ? nullptr : paths.data();
  config.source_path_count = paths.size();
  config.data_root = data_root.empty() ? nullptr : data_root.c_str();
  config.load_packaged_data = load_packaged_data;
  config.use_builtin_eop = false;
  config.strict_discovery = strict_discovery;
  if (!configure_runtime(config)) throw std::runtime_error("BaZi ephemeris runtime initialization failed");
  std::vector<std::string> kept_paths = source_paths;
  std::string kept_root = data_root;
  r.source_paths.swap(kept_paths);
  r.data_root.swap(kept_root);
  r.load_packaged_data = load_packaged_data;
  r.strict_discovery = strict_discovery;
  r.configured = true;
}

}  // namespace velmor::python
