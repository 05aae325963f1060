#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

// Configures the process-wide runtime with `path` as its one source path and no packaged data.
inline ::testing::AssertionResult configure_source_path_runtime(const std::string& path) {
  RuntimeConfig config;
  runtime_config_init(&config);
  const char* paths[] = {path.c_str()};
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  if (!configure_runtime(config)) return ::testing::AssertionFailure() << "configure_runtime failed for " << path;
  return ::testing::AssertionSuccess();
}

}  // namespace velmor::testing_support
