#include "python/runtime_settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ephemeris_runtime.h"

namespace velmor::python {
namespace {

const std::string kKernel = std::string(VELMOR_SOURCE_DIR) + "/tests/data/spk/de421_excerpt.bsp";
constexpr std::uint64_t kSmallCache = 16;
constexpr std::uint64_t kModuleCache = 4096;

// Between two calls the runtime is configured directly with a small cache and no routes, so a call that skips
// reconfiguring leaves that cache behind and one that reconfigures installs the module's.
void configure_directly() {
  RuntimeConfig config;
  runtime_config_init(&config);
  config.cache_capacity = kSmallCache;
  config.load_packaged_data = false;
  ASSERT_TRUE(configure_runtime(config));
}

RuntimeSummary summary() {
  RuntimeSummary s;
  EXPECT_TRUE(runtime_summary(&s));
  return s;
}

void restore_default_runtime() {
  RuntimeConfig config;
  runtime_config_init(&config);
  ASSERT_TRUE(configure_runtime(config));
}

TEST(ModuleRuntimeSettings, ReconfiguresOnlyWhenTheSettingsChange) {
  struct Step { std::vector<std::string> paths; std::string root; bool packaged, strict, reconfigures; };
  const Step kSteps[] = {
      {{kKernel}, "", false, false, true},   // the first configuration
      {{kKernel}, "", false, false, false},  // the same settings
      {{kKernel + "/"}, "", false, false, true},  // a trailing separator is another setting (same file)
      {{kKernel + "/"}, "", false, true, true},   // strict discovery
      {{kKernel + "/"}, "", true, true, true},    // packaged data
      {{kKernel + "/"}, "settings-test-missing-root", true, true, true},
      {{kKernel + "/"}, "settings-test-missing-root", true, true, false},
      {{}, "settings-test-missing-root", true, true, true},  // fewer source paths
      {{}, "settings-test-missing-root", true, true, false},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message() << step.paths.size() << " paths, root '" << step.root << "', packaged "
                                    << step.packaged << ", strict " << step.strict);
    configure_directly();
    configure_runtime_for_settings(step.paths, step.root, step.packaged, step.strict);
    const RuntimeSummary s = summary();
    EXPECT_EQ(s.cache_capacity, step.reconfigures ? kModuleCache : kSmallCache);
    if (!step.reconfigures) continue;
    // The module never asks for an Earth-orientation table or a grid file.
    EXPECT_FALSE(s.has_eop);
    EXPECT_FALSE(s.has_grid);
    // The excerpt alone gives its 8 SPK routes; packaged data adds the built-in ones.
    if (step.packaged) {
      EXPECT_GE(s.route_count, step.paths.empty() ? 28u : 36u);
    } else {
      EXPECT_EQ(s.route_count, step.paths.empty() ? 0u : 8u);
    }
  }
  restore_default_runtime();
}

TEST(ModuleRuntimeSettings, FailedConfigurationIsNotRemembered) {
  const std::vector<std::string> missing = {kKernel + ".missing"};
  configure_runtime_for_settings({kKernel}, "failure-test-missing-root", false, false);
  ASSERT_EQ(summary().route_count, 8u);
  try {
    configure_runtime_for_settings(missing, "", true, false);
    FAIL() << "a missing source path configured";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BaZi ephemeris runtime initialization failed");
  }
  // The runtime kept its routes; the failed settings were not remembered, so they are tried again, and the old
  // ones still count as configured.
  EXPECT_EQ(summary().route_count, 8u);
  EXPECT_EQ(summary().cache_capacity, kModuleCache);
  configure_directly();
  EXPECT_THROW(configure_runtime_for_settings(missing, "", true, false), std::runtime_error);
  configure_runtime_for_settings({kKernel}, "failure-test-missing-root", false, false);
  EXPECT_EQ(summary().cache_capacity, kSmallCache);
  restore_default_runtime();
}

}  // namespace
}  // namespace velmor::python
