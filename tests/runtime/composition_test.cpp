#include "runtime/composition.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/route_query_support.h"

namespace velmor {
namespace {

using testing_support::builtin_pair_state;
using testing_support::distance;
using testing_support::QueryFixture;
using testing_support::request;
using testing_support::tdb;

constexpr double kJd = 2451600.25;  // inside every built-in theory's window
constexpr std::uint64_t kOwnSource = 77;

// A route of source family 77 and method id 2 for a pair the built-in theory serves, evaluated by that theory: the
// composition only sees the route's pair, family and method, so the theory stands in for a data file here.
EphemerisRoute own_route(std::int32_t target, std::int32_t center) {
  EphemerisRoute r;
  EXPECT_TRUE(make_builtin_route(target, center, &r));
  r.source.source_id = kOwnSource;
  r.method_id = 2;
  r.block_key.method_id = 2;
  return r;
}

// The same, with a block grid that holds none of the instants used here: found as covering, refused with -1002.
EphemerisRoute uncovered_route(std::int32_t target, std::int32_t center) {
  EphemerisRoute r = own_route(target, center);
  r.block_mode = kRouteSpkGrid;
  r.block_step = 32.0;
  r.block_first = 0;
  r.block_count = 1;
  return r;
}

RouteSpec spec_of(std::uint64_t source_id, bool builtin_auxiliaries) {
  RouteSpec s;
  s.source_id = source_id;
  s.method_id = 2;
  s.priority = 10;
  s.builtin_auxiliaries = builtin_auxiliaries;
  return s;
}

void expect_near(const StateVector& got, const StateVector& want) {
  // The same doubles combined in the same order as the composition; only the evaluation's rounding may differ.
  EXPECT_LT(distance(got.position, want.position), 1e-15);
  EXPECT_LT(distance(got.velocity, want.velocity), 1e-15);
}

// A planet centre without its (centre, barycentre) route falls back on the built-in theory only under a spec that
// admits built-in auxiliaries; the answer is auxiliary, and allowed only when another part came from the spec's
// own family.
TEST(Composition, PlanetCentreFallsBackOnTheBuiltinTheoryOnlyWhereTheSpecAdmitsIt) {
  const SplitJulianDate t = tdb(kJd);
  const StateVector jupiter = add_states(builtin_pair_state(5, 10, t), builtin_pair_state(599, 5, t));
  struct Case {
    const char* name;
    std::uint64_t spec_source;
    bool builtin_auxiliaries;
    StatusCode helio_status;  // heliocentric_state of 599
    SpecFlags flags;
    StatusCode query_status;  // (599, 10) through query_state_via_spec
  };
  const Case cases[] = {
      {"own barycentre, built-in centre", kOwnSource, true, kStatusOk, {true, true}, kStatusOk},
      {"no built-in auxiliaries", kOwnSource, false, kStatusNoRoute, {false, false}, kStatusNoRoute},
      {"any source: nothing of its own", 0, true, kStatusOk, {false, true}, kStatusNoRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    ASSERT_TRUE(add_route(&f.registry, own_route(5, 10)));
    ASSERT_TRUE(register_builtin_routes(&f.registry));  // (599, 5) only as method 4002
    const RouteSpec spec = spec_of(c.spec_source, c.builtin_auxiliaries);

    StateResult r;
    SpecFlags flags;
    EphemerisDiagnostic d;
    ASSERT_EQ(heliocentric_state(&f.context, 599, 1, t, 3, 0, spec, true, &r, &flags, &d), c.helio_status);
    EXPECT_EQ(d.status, c.helio_status);
    EXPECT_EQ(flags.own_product, c.flags.own_product);
    EXPECT_EQ(flags.auxiliary, c.flags.auxiliary);
    if (c.helio_status == kStatusOk) {
      expect_near(r.state, jupiter);
      EXPECT_EQ(r.route.target, 599);
      EXPECT_EQ(r.route.center, 10);
      EXPECT_EQ(r.route.source.source_id, kOwnSource);  // the barycentre's route, relabelled
    }

    EXPECT_EQ(query_state_via_spec(&f.context, request(599, 10, t), spec, &r, &d), c.query_status);
    EXPECT_EQ(d.status, c.query_status);
    if (c.query_status == kStatusOk) expect_near(r.state, jupiter);
  }
}

// What a failed composition reports: the status of the satellite road when the body has a parent (else of the
// direct route), and the component pair whose evaluation failed.
TEST(Composition, FailuresReportTheSpecifiedStatusAndComponent) {
  const SplitJulianDate t = tdb(kJd);
  struct Case {
    const char* name;
    std::vector<EphemerisRoute> routes;
    std::int32_t body;
    StatusCode status;
    std::int32_t component_target, component_center;
  };
  const Case cases[] = {
      // The satellite's own route does not hold the instant; the barycentre road (502, 0) is tried and fails too,
      // yet the satellite road's -1002 is what comes back.
      {"satellite relative to its planet uncovered",
       {own_route(5, 10), own_route(599, 5), uncovered_route(502, 599), own_route(10, 0)},
       502, kStatusRouteNotCovered, 502, 599},
      // The planet centre is missing: the satellite road's status is that of the centre's composition.
      {"satellite without its planet", {own_route(502, 599), own_route(10, 0)}, 502, kStatusNoRoute, 0, 0},
      // The Moon without the Earth-Moon barycentre fails with the barycentre's status, naming no component.
      {"Moon without the Earth-Moon barycentre", {own_route(301, 399)}, 301, kStatusNoRoute, 0, 0},
      // With the barycentre, a geocentric Moon that does not hold the instant is the named component.
      {"geocentric Moon uncovered", {own_route(3, 10), uncovered_route(301, 399)}, 399, kStatusRouteNotCovered, 301,
       399},
      // The solar-system barycentre needs the Sun relative to it.
      {"barycentre without the Sun", {own_route(3, 10)}, 0, kStatusNoRoute, 10, 0},
      {"Sun relative to the barycentre uncovered", {uncovered_route(10, 0)}, 0, kStatusRouteNotCovered, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    for (const EphemerisRoute& r : c.routes) ASSERT_TRUE(add_route(&f.registry, r));
    StateResult r;
    SpecFlags flags;
    EphemerisDiagnostic d;
    EXPECT_EQ(heliocentric_state(&f.context, c.body, 1, t, 3, 0, spec_of(kOwnSource, false), true, &r, &flags, &d),
              c.status);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.component_target_id, c.component_target);
    EXPECT_EQ(d.component_center_id, c.component_center);
    EXPECT_EQ(d.component_method_id, 0);
    EXPECT_EQ(r.route.target, 0);  // nothing of a failed composition is left in the result
  }
}

// The composite providers map a component's -1002 to -1011 and name the component, whose diagnostic identity the
// nested query set.
TEST(Composition, CompositeProvidersMapAnUncoveredComponent) {
  const SplitJulianDate t = tdb(kJd);
  QueryFixture f;
  ASSERT_TRUE(add_route(&f.registry, own_route(5, 10)));
  ASSERT_TRUE(add_route(&f.registry, uncovered_route(599, 5)));
  ASSERT_TRUE(add_route(&f.registry, own_route(3, 10)));
  ASSERT_TRUE(add_route(&f.registry, uncovered_route(301, 399)));
  RoutePolicy policy;
  ASSERT_TRUE(add_route_spec(&policy, kOwnSource, 2, 10, "own", false, false));
  struct Case {
    std::int32_t target;
    CompositeBodyProvider provider;
    std::int32_t component_target, component_center;
  };
  const Case cases[] = {
      {599, derive_planet_centre_state, 599, 5},
      {399, derive_earth_state, 301, 399},
      {301, derive_moon_state, 301, 399},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RouteRequest q = request(c.target, 10, t);
    q.policy = &policy;
    StateResult r;
    EphemerisDiagnostic d;
    EXPECT_EQ(c.provider(&f.context, q, &r, &d), kStatusCompositeNotCovered);
    EXPECT_EQ(d.status, kStatusCompositeNotCovered);
    EXPECT_EQ(d.component_target_id, c.component_target);
    EXPECT_EQ(d.component_center_id, c.component_center);
    EXPECT_EQ(d.target_id, c.component_target);
  }
}

}  // namespace
}  // namespace velmor
