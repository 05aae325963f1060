#include "runtime/route_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "runtime/composition.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/chebyshev_kernel.h"

namespace velmor {
namespace {

using testing_support::builtin_pair_state;
using testing_support::distance;
using testing_support::opm2_moon_route;
using testing_support::ExpectedState;
using testing_support::QueryFixture;
using testing_support::read_route_query_fixture;
using testing_support::request;
using testing_support::spk_data;
using testing_support::spk_kernel_routes;
using testing_support::tdb;

constexpr double kJd = 2451600.25;  // inside every built-in theory's window

void expect_state_near(const StateVector& got, const StateVector& want, double tolerance) {
  EXPECT_LT(distance(got.position, want.position), tolerance) << "position";
  EXPECT_LT(distance(got.velocity, want.velocity), tolerance) << "velocity";
}

StateVector sum(const StateVector& a, const StateVector& b) { return add_states(a, b); }

// With only the built-in routes every pair is answered from the 28 theories, directly or by composition through
// the Sun. The expected values combine the theories' own states the way the composition is specified; the same
// doubles are added in the same order, so only rounding of the evaluation itself could differ (1e-15 AU).
TEST(RouteQuery, BuiltinRoutesAnswerDirectAndComposedPairs) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  const SplitJulianDate t = tdb(kJd);
  const auto b = [&](std::int32_t target, std::int32_t center) { return builtin_pair_state(target, center, t); };
  const StateVector earth = b(399, 10);
  struct Case {
    std::int32_t target, center;
    StateVector expected;
    std::uint64_t route_source_key;  // of the route the answer reports (0: the Sun's zero route)
  };
  const Case cases[] = {
      {301, 399, b(301, 399), 3010399},
      {399, 10, earth, 3990010},
      {10, 399, negate_state(earth), 0},  // the Sun from the Earth: zero minus the heliocentric Earth
      {301, 10, sum(b(3, 10), scale_state(b(301, 399), kEarthMassFraction)), 30010},
      {502, 10, sum(sum(b(5, 10), b(599, 5)), b(502, 599)), 50010},
      {199, 10, b(1, 10), 10010},  // Mercury is its barycentre
      {0, 10, negate_state(b(10, 0)), 100000},
      {599, 399, subtract_states(sum(b(5, 10), b(599, 5)), earth), 50010},
      {399, 399, StateVector{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " from " << c.center);
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(query_state_by_policy(&f.context, request(c.target, c.center, t), &r, &d), kStatusOk);
    EXPECT_EQ(d.status, kStatusOk);
    EXPECT_EQ(d.target_id, c.target);
    EXPECT_EQ(d.center_id, c.center);
    expect_state_near(r.state, c.expected, 1e-15);
    EXPECT_EQ(r.route.target, c.target);
    EXPECT_EQ(r.route.center, c.center);
    EXPECT_EQ(r.route.block_key.target, c.target);
    EXPECT_EQ(r.route.block_key.center, c.center);
    EXPECT_EQ(r.route.source.source_key, c.route_source_key);
    EXPECT_TRUE(r.route.path.empty());
  }
}

TEST(RouteQuery, ComposedRouteCoverageIsTheIntersection) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  // (599, 399): the heliocentric Jupiter centre, (5, 10) narrowed by (599, 5), minus the Earth's (399, 10).
  double s5, e5, s599, e599, s399, e399;
  ASSERT_TRUE(get_builtin_coverage(5, 10, &s5, &e5));
  ASSERT_TRUE(get_builtin_coverage(599, 5, &s599, &e599));
  ASSERT_TRUE(get_builtin_coverage(399, 10, &s399, &e399));
  StateResult r;
  ASSERT_EQ(query_state_by_policy(&f.context, request(599, 399, tdb(kJd)), &r, nullptr), kStatusOk);
  const auto up = [](double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); };
  EXPECT_EQ(r.route.jd_start, std::max({s5, s599, s399}));
  EXPECT_EQ(r.route.jd_end, std::min({up(e5), up(e599), up(e399)}));
  EXPECT_EQ(sjd_to_jd(r.route.sjd_start), r.route.jd_start);
  EXPECT_EQ(r.route.method_kind, kMethodBuiltinTheory);
}

TEST(RouteQuery, SecondQueryOfABlockComesFromTheCache) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  const RouteRequest q = request(10, 399, tdb(kJd));
  StateResult first, second;
  EphemerisDiagnostic d;
  ASSERT_EQ(query_state_by_policy(&f.context, q, &first, &d), kStatusOk);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(d.candidate_count, 1);
  EXPECT_EQ(d.attempted_method_id, 4002);
  ASSERT_EQ(query_state_by_policy(&f.context, q, &second, &d), kStatusOk);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(first.state.position.x, second.state.position.x);
  // A body relative to itself needs no block at all.
  StateResult same;
  ASSERT_EQ(query_state_by_policy(&f.context, request(499, 499, tdb(kJd)), &same, nullptr), kStatusOk);
  EXPECT_TRUE(same.from_cache);
  EXPECT_EQ(same.route.jd_start, same.route.jd_end);
}

TEST(RouteQuery, BuiltinCoverageEndIsInside) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  double start = 0.0, end = 0.0;
  ASSERT_TRUE(get_builtin_coverage(301, 399, &start, &end));
  RouteRequest q = request(301, 399, tdb(end));
  q.policy = &f.policies.at(3);  // the built-in theory only
  StateResult r;
  EXPECT_EQ(query_state_by_policy(&f.context, q, &r, nullptr), kStatusOk);
  ASSERT_TRUE(sjd_from_jd(std::nextafter(end, std::numeric_limits<double>::infinity()), &q.time));
  EXPECT_EQ(query_state_by_policy(&f.context, q, &r, nullptr), kStatusNoRoute);
}

TEST(RouteQuery, FailuresFillTheDiagnostic) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  const SplitJulianDate t = tdb(kJd);
  EphemerisDiagnostic d;

  // No policy at all: -1001 with the request's identity.
  route_query_context_set_default_policy(&f.context, nullptr);
  StateResult r;
  r.from_cache = true;
  EXPECT_EQ(query_state_by_policy(&f.context, request(301, 399, t), &r, &d), kStatusNoRoute);
  EXPECT_EQ(d.status, kStatusNoRoute);
  EXPECT_EQ(d.target_id, 301);
  EXPECT_EQ(d.center_id, 399);
  EXPECT_EQ(d.frame, 1);
  EXPECT_TRUE(sjd_equal(d.jd_tdb, t));
  EXPECT_FALSE(r.from_cache);
  route_query_context_set_default_policy(&f.context, &f.policies.at(0));

  // A null result: -1, the diagnostic set at entry.
  EXPECT_EQ(query_state_by_policy(&f.context, request(301, 399, t), nullptr, &d), kStatusInvalidArgument);
  EXPECT_EQ(d.status, kStatusInvalidArgument);
  EXPECT_EQ(d.target_id, 301);

  // Frame 2 has no routes and is never composed.
  RouteRequest frame2 = request(10, 399, t);
  frame2.frame = 2;
  EXPECT_EQ(query_state_by_policy(&f.context, frame2, &r, &d), kStatusNoRoute);
  EXPECT_EQ(d.frame, 2);

  // An instant outside every theory's window.
  EXPECT_EQ(query_state_by_policy(&f.context, request(301, 399, tdb(1e7)), &r, &d), kStatusNoRoute);

  // A context without its cache cannot walk candidates.
  route_query_context_set_cache(&f.context, nullptr);
  EXPECT_EQ(query_state_by_policy(&f.context, request(301, 399, t), &r, &d), kStatusRuntimeNotInitialized);
}

// A route whose block grid does not hold the instant gives -1002 and lets the walk go on; the candidate count is
// that of the spec that answered, the nearest coverage that of the refused route.
TEST(RouteQuery, UncoveredBlockLetsTheWalkGoOn) {
  QueryFixture f;
  EphemerisRoute gridded;
  ASSERT_TRUE(make_builtin_route(301, 399, &gridded));
  gridded.source.source_id = 9;
  gridded.block_mode = kRouteSpkGrid;
  gridded.block_step = 32.0;
  gridded.block_first = 0;
  gridded.block_count = 1;  // only block 0, far from any instant the theory covers
  ASSERT_TRUE(add_route(&f.registry, gridded));
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  RoutePolicy policy;
  ASSERT_TRUE(add_route_spec(&policy, 9, 4002, 10, "gridded", false, false));
  ASSERT_TRUE(add_route_spec(&policy, 8, 4002, 5, "built-in", false, false));
  RouteRequest q = request(301, 399, tdb(kJd));
  q.policy = &policy;
  StateResult r;
  EphemerisDiagnostic d;
  ASSERT_EQ(query_state_by_policy(&f.context, q, &r, &d), kStatusOk);
  EXPECT_EQ(r.route.source.source_id, 8u);
  EXPECT_EQ(d.candidate_count, 1);
  EXPECT_EQ(d.nearest_coverage_start, gridded.jd_start);
  EXPECT_EQ(d.nearest_coverage_end, gridded.jd_end);

  // The spec alone reports the -1002 of its candidate.
  SpecFlags flags;
  EXPECT_EQ(evaluate_route_spec(&f.context, q, policy.specs[0], &r, &flags, &d), kStatusRouteNotCovered);
  EXPECT_EQ(d.candidate_count, 1);
}

// The excerpt's segments stop at 2030400 s, JD 2451568.5 exactly: their routes' coverage ends an ulp of the date
// later (4e-5 s), the earliest date whose split date is past the stop. An instant in that rounding is outside the
// route (-1002, the coverage it was refused by in the diagnostic), however it reaches the route (directly, derived,
// composed), so the walk goes on: with the built-in routes registered the answer is theirs, as it is where no kernel
// is; with the kernel alone there is none (-1001). At the stop itself the kernel answers.
TEST(RouteQuery, InstantsPastASpanInItsCoverageRoundingGoToTheNextSpec) {
  const std::vector<EphemerisRoute> routes = spk_kernel_routes(spk_data("de421_excerpt.bsp"));
  QueryFixture kernel_only, with_builtins, builtins_only;
  for (const EphemerisRoute& r : routes) {
    ASSERT_TRUE(add_route(&kernel_only.registry, r));
    ASSERT_TRUE(add_route(&with_builtins.registry, r));
  }
  ASSERT_TRUE(register_builtin_routes(&with_builtins.registry));
  ASSERT_TRUE(register_builtin_routes(&builtins_only.registry));
  constexpr double kStop = 2030400.0;
  const EphemerisRoute& barycentre = routes.front();
  ASSERT_EQ(barycentre.target, 3);
  ASSERT_EQ(barycentre.center, 0);
  constexpr std::int32_t kPairs[][2] = {{10, 399}, {399, 10}, {301, 399}, {3, 0}, {10, 0}};
  for (const double past : {1e-6, 1e-5, 3e-5}) {
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(kStop + past, &t));
    std::int32_t block = 0;
    ASSERT_TRUE(route_block_index(barycentre, t, &block)) << past << " s past the stop is not in the coverage";
    CandidateResult candidate;
    StateVector state;
    EphemerisDiagnostic d;
    EXPECT_EQ(evaluate_route_candidate(&kernel_only.context, barycentre, t, 3, &candidate, &state, &d),
              kStatusRouteNotCovered);
    EXPECT_EQ(d.nearest_coverage_start, barycentre.jd_start);
    EXPECT_EQ(d.nearest_coverage_end, barycentre.jd_end);
    for (const auto& pair : kPairs) {
      SCOPED_TRACE(testing::Message() << pair[0] << "/" << pair[1] << " " << past << " s past the stop");
      StateResult r, theories;
      EXPECT_EQ(query_state_by_policy(&kernel_only.context, request(pair[0], pair[1], t), &r, &d), kStatusNoRoute);
      ASSERT_EQ(query_state_by_policy(&with_builtins.context, request(pair[0], pair[1], t), &r, &d), kStatusOk);
      ASSERT_EQ(query_state_by_policy(&builtins_only.context, request(pair[0], pair[1], t), &theories, &d),
                kStatusOk);
      expect_state_near(r.state, theories.state, 1e-15);
    }
  }
  SplitJulianDate stop;
  ASSERT_TRUE(sjd_from_seconds_since_j2000(kStop, &stop));
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(testing::Message() << pair[0] << "/" << pair[1] << " at the stop");
    StateResult r;
    EXPECT_EQ(query_state_by_policy(&kernel_only.context, request(pair[0], pair[1], stop), &r, nullptr), kStatusOk);
  }
}

// Kept as the system specifies it: a block that cannot be loaded ends the walk with -1003, so a damaged data file
// hides the built-in fallback for that query; the failure is not remembered, the next query tries again.
TEST(RouteQuery, UnloadableBlockEndsTheWalk) {
  QueryFixture f;
  std::vector<EphemerisRoute> routes = spk_kernel_routes(spk_data("de421_excerpt.bsp"));
  ASSERT_FALSE(routes.empty());
  for (EphemerisRoute& r : routes) {
    r.path = spk_data("missing_de421.bsp");
    ASSERT_TRUE(add_route(&f.registry, r));
  }
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  EphemerisDiagnostic d;
  StateResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(query_state_by_policy(&f.context, request(301, 399, tdb(2451550.0)), &r, &d), kStatusBlockLoadFailed);
    EXPECT_EQ(d.status, kStatusBlockLoadFailed);
    EXPECT_EQ(d.attempted_method_id, 2);
  }
  EXPECT_EQ(f.cache.slots.size(), 0u);
}

// The statuses after which the walk tries the next spec (the reference walk below relies on them too); every other
// failure ends the walk.
TEST(RouteQuery, OnlyRouteFailuresLetTheWalkGoOn) {
  struct Case {
    StatusCode status;
    bool route_failure;
  };
  constexpr Case kCases[] = {
      {kStatusNoRoute, true},          {kStatusRouteNotCovered, true},
      {kStatusCompositeMissing, true}, {kStatusCompositeNotCovered, true},
      {kStatusOk, false},              {kStatusBlockLoadFailed, false},
      {kStatusBlockEvalFailed, false}, {kStatusCompositeIncompatible, false},
      {kStatusInvalidArgument, false}, {kStatusOutOfMemory, false},
      {kStatusRuntimeNotInitialized, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(is_route_failure(c.status), c.route_failure);
  }
}

// Oracle: jplephem on the same kernel (tools/make_route_query_fixture.py). The Moon from the Earth runs through
// the derived (301, 399) route, the Earth from the Sun is composed from the barycentre road (3, 10) and the Moon
// with the system's Earth-Moon mass fraction (DE440's), 1.3e-10 above DE421's own: 3e-13 AU in the Earth's position
// at the Moon's distance, the rest rounding: 1e-12 AU (0.15 m) in position and 1e-12 AU/day in velocity.
TEST(RouteQuery, De421ExcerptMatchesJplephem) {
  QueryFixture f;
  for (const EphemerisRoute& r : spk_kernel_routes(spk_data("de421_excerpt.bsp"))) ASSERT_TRUE(add_route(&f.registry, r));
  const std::vector<ExpectedState> rows = read_route_query_fixture();
  ASSERT_EQ(rows.size(), 14u);
  for (const ExpectedState& e : rows) {
    SCOPED_TRACE(testing::Message() << e.target << "/" << e.center << " at " << e.t.day << "+" << e.t.fraction);
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(query_state_by_policy(&f.context, request(e.target, e.center, e.t), &r, &d), kStatusOk);
    EXPECT_LT(distance(r.state.position, e.s.position), 1e-12);
    EXPECT_LT(distance(r.state.velocity, e.s.velocity), 1e-12);
    EXPECT_EQ(r.route.source.source_id, spk_product_key(0, 421));
    EXPECT_EQ(r.route.method_kind, kMethodSpk);
  }
}

// The default policy tries the recognised DE kernel (priority 413) before the built-in theory (250); outside the
// kernel's window the built-in routes answer.
TEST(RouteQuery, PolicyPrefersTheKernelOverTheBuiltins) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  for (const EphemerisRoute& r : spk_kernel_routes(spk_data("de421_excerpt.bsp"))) ASSERT_TRUE(add_route(&f.registry, r));
  struct Case {
    std::int32_t target, center;
    double jd;
    std::uint64_t source_id;
  };
  const Case cases[] = {
      {301, 399, 2451550.0, spk_product_key(0, 421)}, {399, 10, 2451550.0, spk_product_key(0, 421)},
      {10, 399, 2451550.0, 0},  // composed: the Sun's zero route relabelled
      {301, 399, 2451600.0, kSourceBuiltin},          {399, 10, 2451600.0, kSourceBuiltin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << "/" << c.center << " at " << c.jd);
    StateResult r;
    ASSERT_EQ(query_state_by_policy(&f.context, request(c.target, c.center, tdb(c.jd)), &r, nullptr), kStatusOk);
    EXPECT_EQ(r.route.source.source_id, c.source_id);
  }
  // The composed Sun comes from the kernel, not the theory: minus the kernel's heliocentric Earth.
  StateResult sun, earth;
  ASSERT_EQ(query_state_by_policy(&f.context, request(10, 399, tdb(2451550.0)), &sun, nullptr), kStatusOk);
  ASSERT_EQ(query_state_by_policy(&f.context, request(399, 10, tdb(2451550.0)), &earth, nullptr), kStatusOk);
  expect_state_near(sun.state, negate_state(earth.state), 1e-15);
  const StateVector theory = builtin_pair_state(399, 10, tdb(2451550.0));
  EXPECT_GT(distance(earth.state.position, theory.position), 0.0);
}

// SPK auxiliaries: a DE kernel's spec may complete its composition with an unrecognised kernel (second pass), but
// never with a DE kernel of another product.
TEST(RouteQuery, AuxiliaryKernelsCompleteADeComposition) {
  const std::uint64_t de440 = spk_product_key(0, 440);
  struct Case {
    const char* name;
    std::uint64_t moon_source;
    std::uint64_t answer_source;
  };
  const Case cases[] = {
      {"external Moon", kSourceExternalSpk, de440},
      {"Moon of another DE kernel", spk_product_key(0, 430), kSourceBuiltin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    ASSERT_TRUE(register_builtin_routes(&f.registry));
    for (EphemerisRoute r : spk_kernel_routes(spk_data("de421_excerpt.bsp"), de440, 1)) {
      const bool moon = r.target == 301 && r.center == 399;
      if (r.target == 399 && r.center == 301) continue;
      if (moon) {
        r.source.source_id = c.moon_source;
        r.source.source_key = 2;
      }
      ASSERT_TRUE(add_route(&f.registry, r));
    }
    StateResult r;
    ASSERT_EQ(query_state_by_policy(&f.context, request(399, 10, tdb(2451550.0)), &r, nullptr), kStatusOk);
    EXPECT_EQ(r.route.source.source_id, c.answer_source);
  }
}

TEST(Composition, SatelliteParentsAndBarycentres) {
  struct Case {
    std::int32_t body, parent, barycentre;
  };
  const Case cases[] = {
      {301, 399, 0},  {501, 599, 0},   {598, 599, 0},  {599, 0, 5},   {500, 0, 0},   {399, 0, 0},
      {199, 0, 1},    {999, 0, 9},     {3, 0, 0},      {10, 0, 0},    {0, 0, 0},     {-301, 0, 0},
      {1099, 0, 0},   {55001, 599, 0}, {55000, 0, 0},  {54001, 0, 0}, {50123, 599, 0}, {5001, 0, 0},
      {100000, 0, 0}, {901, 999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(satellite_parent(c.body), c.parent);
    EXPECT_EQ(planet_barycentre(c.body), c.barycentre);
  }
}

TEST(Composition, CompositeProvidersFromTheBuiltins) {
  QueryFixture f;
  ASSERT_TRUE(register_builtin_routes(&f.registry));
  BodyProviderTable table;
  ASSERT_TRUE(register_composite_body_providers(&table));
  EXPECT_EQ(table.entries.size(), 10u);
  EXPECT_FALSE(mark_body_available(&table, 0));
  EXPECT_FALSE(set_body_provider(&table, 5, nullptr));

  const SplitJulianDate t = tdb(kJd);
  const StateVector emb = builtin_pair_state(3, 10, t);
  const StateVector moon = builtin_pair_state(301, 399, t);
  struct Case {
    std::int32_t target;
    StateVector expected;
  };
  const Case cases[] = {
      {399, subtract_states(emb, scale_state(moon, kMoonMassFraction))},
      {301, add_states(emb, scale_state(moon, kEarthMassFraction))},
      {599, add_states(builtin_pair_state(5, 10, t), builtin_pair_state(599, 5, t))},
      {299, builtin_pair_state(2, 10, t)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RouteRequest q = request(c.target, 10, t);
    q.report_route = false;  // the providers fill the route all the same
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(table.entries.at(c.target).provider(&f.context, q, &r, &d), kStatusOk);
    expect_state_near(r.state, c.expected, 1e-15);
    EXPECT_EQ(r.route.target, c.target);
    EXPECT_EQ(r.route.center, 10);
  }
  // A missing component maps -1001 to -1010 and names the pair that failed.
  StateResult r;
  EphemerisDiagnostic d;
  EXPECT_EQ(derive_planet_centre_state(&f.context, request(699, 10, tdb(1e7)), &r, &d), kStatusCompositeMissing);
  EXPECT_EQ(d.component_target_id, 6);
  EXPECT_EQ(d.component_center_id, 10);
  EXPECT_EQ(derive_planet_centre_state(&f.context, request(301, 10, t), &r, &d), kStatusNoRoute);
}

// The policy walk as specified, spec by spec through the public single-spec step, without the walk's shortcuts
// (the lookup memo and the skipping of specs whose method no route has).
StatusCode reference_walk(RouteQueryContext* x, const RouteRequest& q, StateResult* r, EphemerisDiagnostic* d) {
  *r = StateResult{};
  set_diagnostic_at_entry(q, d);
  const RoutePolicy* policy = q.policy != nullptr ? q.policy : x->default_policy;
  StatusCode s = kStatusNoRoute;
  for (const RouteSpec& spec : policy->specs) {
    s = query_state_via_spec(x, q, spec, r, d);
    if (s == kStatusOk) return s;
    if (!is_route_failure(s)) break;
  }
  d->status = s;
  return s;
}

void expect_same_diagnostic(const EphemerisDiagnostic& a, const EphemerisDiagnostic& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.target_id, b.target_id);
  EXPECT_EQ(a.center_id, b.center_id);
  EXPECT_EQ(a.frame, b.frame);
  EXPECT_TRUE(sjd_equal(a.jd_tdb, b.jd_tdb));
  EXPECT_EQ(a.candidate_count, b.candidate_count);
  EXPECT_EQ(a.attempted_method_id, b.attempted_method_id);
  EXPECT_EQ(a.nearest_coverage_start, b.nearest_coverage_start);
  EXPECT_EQ(a.nearest_coverage_end, b.nearest_coverage_end);
  EXPECT_EQ(a.component_target_id, b.component_target_id);
  EXPECT_EQ(a.component_center_id, b.component_center_id);
  EXPECT_EQ(a.component_method_id, b.component_method_id);
}

// The walk's shortcuts change no answer and no diagnostic field: every pair, on every registry shape, under every
// built-in policy, answers exactly as the spec-by-spec walk does (fresh caches on both sides).
TEST(RouteQuery, WalkShortcutsGiveTheSpecifiedAnswers) {
  enum Shape { kEmpty, kBuiltins, kKernel, kBoth };
  const std::int32_t pairs[][2] = {
      {301, 399}, {399, 10}, {10, 399}, {0, 399}, {10, 0},   {0, 10},   {399, 0},   {502, 599}, {502, 10},
      {599, 399}, {199, 399}, {299, 10}, {401, 10}, {904, 399}, {399, 399}, {10, 10}, {123, 456}, {3, 399},
      {301, 3},   {399, 301}, {55001, 10}, {899, 801}, {0, 0},  {2, 0},
  };
  for (const Shape shape : {kEmpty, kBuiltins, kKernel, kBoth}) {
    QueryFixture fast, reference;
    for (QueryFixture* f : {&fast, &reference}) {
      if (shape == kBuiltins || shape == kBoth) {
        ASSERT_TRUE(register_builtin_routes(&f->registry));
      }
      if (shape == kKernel || shape == kBoth) {
        for (const EphemerisRoute& r : spk_kernel_routes(spk_data("de421_excerpt.bsp"))) {
          ASSERT_TRUE(add_route(&f->registry, r));
        }
      }
    }
    for (const std::uint64_t key : {0u, 1u, 2u, 3u}) {
      for (const double jd : {2451550.0, 2451600.25, 1e7}) {
        for (const std::int32_t frame : {1, 2}) {
          for (const auto& pair : pairs) {
            SCOPED_TRACE(testing::Message() << "shape " << shape << " policy " << key << " jd " << jd << " frame "
                                            << frame << " pair " << pair[0] << "/" << pair[1]);
            RouteRequest q = request(pair[0], pair[1], tdb(jd));
            q.frame = frame;
            q.policy = &fast.policies.at(key);
            StateResult a, b;
            EphemerisDiagnostic da, db;
            const StatusCode sa = query_state_by_policy(&fast.context, q, &a, &da);
            q.policy = &reference.policies.at(key);
            const StatusCode sb = reference_walk(&reference.context, q, &b, &db);
            ASSERT_EQ(sa, sb);
            expect_same_diagnostic(da, db);
            EXPECT_EQ(a.state.position.x, b.state.position.x);
            EXPECT_EQ(a.state.velocity.z, b.state.velocity.z);
            EXPECT_EQ(a.from_cache, b.from_cache);
            EXPECT_EQ(a.route.target, b.route.target);
            EXPECT_EQ(a.route.center, b.route.center);
            EXPECT_EQ(a.route.source, b.route.source);
            EXPECT_EQ(a.route.jd_start, b.route.jd_start);
            EXPECT_EQ(a.route.jd_end, b.route.jd_end);
            EXPECT_EQ(a.route.sjd_start.day, b.route.sjd_start.day);
            EXPECT_EQ(a.route.sjd_start.fraction, b.route.sjd_start.fraction);
          }
        }
      }
    }
  }
}

// An OPM2 block keeps its product's bytes alive while its evaluator is cached (the registry holds it weakly); a
// gzip-compressed product is no resource and answers from its inflated bytes, the same as the plain one.
TEST(RouteQuery, Opm2BlocksHoldTheirProduct) {
  QueryFixture f;
  const EphemerisRoute plain = opm2_moon_route("valid_kind1.opm2", 1);
  const EphemerisRoute gz = opm2_moon_route("valid_kind1.opm2.gz", 2);
  ASSERT_TRUE(add_route(&f.registry, plain));
  RuntimeRegistry gz_registry;
  ASSERT_TRUE(add_route(&gz_registry, gz));
  RouteRequest q = request(301, 399, tdb(2451409.25));
  q.policy = &f.policies.at(1);
  StateResult a, b;
  ASSERT_EQ(query_state_by_policy(&f.context, q, &a, nullptr), kStatusOk);
  EXPECT_EQ(a.route.source.source_key, 1u);
  ResourceEntry entry;
  ASSERT_TRUE(get_resource(&f.registry, plain.source, &entry));
  EXPECT_TRUE(entry.data);  // held by the cached evaluator
  entry = ResourceEntry{};
  cache_clear(&f.cache);
  ASSERT_TRUE(get_resource(&f.registry, plain.source, &entry));
  EXPECT_FALSE(entry.data);

  route_query_context_set_registry(&f.context, &gz_registry);
  ASSERT_EQ(query_state_by_policy(&f.context, q, &b, nullptr), kStatusOk);
  EXPECT_FALSE(b.from_cache);
  EXPECT_FALSE(get_resource(&gz_registry, gz.source, &entry));
  EXPECT_EQ(a.state.position.x, b.state.position.x);
  EXPECT_EQ(a.state.velocity.y, b.state.velocity.y);
  ASSERT_EQ(query_state_by_policy(&f.context, q, &b, nullptr), kStatusOk);
  EXPECT_TRUE(b.from_cache);
}

// The direct query walks the candidates of every spec, auxiliary pass included, never composes, and goes on after a
// block that cannot be loaded; the candidate count runs over all specs.
TEST(RouteQuery, DirectQueryWalksEveryCandidate) {
  const std::string kernel = spk_data("de421_excerpt.bsp");
  struct Case {
    const char* name;
    std::uint64_t moon_source;
    const char* moon_path;
    std::int32_t target, center;
    StatusCode status;
    std::uint64_t answer_source;
    std::int32_t candidates;
  };
  const Case cases[] = {
      {"recognised kernel", spk_product_key(0, 421), nullptr, 301, 399, kStatusOk, spk_product_key(0, 421), 1},
      // An unrecognised kernel answers in the first DE spec's auxiliary pass.
      {"external kernel", kSourceExternalSpk, nullptr, 301, 399, kStatusOk, kSourceExternalSpk, 1},
      // A kernel that is gone: -1003, then the built-in route answers.
      {"missing kernel", spk_product_key(0, 440), "missing.bsp", 301, 399, kStatusOk, kSourceBuiltin, 2},
      {"no direct route", spk_product_key(0, 421), nullptr, 10, 399, kStatusNoRoute, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    ASSERT_TRUE(register_builtin_routes(&f.registry));
    for (EphemerisRoute r : spk_kernel_routes(kernel)) {
      if (r.target != 301 || r.center != 399) continue;
      r.source.source_id = c.moon_source;
      if (c.moon_path != nullptr) r.path = spk_data(c.moon_path);
      ASSERT_TRUE(add_route(&f.registry, r));
    }
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(query_direct_state(&f.context, request(c.target, c.center, tdb(2451550.0)), &r, &d), c.status);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.target_id, c.target);
    EXPECT_EQ(r.route.source.source_id, c.answer_source);
    EXPECT_EQ(d.candidate_count, c.candidates);
  }
}

// A block's window runs from a block line (or the route's start) to the next (or the route's end); a route covers
// its segment from the segment's start to its stop, their nearest Julian dates (either side of them by up to 2e-5 s)
// moved outward. Blocks answer at every edge of their window, whichever way the nearest dates lie: at the segment's
// first instant, in its first and last records, and at a block line one ulp of init before a record boundary (where
// the floor of the window's start picks the record after the line).
TEST(RouteQuery, BlocksAnswerAtEveryEdgeOfTheirWindow) {
  struct Case {
    const char* name;
    double start, interval;
    // The sign of (date - J2000) x 86400 - seconds at each end, more than the 1e-6 s the chain search bridges (0:
    // either way).
    double start_rounding_sign, stop_rounding_sign;
    SplitJulianDate block_line;  // {0, 0} for none
  };
  const Case cases[] = {
      {"start and stop dates early", 1e6 + 0.5, 60.0, -1, -1, {0, 0.0}},
      {"start date late, stop date early", 1e6 + 0.25, 60.0, 1, -1, {0, 0.0}},
      {"start and stop dates late", 1.7e9 + 0.5, 60.0, 1, 1, {0, 0.0}},
      // Record 399 starts at 604800 s plus an ulp of init, on the block line of JD 2451552.
      {"a block line just before a record boundary", -831599.9999999999, 3600.0, 0, 0, {2451552, 0.0}},
  };
  const test_support::TempTree tree;
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int records = c.interval == 60.0 ? 100 : 400;
    const test_support::ChebyshevSegmentShape shape{2, 2000001, 10, c.start, c.interval, records, 8};
    const test_support::DafSegment segment = test_support::chebyshev_segment(shape, 3);
    const double start_jd = segment.start / 86400.0 + 2451545.0, stop_jd = segment.stop / 86400.0 + 2451545.0;
    if (c.start_rounding_sign != 0) {
      ASSERT_GT(((start_jd - 2451545.0) * 86400.0 - segment.start) * c.start_rounding_sign, 1e-6);
    }
    if (c.stop_rounding_sign != 0) {
      ASSERT_GT(((stop_jd - 2451545.0) * 86400.0 - segment.stop) * c.stop_rounding_sign, 1e-6);
    }
    char name[16];
    std::snprintf(name, sizeof name, "k%02d.bsp", file++);
    ASSERT_TRUE(
        testing_support::configure_source_path_runtime(tree.write(name, test_support::build_daf({segment}))));
    SplitJulianDate first, in_first, in_last;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(segment.start, &first));
    ASSERT_TRUE(sjd_from_seconds_since_j2000(segment.start + c.interval / 2, &in_first));
    ASSERT_TRUE(sjd_from_seconds_since_j2000(segment.stop - c.interval / 2, &in_last));
    std::vector<SplitJulianDate> instants = {first, in_first, in_last};
    if (c.block_line.day != 0) instants.push_back(c.block_line);
    for (const SplitJulianDate& t : instants) {
      SCOPED_TRACE(testing::Message() << t.day << "+" << t.fraction);
      StateResult r;
      const StatusCode status = runtime_query_state(request(2000001, 10, t), &r, nullptr);
      EXPECT_EQ(status, kStatusOk);
      if (status == kStatusOk) {
        EXPECT_TRUE(test_support::is_state_of_a_covering_record(segment, t, r.state));
      }
    }
  }
}

// A kernel of short records (10 s, 2 coefficients a component, one segment of 40 days from a block line: 22 MB)
// answers through the runtime: its first 32-day block loads 2,211,840 values (17.7 MB), the next 8 days 552,960.
// A block cache whose byte budget is less than the first block refuses it (-1003) and keeps answering from the
// second.
TEST(RouteQuery, KernelsOfShortRecordsAnswerWithinTheByteBudget) {
  const test_support::ChebyshevSegmentShape shape{2, 2000001, 10, (2451552.0 - 2451545.0) * 86400.0, 10.0, 345600, 2};
  const test_support::DafSegment segment = test_support::chebyshev_segment(shape, 40);
  const test_support::TempTree tree;
  const std::string path = tree.write("short_records.bsp", test_support::build_daf({segment}));
  std::vector<SplitJulianDate> first_block, second_block;
  for (const test_support::SegmentInstant& i : test_support::segment_instants(shape, 9)) {
    (i.t.day < 2451584 ? first_block : second_block).push_back(i.t);
  }
  ASSERT_GT(first_block.size(), 10u);
  ASSERT_GT(second_block.size(), 2u);
  const auto expect_answers = [&](const std::vector<SplitJulianDate>& instants, auto query) {
    for (const SplitJulianDate& t : instants) {
      SCOPED_TRACE(testing::Message() << t.day << "+" << t.fraction);
      StateResult r;
      const StatusCode status = query(request(2000001, 10, t), &r);
      EXPECT_EQ(status, kStatusOk);
      if (status == kStatusOk) {
        EXPECT_TRUE(test_support::is_state_of_a_covering_record(segment, t, r.state));
      }
    }
  };
  {
    SCOPED_TRACE("the runtime, the kernel its source path");
    ASSERT_TRUE(testing_support::configure_source_path_runtime(path));
    const auto runtime = [](const RouteRequest& q, StateResult* r) { return runtime_query_state(q, r, nullptr); };
    expect_answers(first_block, runtime);
    expect_answers(second_block, runtime);
  }
  SCOPED_TRACE("a block cache of 16 MiB");
  QueryFixture f;
  cache_construct(&f.cache, 64, std::uint64_t{16} << 20);
  for (const EphemerisRoute& r : spk_kernel_routes(path)) ASSERT_TRUE(add_route(&f.registry, r));
  const auto fixture = [&](const RouteRequest& q, StateResult* r) {
    return query_state_by_policy(&f.context, q, r, nullptr);
  };
  // Each query builds the refused block again: three of them.
  for (std::size_t i = 0; i < 3; ++i) {
    StateResult r;
    EXPECT_EQ(fixture(request(2000001, 10, first_block[i]), &r), kStatusBlockLoadFailed);
  }
  EXPECT_EQ(cache_byte_total(&f.cache), 0u);
  expect_answers(second_block, fixture);
  EXPECT_GT(cache_byte_total(&f.cache), 552960u * 8);
}

// A kernel of short records that lists its one segment four times (10 s records of 2 coefficients a component over
// 12 days from a block line: 6.6 MB, four copies more than a block cache of 16 MiB takes) gives one route, whose
// block loads the segment's words once and is kept.
TEST(RouteQuery, ASegmentListedSeveralTimesBuildsOneBlockOfItsWords) {
  const test_support::ChebyshevSegmentShape shape{2, 2000001, 10, (2451552.0 - 2451545.0) * 86400.0, 10.0, 103680, 2};
  const test_support::DafSegment segment = test_support::chebyshev_segment(shape, 12);
  std::vector<unsigned char> bytes = test_support::build_daf({segment});
  for (int i = 0; i < 3; ++i) test_support::list_summary_again(&bytes, 0);
  const test_support::TempTree tree;
  const std::string path = tree.write("listed.bsp", bytes);
  std::vector<EphemerisRoute> routes;
  ASSERT_EQ(probe_spk_file(path, false, &routes), kDiscoveryAccepted);
  EXPECT_EQ(routes.size(), 1u);
  QueryFixture f;
  cache_construct(&f.cache, 64, std::uint64_t{16} << 20);
  for (const EphemerisRoute& r : routes) ASSERT_TRUE(add_route(&f.registry, r));
  for (const test_support::SegmentInstant& i : test_support::segment_instants(shape, 3)) {
    SCOPED_TRACE(testing::Message() << i.kind << " " << i.t.day << "+" << i.t.fraction);
    StateResult r;
    const StatusCode status = query_state_by_policy(&f.context, request(2000001, 10, i.t), &r, nullptr);
    EXPECT_EQ(status, kStatusOk);
    if (status == kStatusOk) {
      EXPECT_TRUE(test_support::is_state_of_a_covering_record(segment, i.t, r.state));
    }
  }
  const std::uint64_t words = segment.words.size() - 4;
  EXPECT_GT(cache_byte_total(&f.cache), words * 8);
  EXPECT_LT(cache_byte_total(&f.cache), words * 8 + 4096);
}

// Past a merged join, where the first segment's last record still reaches, the runtime answers from the second
// segment, whichever route the instant falls in; at the join and before it from the first.
TEST(RouteQuery, AMergedJoinAnswersFromTheSegmentPastIt) {
  const test_support::TempTree tree;
  ASSERT_TRUE(testing_support::configure_source_path_runtime(
      tree.write("merged.bsp", test_support::build_daf(test_support::merged_join_segments()))));
  for (const double offset : {-7.7, -3e-5, 0.0, 3e-5, 1e-3, 0.1, 1.0, 7.7, 17.0}) {
    const double t = 582.0 + offset;
    SCOPED_TRACE(t);
    SplitJulianDate at;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(t, &at));
    StateResult r;
    ASSERT_EQ(runtime_query_state(request(1, 0, at), &r, nullptr), kStatusOk);
    const bool first = offset <= 0.0;
    EXPECT_NEAR(r.state.position.x * kAuKm, first ? t : 1000.0 + 2.0 * (t - 570.0), 1e-6);
    EXPECT_NEAR(r.state.velocity.x * kAuKm / kSecondsPerDay, first ? 1.0 : 2.0, 1e-12);
  }
}

// The evaluator's table of record lengths through the runtime, each kernel its one source path: every instant of
// the segment answers from a record that covers it, built block by block of the 32-day grid: its start and stop (the
// route's coverage holds them, whichever side of them their nearest dates lie), the split dates one ulp inside them,
// record boundaries and the blocks' boundaries that fall inside the segment.
TEST(RouteQuery, EveryInstantOfASegmentAnswersThroughTheRuntime) {
  const test_support::TempTree tree;
  test_support::for_each_record_length_kernel(tree, [](const test_support::ChebyshevSegmentShape& shape,
                                                       const test_support::DafSegment& segment,
                                                       const std::string& path) {
    ASSERT_TRUE(testing_support::configure_source_path_runtime(path));
    std::vector<test_support::SegmentInstant> instants = test_support::segment_instants(shape, 5);
    const double first_block = std::ceil((segment.start / 86400.0 + 2451545.0) / 32.0);
    for (double b = first_block; b * 32.0 < segment.stop / 86400.0 + 2451545.0 && instants.size() < 160; b += 97.0) {
      instants.push_back({"a block boundary", SplitJulianDate{static_cast<std::int64_t>(b) * 32, 0.0}});
    }
    for (const test_support::SegmentInstant& i : instants) {
      SCOPED_TRACE(testing::Message() << i.kind << " " << i.t.day << "+" << i.t.fraction);
      StateResult r;
      const StatusCode status = runtime_query_state(request(2000001, 10, i.t), &r, nullptr);
      EXPECT_EQ(status, kStatusOk);
      if (status == kStatusOk) {
        EXPECT_TRUE(test_support::is_state_of_a_covering_record(segment, i.t, r.state));
      }
    }
  });
}

}  // namespace
}  // namespace velmor
