/*
 * Checks that the built-in theory routes are registered once per covered pair, in a fixed order,
 * and that each route mirrors the theory's coverage window. make_builtin_route refuses any pair
 * without coverage and any null output.
 */
#include "runtime/builtin_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "theories/builtin_theories.h"

namespace velmor {
namespace {

TEST(BuiltinRoutes, RegistersTheTwentyEightPairsInOrder) {
  RuntimeRegistry registry;
  ASSERT_TRUE(register_builtin_routes(&registry));
  ASSERT_EQ(route_count(&registry), 28u);
  // A null registry is refused rather than filled.
  EXPECT_FALSE(register_builtin_routes(nullptr));
  // Each key packs a pair as target * 10000 + center, so 3010399 is 301 about 399 and 100000 is 10
  // about 0; the same key is the route's source_key and block-key value.
  const std::int32_t expected_keys[] = {10010,   20010,   30010,   40010,   50010,   60010,   70010,
                                        80010,   90010,   100000,  3010399, 3990010, 4010499, 4020499,
                                        4990004, 5010599, 5020599, 5030599, 5040599, 5990005, 9010999,
                                        9020999, 9030999, 9040999, 9050999, 9990009, 8010899, 8990008};
  for (std::uint64_t i = 0; i < 28; ++i) {
    EphemerisRoute r;
    ASSERT_TRUE(route_at(&registry, i, &r));
    SCOPED_TRACE(testing::Message() << r.target << "/" << r.center);
    const std::int32_t key = expected_keys[i];
    EXPECT_EQ(r.target, key / 10000);
    EXPECT_EQ(r.center, key % 10000);
    EXPECT_EQ(r.source.source_id, 8u);
    EXPECT_EQ(r.source.source_key, static_cast<std::uint64_t>(key));
    EXPECT_EQ(r.source.source_tag, 1);
    EXPECT_EQ(r.source.source_subtag, 0);
    EXPECT_EQ(r.block_key, (RouteBlockKey{r.target, r.center, 4002, key}));
    EXPECT_EQ(r.method_id, 4002);
    EXPECT_EQ(r.method_kind, kMethodBuiltinTheory);
    EXPECT_EQ(r.frame, 1);
    EXPECT_EQ(r.block_mode, kRouteSingleBlock);
    EXPECT_TRUE(r.path.empty());
    double start = 0.0, end = 0.0;
    ASSERT_TRUE(get_builtin_coverage(r.target, r.center, &start, &end));
    EXPECT_EQ(r.jd_start, start);
    // The closed theory window becomes a half-open one that still holds the end instant.
    EXPECT_EQ(r.jd_end, std::nextafter(end, std::numeric_limits<double>::infinity()));
    // The split end date converts back to exactly the widened jd_end.
    EXPECT_EQ(sjd_to_jd(r.sjd_end), r.jd_end);
  }
}

TEST(BuiltinRoutes, PairsWithoutCoverageAreRefused) {
  EphemerisRoute r;
  // 301 about 10 and 10 about 399 have no built-in coverage, so no route is made.
  EXPECT_FALSE(make_builtin_route(301, 10, &r));
  EXPECT_FALSE(make_builtin_route(10, 399, &r));
  EXPECT_FALSE(make_builtin_route(301, 399, nullptr));
}

}  // namespace
}  // namespace velmor
