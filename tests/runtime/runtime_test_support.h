#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/ephemeris_runtime.h"

namespace velmor::testing_support {

// Configures the process-wide runtime as the Python module starts it: packaged data on, no source paths, no data
// root. The packaged-data candidates are $VELMOR_DATA_ROOT, "data" and "../data"; CTest runs the tests from the
// build directory, where none of them exists, so the runtime then holds exactly the 28 built-in routes. Fails (with
// the reason) when the environment variable is set or a data directory was found and routes were added.
inline ::testing::AssertionResult configure_builtin_runtime() {
  if (const char* root = std::getenv("VELMOR_DATA_ROOT"); root != nullptr && root[0] != '\0') {
    return ::testing::AssertionFailure() << "VELMOR_DATA_ROOT is set (" << root << "); unset it for these tests";
  }
  RuntimeConfig config;
  runtime_config_init(&config);
  config.load_packaged_data = true;
  if (!configure_runtime(config)) return ::testing::AssertionFailure() << "configure_runtime failed";
  RuntimeSummary summary;
  if (!runtime_summary(&summary) || summary.route_count != 28) {
    return ::testing::AssertionFailure() << "expected the 28 built-in routes, found " << summary.route_count
                                         << " (a data directory \"data\" or \"../data\" beside the working directory?)";
  }
  return ::testing::AssertionSuccess();
}

// Configures the process-wide runtime as the module does for a context given `data_root` and `source_paths`
// (none by default): packaged data on (the data root, then $VELMOR_DATA_ROOT, "data" and "../data", and the built-in
// routes).
inline ::testing::AssertionResult configure_data_root_runtime(const std::string& data_root,
                                                              const std::vector<std::string>& source_paths = {}) {
  std::vector<const char*> names;
  for (const std::string& p : source_paths) names.push_back(p.c_str());
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = names.data();
  config.source_path_count = names.size();
  config.data_root = data_root.c_str();
  config.load_packaged_data = true;
  if (!configure_runtime(config)) return ::testing::AssertionFailure() << "configure_runtime failed for " << data_root;
  return ::testing::AssertionSuccess();
}

// Configures the process-wide runtime with the source paths given and no packaged data.
inline ::testing::AssertionResult configure_source_paths_runtime(const std::vector<std::string>& paths) {
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = names.data();
  config.source_path_count = names.size();
  config.load_packaged_data = false;
  if (!configure_runtime(config)) return ::testing::AssertionFailure() << "configure_runtime failed";
  return ::testing::AssertionSuccess();
}

// Configures the process-wide runtime with `path` as its one source path and no packaged data.
inline ::testing::AssertionResult configure_source_path_runtime(const std::string& path) {
  return configure_source_paths_runtime({path});
}

}  // namespace velmor::testing_support
