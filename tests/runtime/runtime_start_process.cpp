// Each test here runs in a process of its own (one per test, by CTest), so it meets the process-wide runtime before
// anything has configured it.
#include <gtest/gtest.h>

#include "runtime/ephemeris_runtime.h"
#include "runtime/kernel_names.h"
#include "runtime/runtime_test_support.h"

namespace velmor {
namespace {

RouteRequest moon_from_earth() {
  RouteRequest q;
  q.target = 301;
  q.center = 399;
  q.frame = 1;
  EXPECT_TRUE(sjd_from_jd(2451600.25, &q.time));
  q.parts = 1;
  return q;
}

// A query is the first use: it creates the runtime, which holds its policies and a cache but no route at all.
TEST(RuntimeStart, FirstQueryFindsAnEmptyRuntimeWithItsPolicies) {
  StateResult r;
  EphemerisDiagnostic d;
  EXPECT_EQ(runtime_query_state(moon_from_earth(), &r, &d), kStatusNoRoute);
  EXPECT_EQ(d.status, kStatusNoRoute);
  EXPECT_EQ(d.target_id, 301);
  EXPECT_EQ(d.center_id, 399);
  RuntimeSummary s;
  ASSERT_TRUE(runtime_summary(&s));
  EXPECT_EQ(s.route_count, 0u);
  EXPECT_EQ(s.cache_capacity, 512u);
  EXPECT_FALSE(s.has_eop);
  EXPECT_EQ(s.eop_source_kind, kEopSourceNone);
  EXPECT_FALSE(s.has_grid);
  const RoutePolicy* p = runtime_find_policy(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->specs.size(), 53u);
  // The one road tests take to the module's starting state.
  ASSERT_TRUE(testing_support::configure_builtin_runtime());
  EXPECT_EQ(runtime_query_state(moon_from_earth(), &r, &d), kStatusOk);
}

// The policy lookup creates the runtime too: key 0 is the default policy before any configuration.
TEST(RuntimeStart, PolicyLookupBeforeAnyConfiguration) {
  const RoutePolicy* p = runtime_find_policy(0);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->specs.empty());
  EXPECT_EQ(p->specs.front().source_id, spk_product_key(0, 442));
  RuntimeSummary s;
  ASSERT_TRUE(runtime_summary(&s));
  EXPECT_EQ(s.route_count, 0u);
}

// A configuration may be the first use as well; without packaged data it leaves the runtime without routes.
TEST(RuntimeStart, FirstConfigurationWithoutPackagedData) {
  RuntimeConfig c;
  runtime_config_init(&c);
  c.load_packaged_data = false;
  c.cache_capacity = 0;
  ASSERT_TRUE(configure_runtime(c));
  RuntimeSummary s;
  ASSERT_TRUE(runtime_summary(&s));
  EXPECT_EQ(s.route_count, 0u);
  EXPECT_EQ(s.cache_capacity, 512u);  // 0 means the default
  StateResult r;
  EXPECT_EQ(runtime_query_state(moon_from_earth(), &r, nullptr), kStatusNoRoute);
}

}  // namespace
}  // namespace velmor
