#include "observe/route_provider.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/builtin_routes.h"
#include "runtime/route_query_support.h"

namespace velmor {
namespace {

using testing_support::QueryFixture;

// A provider on a query context of its own holding the built-in routes.
struct ProviderFixture {
  QueryFixture fixture;
  RouteProviderContext context;
  BodyProvider provider;
  ProviderFixture(std::int32_t body, std::int32_t center, std::uint32_t bits) {
    EXPECT_TRUE(register_builtin_routes(&fixture.registry));
    route_provider_context_init(&context);
    context.use_runtime = 0;
    context.query_context = &fixture.context;
    context.body = body;
    context.center = center;
    context.capability_bits = bits;
    make_route_provider(&provider, &context);
  }
};

const SplitJulianDate kT{2460000, 0.25};

TEST(RouteProvider, Defaults) {
  RouteProviderContext c;
  c.body = 5;
  route_provider_context_init(&c);
  EXPECT_EQ(c.use_runtime, 1);
  EXPECT_EQ(c.body, 0);
  EXPECT_EQ(c.capability_bits, 1u);
  EXPECT_TRUE(std::isnan(c.cached_instant.fraction));
  EXPECT_EQ(c.all_from_cache, 1);
  EXPECT_EQ(c.queried, 0);
  BodyProvider p;
  make_route_provider(&p, &c);
  EXPECT_EQ(p.data, &c);
  EXPECT_EQ(p.data_size, 456u);
  EXPECT_EQ(p.position_velocity, nullptr);
  EXPECT_NE(p.acceleration, nullptr);
  EXPECT_EQ(p.kind, 8);
}

TEST(RouteProvider, SameBodyIsTheZeroStateWithoutAQuery) {
  RouteProviderContext c;
  route_provider_context_init(&c);
  c.use_runtime = 0;  // and no query context: any real query would fail with -1
  c.body = 399;
  c.center = 399;
  StateVector s;
  s.position.x = 3.0;
  ASSERT_TRUE(route_provider_state(kT, &c, &s));
  EXPECT_EQ(s.position.x, 0.0);
  EXPECT_EQ(c.last_status, 0);
  EXPECT_TRUE(c.cached.from_cache);
  EXPECT_TRUE(std::isinf(c.cached.route.jd_start) && c.cached.route.jd_start < 0);
  EXPECT_TRUE(std::isinf(c.cached.route.jd_end) && c.cached.route.jd_end > 0);
  EXPECT_EQ(c.last_diagnostic.target_id, 399);
  EXPECT_EQ(c.all_from_cache, 1);
}

TEST(RouteProvider, OneEntryCache) {
  // Capability 3: position then velocity at one instant is one query.
  ProviderFixture three(10, 399, 3);
  Vector3 p, v;
  ASSERT_TRUE(route_provider_position(kT, &three.context, &p));
  ASSERT_TRUE(route_provider_velocity(kT, &three.context, &v));
  EXPECT_EQ(three.context.query_count, 1u);
  EXPECT_GT(vector_norm(p), 0.98);
  EXPECT_GT(vector_norm(v), 0.015);
  EXPECT_EQ(three.context.all_from_cache, 0) << "the first answer loaded its blocks";

  // Capability 1: the velocity needs a second query, which then serves both.
  ProviderFixture one(10, 399, 1);
  ASSERT_TRUE(route_provider_position(kT, &one.context, &p));
  ASSERT_TRUE(route_provider_velocity(kT, &one.context, &v));
  EXPECT_EQ(one.context.query_count, 2u);
  EXPECT_EQ(one.context.cached_bits, 3u);
  ASSERT_TRUE(route_provider_position(kT, &one.context, &p));
  EXPECT_EQ(one.context.query_count, 2u);
  // Another instant is another query; acceleration asks for all three parts.
  Vector3 a;
  ASSERT_TRUE(route_provider_acceleration(sjd_add_days(kT, 1.0), &one.context, &a));
  EXPECT_EQ(one.context.query_count, 3u);
  EXPECT_EQ(one.context.cached_bits, 7u);

  // Null outputs: false without a query.
  EXPECT_FALSE(route_provider_position(kT, &one.context, nullptr));
  EXPECT_FALSE(route_provider_state(kT, &one.context, nullptr));
  EXPECT_EQ(one.context.query_count, 3u);
}

TEST(RouteProvider, FailedQueriesAreKeptAndNotCached) {
  ProviderFixture f(10, 399, 3);
  Vector3 p;
  ASSERT_TRUE(route_provider_position(kT, &f.context, &p));
  // An instant far outside the built-in coverage fails; its status and diagnostic stay in the context.
  const SplitJulianDate far{100000000, 0.5};
  EXPECT_FALSE(route_provider_position(far, &f.context, &p));
  EXPECT_NE(f.context.last_status, 0);
  EXPECT_EQ(f.context.last_diagnostic.status, f.context.last_status);
  EXPECT_EQ(f.context.last_diagnostic.target_id, 10);
  // The cached instant is asked again after a failure (the failure disables hits until a query succeeds).
  const std::uint32_t before = f.context.query_count;
  ASSERT_TRUE(route_provider_position(kT, &f.context, &p));
  EXPECT_EQ(f.context.query_count, before + 1);
  EXPECT_EQ(f.context.last_status, 0);

  // A context naming neither the runtime nor a query context: -1.
  RouteProviderContext none;
  route_provider_context_init(&none);
  none.use_runtime = 0;
  none.body = 10;
  none.center = 399;
  EXPECT_FALSE(route_provider_position(kT, &none, &p));
  EXPECT_EQ(none.last_status, -1);
}

}  // namespace
}  // namespace velmor
