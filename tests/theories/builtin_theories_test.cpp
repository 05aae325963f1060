/*
 * Exercises the built-in analytic theories and the evaluator built over them. Unsupported
 * target/center pairs must be refused by both the coverage lookup and the state call, and coverage
 * windows are compared exactly, down to ulp-level edges. Three consistency checks tie bodies
 * together: the Sun's barycentric offset balances the GM-weighted planets, the Earth is the
 * Earth-Moon barycentre less a fixed Moon fraction, and Jupiter's centre balances its four moons.
 * The evaluator tests cover refused builds, inclusive window edges, rotation into the equator with
 * scaling to AU, and a comparison against a DE421 fixture read from the source tree.
 */
#include "theories/builtin_theories.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "theories/lunar_series.h"
#include "theories/planet_series.h"

namespace velmor {
namespace {

// Used as the direction argument of std::nextafter to step a value one ulp upward.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed conversion fails the test through EXPECT_TRUE, but t is still returned.
SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

// Lets the tests index a jet as nine doubles starting at x.value, relying on its three ScalarJet
// members, each value, d1, d2, lying back to back.
const double* numbers(const EclipticJet& j) { return &j.x.value; }

TEST(BuiltinTheories, UnsupportedPairsAreRefused) {
  // Each pair is a mismatch of an accepted one: 3 is accepted about 10 but not about 399, 399 not
  // about 3, 301 not about 10, and 10 about 0 but not 0 about 10.
  const std::int32_t kPairs[][2] = {{3, 399}, {301, 10}, {699, 6}, {10, 399}, {0, 10}, {399, 3}};
  for (const auto& p : kPairs) {
    SCOPED_TRACE(testing::Message() << p[0] << "/" << p[1]);
    double s, e;
    EclipticJet j;
    EXPECT_FALSE(get_builtin_coverage(p[0], p[1], &s, &e));
    EXPECT_FALSE(builtin_body_state(p[0], p[1], kJ2000, &j));
  }
}

TEST(BuiltinTheories, CoverageWindows) {
  struct Case { std::int32_t target, center; double start, end; };
  // The lunar start is written as 625306.8400000001, just above 625306.84, which is why
  // WindowEdgesAndUlps sees 625306.84 refused.
  const Case kCases[] = {
      {3, 10, 625295.0, 2816795.0},         {10, 0, 625295.0, 2816795.0},
      {301, 399, 625306.8400000001, 2816794.84}, {399, 10, 625306.8400000001, 2816794.84},
      {401, 499, 2305447.5, 2670691.5},     {499, 4, 2305447.5, 2670691.5},
      {503, 599, 2305456.5, 2524602.5},     {599, 5, 2305456.5, 2524602.5},
      {801, 899, 2378496.5, 2524592.5},     {899, 8, 2378496.5, 2524592.5},
      {904, 999, 2378497.5, 2524591.5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.target << "/" << c.center);
    double s = 0, e = 0;
    ASSERT_TRUE(get_builtin_coverage(c.target, c.center, &s, &e));
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
  }
  double s, e;
  // A null start pointer makes the lookup fail even for a supported pair.
  EXPECT_FALSE(get_builtin_coverage(3, 10, nullptr, &e));
  ASSERT_TRUE(get_lunar_coverage(&s, &e));
  // The lunar start must equal the double result of this subtraction as written.
  EXPECT_EQ(s, 1721050.84 - 1095744.0);
}

TEST(BuiltinTheories, SunOffsetBalancesThePlanets) {
  // Total GM times the Sun's offset plus the GM-weighted barycentres is zero in all nine numbers.
  const double gm[9] = {22031.868551400003, 324858.592,         403503.2356254802,
                        42828.3758157561,   126712764.09999998, 37940584.8418,
                        5794556.3999999985, 6836527.100580399,  975.5};
  // The nine bodies 1 to 9 are taken about 10, and their GM-weighted states plus total GM times
  // the Sun's state must cancel: total*S + sum(GM_i*b_i) = 0.
  for (double jd : {700000.0, 2451545.0, 2800000.0}) {
    SCOPED_TRACE(jd);
    EclipticJet sun;
    ASSERT_TRUE(sun_barycentric_state(at(jd), &sun));
    double total = 132712440041.27942, sum[9] = {};
    for (int i = 0; i < 9; ++i) {
      EclipticJet b;
      ASSERT_TRUE(builtin_body_state(i + 1, 10, at(jd), &b));
      for (int k = 0; k < 9; ++k) sum[k] += gm[i] * numbers(b)[k];
      total += gm[i];
    }
    for (int k = 0; k < 9; ++k) {
      // The tolerance is relative to the weighted sum, and the added 1.0 keeps an absolute floor
      // of 1e-12 for components near zero.
      const double scale = std::fabs(sum[k]) + 1.0;
      EXPECT_NEAR(total * numbers(sun)[k] + sum[k], 0.0, 1e-12 * scale) << k;
    }
  }
}

TEST(BuiltinTheories, EarthIsTheBarycentreLessTheMoonFraction) {
  for (double jd : {700000.0, 2451545.0, 2460000.25}) {
    SCOPED_TRACE(jd);
    EclipticJet earth, emb, moon;
    ASSERT_TRUE(builtin_body_state(399, 10, at(jd), &earth));
    ASSERT_TRUE(builtin_body_state(3, 10, at(jd), &emb));
    ASSERT_TRUE(builtin_body_state(301, 399, at(jd), &moon));
    for (int k = 0; k < 9; ++k) {
      // Earth about 10 minus the barycentre 3 about 10 must be minus the Moon fraction times the
      // Moon about 399, to 1e-9 relative plus 1e-9 absolute.
      EXPECT_NEAR(numbers(earth)[k] - numbers(emb)[k], -0.012150584395829193 * numbers(moon)[k],
                  1e-9 * std::fabs(numbers(emb)[k]) + 1e-9) << k;
    }
  }
}

// Jupiter's centre 599 about 5 must be minus the f-weighted sum of moons 501 to 504 about 599,
// checked only at kJ2000.
TEST(BuiltinTheories, JupiterCentreBalancesTheGalileanMoons) {
  const double f[4] = {4.7034847789350906e-5, 2.5275371265404858e-5, 7.803344042877382e-5, 5.665793483030032e-5};
  EclipticJet centre;
  ASSERT_TRUE(builtin_body_state(599, 5, kJ2000, &centre));
  double sum[9] = {};
  for (int i = 0; i < 4; ++i) {
    EclipticJet m;
    ASSERT_TRUE(builtin_body_state(501 + i, 599, kJ2000, &m));
    for (int k = 0; k < 9; ++k) sum[k] += f[i] * numbers(m)[k];
  }
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(numbers(centre)[k], -sum[k], 1e-12 * std::fabs(sum[k]) + 1e-15);
}

TEST(BuiltinEvaluator, WindowEdgesAndUlps) {
  EphemerisEvaluator e;
  // The requested window must lie inside the coverage, so a start just below the lunar start is
  // refused and the exact start is accepted.
  EXPECT_FALSE(build_builtin_evaluator(301, 399, &e, 625306.84, 2816794.84));
  ASSERT_TRUE(build_builtin_evaluator(301, 399, &e, 625306.8400000001, 2816794.84));
  EXPECT_EQ(e.method_kind, kMethodBuiltinTheory);
  // A built-in evaluator carries one parameter blob, 24 bytes of data and no combined
  // position_velocity callback.
  EXPECT_EQ(e.data_size, 24u);
  EXPECT_EQ(e.position_velocity, nullptr);
  ASSERT_EQ(e.blobs.size(), 1u);
  reset_ephemeris_evaluator(&e);

  const double end = 2816794.84;
  const double one_up = std::nextafter(end, kInf);
  // An end one ulp past the coverage end is accepted but stored clamped to the coverage end, while
  // two ulps past is refused.
  ASSERT_TRUE(build_builtin_evaluator(301, 399, &e, 2451545.0, one_up));
  EXPECT_EQ(static_cast<const BuiltinTheoryParams*>(e.blobs[0])->end, end);
  reset_ephemeris_evaluator(&e);
  EXPECT_FALSE(build_builtin_evaluator(301, 399, &e, 2451545.0, std::nextafter(one_up, kInf)));
  // An empty window, a NaN start, the unsupported pair 3/399 and a null output are each refused.
  EXPECT_FALSE(build_builtin_evaluator(301, 399, &e, 2451545.0, 2451545.0));
  EXPECT_FALSE(build_builtin_evaluator(301, 399, &e, std::nan(""), 2451546.0));
  EXPECT_FALSE(build_builtin_evaluator(3, 399, &e, 2451545.0, 2451546.0));
  EXPECT_FALSE(build_builtin_evaluator(301, 399, nullptr, 2451545.0, 2451546.0));

  ASSERT_TRUE(build_builtin_evaluator(3, 10, &e, 2451545.0, 2451600.0));
  StateVector v;
  // Both window ends are inclusive, while one ulp outside either end and a NaN day fraction are
  // refused.
  EXPECT_TRUE(e.state(at(2451545.0), e.blobs[0], &v));
  EXPECT_TRUE(e.state(at(2451600.0), e.blobs[0], &v));
  EXPECT_FALSE(e.state(at(std::nextafter(2451545.0, 0.0)), e.blobs[0], &v));
  EXPECT_FALSE(e.state(at(std::nextafter(2451600.0, kInf)), e.blobs[0], &v));
  EXPECT_FALSE(e.state({0, std::nan("")}, e.blobs[0], &v));
  Vector3 p;
  // A null output makes position fail.
  EXPECT_FALSE(e.position(at(2451545.0), e.blobs[0], nullptr));
  ASSERT_TRUE(e.position(at(2451550.0), e.blobs[0], &p));
  // The Earth-Moon barycentre about 1 AU from the Sun, rotated into the equator (z carries the obliquity).
  EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 0.983, 0.01);
  // The evaluator is reset before it is destroyed.
  reset_ephemeris_evaluator(&e);
  destroy_ephemeris_evaluator(&e);
}

TEST(BuiltinEvaluator, StatesAreTheRotatedJetsInAu) {
  EphemerisEvaluator e;
  ASSERT_TRUE(build_builtin_evaluator(301, 399, &e, 2451000.0, 2452000.0));
  StateVector v;
  ASSERT_TRUE(e.state(kJ2000, e.blobs[0], &v));
  EclipticJet j;
  ASSERT_TRUE(builtin_body_state(301, 399, kJ2000, &j));
  // 0.4090926006005829 rad is the J2000 obliquity and 149597870.7 the AU in km; the rotation about
  // x leaves x alone and maps y, z to y*c - z*s and y*s + z*c.
  const double c = std::cos(0.4090926006005829), s = std::sin(0.4090926006005829), au = 149597870.7;
  EXPECT_DOUBLE_EQ(v.position.x, j.x.value / au);
  EXPECT_NEAR(v.position.y, (j.y.value * c - j.z.value * s) / au, 1e-18);
  EXPECT_NEAR(v.velocity.z, (j.y.d1 * s + j.z.d1 * c) / au, 1e-18);
  EXPECT_NEAR(v.acceleration.y, (j.y.d2 * c - j.z.d2 * s) / au, 1e-18);
  Vector3 a;
  ASSERT_TRUE(e.acceleration(kJ2000, e.blobs[0], &a));
  // The acceleration callback must give exactly the acceleration that state returns.
  EXPECT_EQ(a.x, v.acceleration.x);
  reset_ephemeris_evaluator(&e);
  destroy_ephemeris_evaluator(&e);
}

TEST(BuiltinEvaluator, HeliocentricEarthAgainstDe421) {
  // DE421 (skyfield-data, read with jplephem by tools/make_earth_de421_fixture.py), 1900-2050. The built-in Earth
  // sets the accuracy of every solar term: 0.1 arcsec in direction seen from the Sun and 1e-7 relative in distance
  // are the planetary theory's goals for the Earth-Moon barycentre.
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/builtin/earth_de421.txt");
  ASSERT_TRUE(in.good());
  EphemerisEvaluator e;
  // The window 2415000.0 to 2470000.0 covers every fixture row.
  ASSERT_TRUE(build_builtin_evaluator(399, 10, &e, 2415000.0, 2470000.0));
  std::string line;
  double worst_angle = 0.0, worst_distance = 0.0;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    double jd, p[3], v[3];
    // Each row holds a Julian date, then the heliocentric position and velocity the test compares
    // directly with the evaluator's AU and AU/day output.
    row >> jd >> p[0] >> p[1] >> p[2] >> v[0] >> v[1] >> v[2];
    StateVector s;
    ASSERT_TRUE(e.state(at(jd), e.blobs[0], &s)) << jd;
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const double ours = std::sqrt(s.position.x * s.position.x + s.position.y * s.position.y +
                                  s.position.z * s.position.z);
    const double dx = s.position.x - p[0], dy = s.position.y - p[1], dz = s.position.z - p[2];
    // The position error is split into its part along the direction to the Earth and the part
    // across it.
    const double along = (dx * p[0] + dy * p[1] + dz * p[2]) / r;
    // fmax keeps rounding from making the squared across part negative.
    const double across = std::sqrt(std::fmax(0.0, dx * dx + dy * dy + dz * dz - along * along));
    // 206264.80624709636 is arcseconds per radian, turning the across error over the distance into
    // an angle.
    worst_angle = std::fmax(worst_angle, across / r * 206264.80624709636);
    worst_distance = std::fmax(worst_distance, std::fabs(ours - r) / r);
    // Velocity within 1e-7 AU/day (6e-6 relative): the theory is fitted to positions.
    EXPECT_NEAR(s.velocity.x, v[0], 1e-7) << jd;
    EXPECT_NEAR(s.velocity.y, v[1], 1e-7) << jd;
    EXPECT_NEAR(s.velocity.z, v[2], 1e-7) << jd;
    ++rows;
  }
  // The count catches a truncated or misparsed fixture, since skipped lines would otherwise go
  // unnoticed.
  EXPECT_EQ(rows, 151);
  // The worst errors are written into the test report as well as printed.
  RecordProperty("max_arcsec", std::to_string(worst_angle));
  RecordProperty("max_relative_distance", std::to_string(worst_distance));
  std::printf("heliocentric Earth vs DE421 1900-2050: max %.4f arcsec, max relative distance %.3e\n", worst_angle,
              worst_distance);
  EXPECT_LT(worst_angle, 0.1);
  EXPECT_LT(worst_distance, 1e-7);
  reset_ephemeris_evaluator(&e);
  destroy_ephemeris_evaluator(&e);
}

}  // namespace
}  // namespace velmor
