/*
 * Tests the process-wide runtime: defaults from runtime_config_init, route policies that exist
 * before any configuration, configure_runtime loading packaged routes, Earth orientation, a grid
 * and a cache, and state queries answered through policies. The configuration persists across
 * tests, so each test that reconfigures ends by calling configure_builtin_runtime to leave the
 * built-in setup for the next one. runtime_summary reports what the last successful
 * configure_runtime installed, and a failed call must leave that report and query answers
 * unchanged.
 */
#include "runtime/ephemeris_runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"

namespace velmor {
namespace {

using testing_support::builtin_pair_state;
using testing_support::configure_builtin_runtime;
using testing_support::distance;
using testing_support::request;
using testing_support::tdb;

const std::string kEopFixture = std::string(VELMOR_SOURCE_DIR) + "/tests/time/fixtures/finals2000A_excerpt.txt";
// A valid grid file, also used below as an Earth-orientation file of the wrong kind.
const std::string kGridFixture = std::string(VELMOR_SOURCE_DIR) + "/tests/fuzz_corpus/vll1/valid_small.vll1";

RuntimeConfig packaged() {
  RuntimeConfig c;
  runtime_config_init(&c);
  return c;
}

TEST(EphemerisRuntime, ConfigDefaults) {
  // Every field is set to a non-default value first, so the checks show that runtime_config_init
  // overwrites fields rather than filling only gaps.
  RuntimeConfig c;
  c.cache_capacity = 1;
  c.load_packaged_data = false;
  c.strict_discovery = true;
  runtime_config_init(&c);
  EXPECT_EQ(c.cache_capacity, 512u);
  EXPECT_EQ(c.source_paths, nullptr);
  EXPECT_EQ(c.source_path_count, 0u);
  EXPECT_TRUE(c.load_packaged_data);
  EXPECT_FALSE(c.use_builtin_eop);
  EXPECT_FALSE(c.strict_discovery);
}

TEST(EphemerisRuntime, PoliciesExistBeforeAnyConfiguration) {
  const RoutePolicy* p = runtime_find_policy(0);
  ASSERT_NE(p, nullptr);
  // Policy 0 lists 53 route specs. Key 4 has no policy, and lookup returns null rather than a
  // fallback.
  EXPECT_EQ(p->specs.size(), 53u);
  EXPECT_EQ(runtime_find_policy(0), p);  // stable for the life of the process
  ASSERT_NE(runtime_find_policy(3), nullptr);
  EXPECT_EQ(runtime_find_policy(3)->specs[0].source_id, 8u);
  EXPECT_EQ(runtime_find_policy(4), nullptr);
}

TEST(EphemerisRuntime, PackagedDataGivesTheBuiltinRoutes) {
  ASSERT_TRUE(configure_builtin_runtime());
  // The packaged data supplies the first 28 routes, each from source 8, the source that policy 3's
  // first spec names.
  for (std::uint64_t i = 0; i < 28; ++i) {
    EphemerisRoute r;
    ASSERT_TRUE(runtime_route_at(i, &r));
    EXPECT_EQ(r.source.source_id, 8u);
  }
  const SplitJulianDate t = tdb(2451600.25);
  StateResult r;
  EphemerisDiagnostic d;
  ASSERT_EQ(runtime_query_state(request(10, 399, t), &r, &d), kStatusOk);
  // Target 10 about center 399 is answered as the negated built-in state of 399 about 10, within
  // 1e-15.
  EXPECT_LT(distance(r.state.position, negate_state(builtin_pair_state(399, 10, t)).position), 1e-15);
  // The request's policy key picks the policy: 3 is the built-in theory only, which cannot compose the Sun.
  RouteRequest q = request(10, 399, t);
  q.policy_key = 3;
  EXPECT_EQ(runtime_query_state(q, &r, &d), kStatusOk);
  q.policy_key = 1;  // any OPM2 product: none registered
  EXPECT_EQ(runtime_query_state(q, &r, &d), kStatusNoRoute);
}

// An unknown policy key fails with -1, and the diagnostic says so with the request's identity (it used to stay
// zeroed, status 0, while the call returned -1).
TEST(EphemerisRuntime, UnknownPolicyKeyFillsTheDiagnostic) {
  ASSERT_TRUE(configure_builtin_runtime());
  RouteRequest q = request(301, 399, tdb(2451600.25));
  q.policy_key = 77;
  StateResult r;
  // from_cache and candidate_count start as sentinels, so the checks below prove the failing call
  // resets them.
  r.from_cache = true;
  EphemerisDiagnostic d;
  d.candidate_count = 5;
  EXPECT_EQ(runtime_query_state(q, &r, &d), kStatusInvalidArgument);
  EXPECT_EQ(d.status, kStatusInvalidArgument);
  EXPECT_EQ(d.target_id, 301);
  EXPECT_EQ(d.center_id, 399);
  EXPECT_EQ(d.frame, 1);
  EXPECT_TRUE(sjd_equal(d.jd_tdb, q.time));
  EXPECT_EQ(d.candidate_count, 0);
  EXPECT_FALSE(r.from_cache);
  // With no result and no diagnostic the key is still refused. With key 0, a null result alone is
  // refused, yet the diagnostic is still filled.
  EXPECT_EQ(runtime_query_state(q, nullptr, nullptr), kStatusInvalidArgument);
  q.policy_key = 0;
  EXPECT_EQ(runtime_query_state(q, nullptr, &d), kStatusInvalidArgument);
  EXPECT_EQ(d.target_id, 301);
}

TEST(EphemerisRuntime, WithoutPackagedDataTheRuntimeIsEmpty) {
  RuntimeConfig c = packaged();
  // Configuring with nothing to load still succeeds, leaving zero routes and every query at
  // kStatusNoRoute.
  c.load_packaged_data = false;
  ASSERT_TRUE(configure_runtime(c));
  RuntimeSummary s;
  ASSERT_TRUE(runtime_summary(&s));
  EXPECT_EQ(s.route_count, 0u);
  StateResult r;
  EXPECT_EQ(runtime_query_state(request(301, 399, tdb(2451600.25)), &r, nullptr), kStatusNoRoute);
  // Restores the built-in setup that later tests rely on.
  ASSERT_TRUE(configure_builtin_runtime());
}

// Every failing configuration leaves the previous one answering: routes, cache and Earth orientation unchanged.
TEST(EphemerisRuntime, FailedReconfigurationKeepsThePreviousState) {
  // The state each failing case must leave intact: 28 packaged routes, a 77-slot cache and the
  // fixture's Earth-orientation table.
  RuntimeConfig base = packaged();
  base.cache_capacity = 77;
  base.eop_path = kEopFixture.c_str();
  ASSERT_TRUE(configure_runtime(base));
  RuntimeSummary before;
  ASSERT_TRUE(runtime_summary(&before));
  ASSERT_EQ(before.route_count, 28u);

  const char* missing[] = {"/nonexistent/velmor/source"};
  const char* second_missing[] = {kEopFixture.c_str(), "/nonexistent/velmor/source"};
  struct Case {
    const char* name;
    RuntimeConfig config;
  };
  std::vector<Case> cases;
  {
    RuntimeConfig c = packaged();
    // A count paired with a null path array must be refused rather than read.
    c.source_path_count = 1;
    cases.push_back({"source count without paths", c});
    c.source_paths = missing;
    cases.push_back({"missing source path", c});
    // The first path exists, so the call fails only after a partial load, which must not be
    // installed.
    c.source_paths = second_missing;
    c.source_path_count = 2;
    cases.push_back({"second source path missing", c});
  }
  {
    RuntimeConfig c = packaged();
    c.eop_path = "/nonexistent/finals2000A.txt";
    cases.push_back({"missing Earth-orientation file", c});
    c.eop_path = kGridFixture.c_str();  // not IERS text
    cases.push_back({"Earth-orientation file of another kind", c});
  }
  {
    RuntimeConfig c = packaged();
    c.grid_path = kEopFixture.c_str();  // not a grid
    cases.push_back({"damaged grid file", c});
  }
  const SplitJulianDate t = tdb(2451600.25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(configure_runtime(c.config));
    RuntimeSummary after;
    ASSERT_TRUE(runtime_summary(&after));
    EXPECT_EQ(after.route_count, 28u);
    EXPECT_EQ(after.cache_capacity, 77u);
    EXPECT_TRUE(after.has_eop);
    EXPECT_EQ(after.eop_label, kEopFixture);
    // An unchanged retired count shows the failed call did not replace and retire the live table.
    EXPECT_EQ(after.retired_eop_count, before.retired_eop_count);
    StateResult r;
    EXPECT_EQ(runtime_query_state(request(301, 399, t), &r, nullptr), kStatusOk);
  }
  ASSERT_TRUE(configure_builtin_runtime());
}

TEST(EphemerisRuntime, EarthOrientationGridAndCacheFollowTheConfiguration) {
  struct Step {
    const char* name;
    const char* eop_path;
    bool use_builtin;
    const char* grid_path;
    std::uint64_t cache_capacity;
    bool has_eop;
    std::string label;
    std::int32_t kind, variant;
    std::uint64_t cache_slots;
    bool has_grid;
  };
  // When both a file and the built-in flag are given, the file wins (kind 100). The built-in copy
  // is kind 101, variant 2. A cache capacity of 0 gives the 512-slot default, and empty or null
  // paths load no table and no grid.
  const Step steps[] = {
      // A file wins over the built-in copy.
      {"file", kEopFixture.c_str(), true, kGridFixture.c_str(), 0, true, kEopFixture, 100, 0, 512, true},
      {"built-in copy", nullptr, true, nullptr, 4096, true, "builtin:eop", 101, 2, 4096, false},
      {"none", "", false, "", 3, false, "", 0, 0, 3, false},
  };
  RuntimeSummary s;
  ASSERT_TRUE(runtime_summary(&s));
  // The first step replaces whatever table is installed, so the expected retired count starts one
  // above the current count when a table exists.
  std::uint64_t retired = s.retired_eop_count + (s.has_eop ? 1 : 0);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    RuntimeConfig c = packaged();
    c.eop_path = step.eop_path;
    c.use_builtin_eop = step.use_builtin;
    c.grid_path = step.grid_path;
    c.cache_capacity = step.cache_capacity;
    ASSERT_TRUE(configure_runtime(c));
    ASSERT_TRUE(runtime_summary(&s));
    EXPECT_EQ(s.has_eop, step.has_eop);
    EXPECT_EQ(s.eop_label, step.label);
    EXPECT_EQ(s.eop_source_kind, step.kind);
    EXPECT_EQ(s.eop_source_variant, step.variant);
    EXPECT_EQ(s.cache_capacity, step.cache_slots);
    EXPECT_EQ(s.has_grid, step.has_grid);
    EXPECT_EQ(s.grid_label, step.has_grid ? kGridFixture : "");
    // A replaced table is retired, not freed.
    EXPECT_EQ(s.retired_eop_count, retired);
    // A step that installs a table leaves it to be retired by the next step.
    if (step.has_eop) ++retired;
  }
  ASSERT_TRUE(configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
