/*
 * Tests the two-body element layer: building and checking element sets, solving Kepler's equation,
 * wrapping angles, building products with coverage checks and set choice, and evaluating position,
 * velocity and acceleration, up to the kind-three evaluator built on top of it. The helpers fix
 * the orientation angles and mu, own products through a unique_ptr that calls free_kepler_product,
 * and turn whole Julian dates into split dates. A product must be built before any evaluation.
 * Tests that change a product's fields after the build exercise the evaluators' own guards.
 */
#include "formats/kepler_elements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "sources/body_provider.h"
#include "formats/kepler_oracle_tables.h"

namespace velmor {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One set for body 2000001 about 10, with epoch 2451545.0, the oracle mu, and 0.2, 0.3, 0.4 in the
// inclination, node and periapsis slots. If the build fails, the EXPECT records it and the
// untouched default set is still returned.
KeplerElements set_of(double start, double end, double a = 1.0, double e = 0.1, double m0 = 0.0) {
  KeplerElements s;
  EXPECT_TRUE(make_kepler_elements(2000001, 10, &s, start, end, 2451545.0, kKeplerOracleMu, a, e, 0.2, 0.3, 0.4, m0));
  return s;
}

struct ProductDeleter {
  void operator()(KeplerProduct* p) const { free_kepler_product(p); }
};
using ProductPtr = std::unique_ptr<KeplerProduct, ProductDeleter>;

// Returns null when the build is refused, so ASSERT_TRUE(p) is the check that the build succeeded.
ProductPtr product_of(const std::vector<KeplerElements>& sets, double start, double end) {
  KeplerProduct* p = nullptr;
  if (!build_kepler_product(sets.data(), sets.size(), &p, start, end)) return nullptr;
  return ProductPtr(p);
}

// A failed conversion is recorded, and the default-constructed date is returned anyway.
SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

// NAIF's conics propagates by universal variables (a different algorithm from the Newton solution here), so the
// two agree to rounding: 1e-12 AU and 1e-14 AU/day leave room for the ~1e-13 rad error of a mean anomaly reduced
// from up to 300 revolutions, scaled by the orbit size.
TEST(KeplerPropagation, MatchesConicsOracle) {
  for (const auto& c : kKeplerOracleCases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " e=" << c.e << " day=" << c.day << "+" << c.fraction);
    KeplerElements s;
    ASSERT_TRUE(make_kepler_elements(1, 10, &s, 2400000.5, 2500000.5, kKeplerOracleEpochDay, kKeplerOracleMu, c.a,
                                     c.e, c.i, c.node, c.peri, c.m0));
    ProductPtr p = product_of({s}, 2400000.5, 2500000.5);
    ASSERT_TRUE(p);
    const SplitJulianDate t{c.day, c.fraction};
    Vector3 r, v, acc;
    ASSERT_TRUE(kepler_position(t, p.get(), &r));
    ASSERT_TRUE(kepler_velocity(t, p.get(), &v));
    ASSERT_TRUE(kepler_acceleration(t, p.get(), &acc));
    // Position tolerance is relative to the semi-major axis: 1e-12 of a.
    const double scale = c.a;
    EXPECT_NEAR(r.x, c.position[0], 1e-12 * scale);
    EXPECT_NEAR(r.y, c.position[1], 1e-12 * scale);
    EXPECT_NEAR(r.z, c.position[2], 1e-12 * scale);
    // sqrt(mu/a)/(1-e) is never below the periapsis speed, which is sqrt(mu/a)*sqrt((1+e)/(1-e)).
    // For e = 0.5 the factor is 2 against 1.73, so the velocity tolerance covers the fastest point
    // of the orbit.
    const double vscale = std::sqrt(kKeplerOracleMu / c.a) / (1.0 - c.e);
    EXPECT_NEAR(v.x, c.velocity[0], 1e-12 * vscale);
    EXPECT_NEAR(v.y, c.velocity[1], 1e-12 * vscale);
    EXPECT_NEAR(v.z, c.velocity[2], 1e-12 * vscale);
    // The two-body acceleration is -mu r / |r|^3 of the oracle's position.
    const double r3 = std::pow(c.position[0] * c.position[0] + c.position[1] * c.position[1] +
                                   c.position[2] * c.position[2], 1.5);
    // Since |r| is about a, this tolerance is about 1e-10 of the acceleration's own size.
    EXPECT_NEAR(acc.x, -kKeplerOracleMu * c.position[0] / r3, 1e-10 * std::fabs(kKeplerOracleMu / r3) * scale);
    EXPECT_NEAR(acc.y, -kKeplerOracleMu * c.position[1] / r3, 1e-10 * std::fabs(kKeplerOracleMu / r3) * scale);
  }
}

TEST(KeplerPropagation, CircularOrbitStaysOnItsRadius) {
  // With e = 0 and a = 1.7, the distance must equal 1.7 at both window ends and at a point in
  // between.
  ProductPtr p = product_of({set_of(2451000.0, 2452000.0, 1.7, 0.0, 1.0)}, 2451000.0, 2452000.0);
  ASSERT_TRUE(p);
  for (double jd : {2451000.0, 2451333.25, 2452000.0}) {
    Vector3 r;
    ASSERT_TRUE(kepler_position(at(jd), p.get(), &r));
    EXPECT_NEAR(std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z), 1.7, 1e-14);
  }
}

struct SolverCase {
  double m, e;
  double expected;  // the solution, or NaN when the start point is what matters
  const char* why;
};

// Cases with a NaN expected value check only the residual, so each one probes a starting guess
// named in its text; exact values are checked only for e = 0 and for M = pi.
TEST(KeplerEquation, SolvesAcrossEccentricities) {
  const SolverCase cases[] = {
      {0.7, 0.0, 0.7, "e = 0 gives E = M after one zero correction"},
      {-3.0, 0.7999, kNaN, "below 0.8 starts at M"},
      {3.0, 0.8, kNaN, "0.8 starts at +pi"},
      {-0.2, 0.95, kNaN, "negative M with high e starts at -pi"},
      {1e-6, 0.99, kNaN, "near-parabolic, small M"},
      {kPi, 0.5, kPi, "M = pi is a fixed point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    double e_anomaly = 0.0;
    // 32 corrections and a tolerance of 1e-14.
    ASSERT_TRUE(solve_kepler_equation(32, &e_anomaly, c.m, c.e, 1e-14));
    EXPECT_NEAR(e_anomaly - c.e * std::sin(e_anomaly), c.m, 1e-13);
    if (!std::isnan(c.expected)) {
      EXPECT_DOUBLE_EQ(e_anomaly, c.expected);
    }
  }
}

// Zero corrections, a zero or NaN tolerance and a null output are all refused before solving.
TEST(KeplerEquation, RefusesBadControlsAndReportsNonConvergence) {
  double e_anomaly = 0.0;
  EXPECT_FALSE(solve_kepler_equation(0, &e_anomaly, 1.0, 0.1, 1e-14));
  EXPECT_FALSE(solve_kepler_equation(32, &e_anomaly, 1.0, 0.1, 0.0));
  EXPECT_FALSE(solve_kepler_equation(32, &e_anomaly, 1.0, 0.1, kNaN));
  EXPECT_FALSE(solve_kepler_equation(32, nullptr, 1.0, 0.1, 1e-14));
  // One correction is not enough to converge, but the iterate is finite, so the result is accepted.
  EXPECT_TRUE(solve_kepler_equation(1, &e_anomaly, 2.0, 0.9, 1e-14));
  // A NaN mean anomaly cannot give a finite iterate, so it is refused.
  EXPECT_FALSE(solve_kepler_equation(32, &e_anomaly, kNaN, 0.1, 1e-14));
}

// Both +pi and -pi map to themselves, and 3 pi maps to +pi.
TEST(KeplerAngles, WrapKeepsExactPi) {
  const struct {
    double x, expected;
  } cases[] = {{kPi, kPi}, {-kPi, -kPi}, {3 * kPi, kPi}, {4.0, 4.0 - 2 * kPi}, {-4.0, -4.0 + 2 * kPi}, {0.5, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(wrap_angle_pi(c.x), c.expected, 1e-15);
  }
  // Checks exact equality at pi, which a tolerance of 1e-15 would not prove.
  EXPECT_EQ(wrap_angle_pi(kPi), kPi);
}

// Each case breaks one input. The output is preset to 42 so that the test can see a refusal leaves
// it unchanged.
TEST(KeplerElementsValidity, RefusesEveryBrokenField) {
  struct Case {
    const char* name;
    double start, end, mu, a, e, angle;
  };
  const Case cases[] = {
      {"e = 1", 0, 1, 1e-4, 1, 1.0, 0},         {"e < 0", 0, 1, 1e-4, 1, -1e-9, 0},
      {"a = 0", 0, 1, 1e-4, 0, 0.1, 0},         {"mu = 0", 0, 1, 0, 1, 0.1, 0},
      {"start = end", 1, 1, 1e-4, 1, 0.1, 0},   {"NaN angle", 0, 1, 1e-4, 1, 0.1, kNaN},
      {"NaN mu", 0, 1, kNaN, 1, 0.1, 0},        {"infinite end", 0, INFINITY, 1e-4, 1, 0.1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeplerElements s;
    s.semi_major_axis_au = 42.0;
    EXPECT_FALSE(make_kepler_elements(1, 10, &s, c.start, c.end, 0.5, c.mu, c.a, c.e, c.angle, 0, 0, 0));
    EXPECT_EQ(s.semi_major_axis_au, 42.0) << "output touched";
  }
}

struct CoverageCase {
  const char* name;
  std::vector<std::pair<double, double>> windows;
  double start, end;
  bool ok;
};

// Adjacent sets may leave a gap: 5e-10 day is accepted and 2e-9 day refused, so the join tolerance
// lies between them. Input order does not matter, and a zero-length window inside one set is
// accepted.
TEST(KeplerProductBuild, ChecksCoverage) {
  const CoverageCase cases[] = {
      {"one set", {{10, 20}}, 10, 20, true},
      {"gap of 5e-10 day", {{10, 15}, {15 + 5e-10, 20}}, 10, 20, true},
      {"gap of 2e-9 day", {{10, 15}, {15 + 2e-9, 20}}, 10, 20, false},
      {"reverse order", {{15, 20}, {10, 15}}, 10, 20, true},
      {"starts late", {{10.5, 20}}, 10, 20, false},
      {"ends early", {{10, 19}}, 10, 20, false},
      {"start equals end inside a set", {{10, 20}}, 12, 12, true},
      {"end before start", {{10, 20}}, 12, 11, false},
      {"no overlap", {{10, 20}}, 30, 40, false},
      {"NaN window", {{10, 20}}, kNaN, 20, false},
      {"nested sets", {{10, 20}, {11, 12}}, 10, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeplerElements> sets;
    for (const auto& w : c.windows) sets.push_back(set_of(w.first, w.second));
    // p starts out pointing at a stack object, so the test can see that a refusal overwrites it
    // with nullptr; only built products are freed.
    KeplerProduct stale;
    KeplerProduct* p = &stale;
    EXPECT_EQ(build_kepler_product(sets.data(), sets.size(), &p, c.start, c.end), c.ok);
    if (c.ok) {
      free_kepler_product(p);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
}

TEST(KeplerProductBuild, SkipsInvalidSetsAndRefusesMixedBodies) {
  KeplerElements bad = set_of(10, 20);
  bad.eccentricity = 1.0;
  // The set with e = 1 is dropped rather than failing the build, which leaves one set.
  ProductPtr p = product_of({bad, set_of(10, 20)}, 10, 20);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count, 1u);
  KeplerElements other = set_of(10, 20);
  other.center = 0;
  // A set about center 0 that overlaps the window makes the build fail.
  EXPECT_FALSE(product_of({set_of(10, 15), other}, 10, 20));
  // A set of another center outside the window is not selected, so it cannot spoil the build.
  other.jd_tdb_start = 30;
  other.jd_tdb_end = 40;
  EXPECT_TRUE(product_of({set_of(10, 20), other}, 10, 20));
}

TEST(KeplerProductBuild, EqualSetsKeepInputOrderAndEarliestStartWins) {
  // Three sets with identical windows but different anomalies: the first of them in input order must serve.
  std::vector<KeplerElements> sets;
  for (int k = 0; k < 40; ++k) sets.push_back(set_of(10, 20, 1.0, 0.1, 0.01 * k));
  // An earlier-starting set with mean anomaly 2.0 is put in front of 40 sets whose windows are
  // equal.
  sets.insert(sets.begin(), set_of(5, 20, 1.0, 0.1, 2.0));
  ProductPtr p = product_of(sets, 10, 20);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->count, 41u);
  // The earliest start comes first, and the 40 equal windows keep their input order.
  EXPECT_EQ(p->sets()[0].mean_anomaly_at_epoch_rad, 2.0);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(p->sets()[k + 1].mean_anomaly_at_epoch_rad, 0.01 * k);
  EXPECT_EQ(find_kepler_element_set(at(15), *p), &p->sets()[0]);
}

TEST(KeplerEvaluation, WindowIsClosedAndNaNNeverPasses) {
  // Three sets in scrambled order that together cover 10 to 20; the third one bridges the gap from
  // 15 to 15.5.
  ProductPtr p = product_of({set_of(10, 15), set_of(15.5, 20), set_of(15, 15.5 + 1e-10)}, 10, 20);
  ASSERT_TRUE(p);
  p->end = 18;  // narrower evaluation window than the sets
  // Both ends of the window are accepted and points just outside it are refused. A default split
  // date and an infinite fraction also fail every call.
  const struct {
    SplitJulianDate t;
    bool ok;
  } cases[] = {
      {at(10), true},  {at(18), true},          {at(18.0001), false},  {at(9.9999), false},
      {at(15.25), true}, {SplitJulianDate{}, false}, {SplitJulianDate{12, INFINITY}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.day << "+" << c.t.fraction);
    Vector3 r;
    EXPECT_EQ(kepler_position(c.t, p.get(), &r), c.ok);
    EXPECT_EQ(kepler_velocity(c.t, p.get(), &r), c.ok);
    EXPECT_EQ(kepler_acceleration(c.t, p.get(), &r), c.ok);
  }
  // A NaN window start must refuse even a date inside the sets.
  p->start = kNaN;
  Vector3 r;
  EXPECT_FALSE(kepler_position(at(12), p.get(), &r));
  EXPECT_FALSE(kepler_position(at(12), nullptr, &r));
}

// The product's sets are checked when it is built; one altered afterwards (a non-finite element) must still fail
// every evaluation rather than give NaN with a true result.
TEST(KeplerEvaluator, RefusesResultsThatAreNotFinite) {
  // Preset to 7 so the test can see that a refusal writes nothing.
  Vector3 r{7, 7, 7};
  ProductPtr q = product_of({set_of(2451000, 2452000, 1.3, 0.6)}, 2451000.0, 2452000.0);
  ASSERT_TRUE(q);
  q->sets()[0].argument_periapsis_rad = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(kepler_position(at(2451545.0), q.get(), &r));
  EXPECT_FALSE(kepler_velocity(at(2451545.0), q.get(), &r));
  EXPECT_FALSE(kepler_acceleration(at(2451545.0), q.get(), &r));
  EXPECT_EQ(r.x, 7.0);  // untouched
}

// Data size is a 48-byte header plus 88 bytes for each set; here there are two overlapping sets.
TEST(KeplerEvaluator, BuildsKindThreeWhoseDerivativesAgreeWithDifferences) {
  EphemerisEvaluator e;
  const std::vector<KeplerElements> sets = {set_of(2451000, 2452000, 1.3, 0.6), set_of(2451500, 2452500, 1.3, 0.6)};
  ASSERT_TRUE(build_kepler_evaluator(sets.data(), sets.size(), &e, 2451000, 2452000));
  EXPECT_EQ(e.method_kind, kMethodKeplerElements);
  EXPECT_EQ(e.data_size, 48u + 88u * 2);
  EXPECT_EQ(e.position_velocity, nullptr);
  EXPECT_EQ(e.state, nullptr);
  ASSERT_EQ(e.blobs.size(), 1u);
  BodyProvider provider;
  ASSERT_TRUE(select_body_provider(&e, 2000001, &provider));
  const SplitJulianDate t = at(2451234.5);
  Vector3 v, v_diff, acc, acc_diff;
  ASSERT_TRUE(query_body_velocity(t, &provider, &v));
  ASSERT_TRUE(estimate_velocity_by_difference(t, &provider, &v_diff));
  ASSERT_TRUE(query_body_acceleration(t, &provider, &acc));
  ASSERT_TRUE(estimate_acceleration_by_difference(t, &provider, &acc_diff));
  // Central differences with h = 0.001 day carry a truncation error of order h^2 times the third derivative.
  EXPECT_NEAR(v.x, v_diff.x, 1e-9);
  EXPECT_NEAR(v.y, v_diff.y, 1e-9);
  EXPECT_NEAR(v.z, v_diff.z, 1e-9);
  EXPECT_NEAR(acc.x, acc_diff.x, 1e-8);
  EXPECT_NEAR(acc.y, acc_diff.y, 1e-8);
  EXPECT_NEAR(acc.z, acc_diff.z, 1e-8);
  // Reset comes before destroy, the same order free_evaluator uses in the file tests.
  reset_ephemeris_evaluator(&e);
  destroy_ephemeris_evaluator(&e);

  EphemerisEvaluator failed;
  // The window runs past the later set's end at 2452500. The refusal must leave no blob behind.
  EXPECT_FALSE(build_kepler_evaluator(sets.data(), sets.size(), &failed, 2451000, 2453000));
  EXPECT_TRUE(failed.blobs.empty());
  EXPECT_FALSE(build_kepler_evaluator(sets.data(), sets.size(), nullptr, 2451000, 2452000));
}

}  // namespace
}  // namespace velmor
