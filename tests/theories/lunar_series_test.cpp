/*
 * Checks the lunar series evaluator from its stored tables up to full positions. The table tests
 * pin single coefficients bit for bit and walk the packed index words: low 32 bits hold a first
 * index, high 32 bits a count. The evaluation tests call lunar_series_sum for coordinates 0
 * (longitude), 1 (latitude) and 2 (distance), rotate with ecliptic_precession_to_j2000, then
 * convert to rectangular and compare with listed positions. The remaining tests check the date
 * window of moon_geocentric_state, compare jet derivatives with finite differences, require NaN
 * output from malformed correction records, and compare against a DE431 fixture within the
 * theory's accuracy goals.
 */
#include "theories/lunar_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace velmor {
namespace {

using internal::LunarSeriesTerm;

constexpr double kPi = 3.141592653589793;
// Converts radians to arcseconds: 180 degrees times 3600 arcseconds, divided by pi.
constexpr double kArcsecPerRad = 648000.0 / kPi;

// A failed conversion is recorded as a test failure, but the date is still returned so the calling
// test goes on.
SplitJulianDate sjd(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

// Julian centuries from JD 2451545.0, with d1 = 1/36525 because the jets are differentiated per
// day. Example: JD 2488070.0 gives T = 36525/36525 = 1.0.
ScalarJet t_jet(double jd) { return ScalarJet{(jd - 2451545.0) / 36525.0, 1.0 / 36525.0, 0.0}; }

// EXPECT_EQ compares the doubles exactly, with no tolerance, so any rounding in the stored tables
// fails.
void expect_term(const LunarSeriesTerm& got, const LunarSeriesTerm& want) {
  EXPECT_EQ(got.amplitude, want.amplitude);
  EXPECT_EQ(got.phase, want.phase);
  EXPECT_EQ(got.nu1, want.nu1);
  EXPECT_EQ(got.nu2, want.nu2);
  EXPECT_EQ(got.nu3, want.nu3);
  EXPECT_EQ(got.nu4, want.nu4);
}

// Rows of the ELP/MPP02 series with the DE405/DE406 parameter set, as the theory's authors define them.
TEST(LunarSeries, ReproducesTheTheoryTermsBitForBit) {
  {
    SCOPED_TRACE("term 0: l");
    expect_term(internal::kLunarSeriesTerms[0],
                {0.10975980862619159, 2.3555545503868025, 8328.69142462345, 0.00015229240776232618,
                 2.507188741546547e-07, -1.2359839986206508e-09});
  }
  {
    SCOPED_TRACE("term 1: 2D - l");
    expect_term(internal::kLunarSeriesTerms[1],
                {0.022235680232244995, 8.041379047926405, 7214.062865358344, -0.0002184755838861598,
                 -1.886011516351332e-07, 8.279648045988653e-10});
  }
  {
    SCOPED_TRACE("term 848: mean distance");
    // All four frequencies are zero, so this term does not vary with time.
    expect_term(internal::kLunarSeriesTerms[848], {385000.50971546734, kPi / 2, 0.0, 0.0, 0.0, 0.0});
  }
}

TEST(LunarSeries, IndexHoldsTheGroupCountsInOrder) {
  // The ten counts belong to the power groups of the three coordinates, 4 + 3 + 3 of them. The
  // longitude groups sum to 571 and the latitude groups to 277, so the distance terms start at 571
  // + 277 = 848, the term pinned above.
  const int counts[10] = {407, 113, 49, 2, 215, 48, 14, 250, 53, 24};
  const int powers[3] = {4, 3, 3};
  std::uint32_t next_term = 0, next_entry = 0;
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t entry = internal::kLunarCoordinateEntries[c];
    // The coordinate entries must be contiguous: each one starts where the previous coordinate's
    // power entries ended.
    EXPECT_EQ(entry & 0xffffffffu, next_entry);
    EXPECT_EQ(entry >> 32, static_cast<std::uint64_t>(powers[c]));
    for (int k = 0; k < powers[c]; ++k, ++next_entry) {
      SCOPED_TRACE(testing::Message() << "power entry " << next_entry);
      const std::uint64_t word = internal::kLunarPowerEntries[next_entry];
      // Each group must start right after the previous group's terms. An offset shifts every later
      // index, and the check fails there.
      EXPECT_EQ(word & 0xffffffffu, next_term);
      EXPECT_EQ(word >> 32, static_cast<std::uint64_t>(counts[next_entry]));
      next_term += counts[next_entry];
    }
  }
  // 571 + 277 + 327 = 1175 terms in all.
  EXPECT_EQ(next_term, 1175u);
  // Within a group the terms are stored by decreasing amplitude.
  for (int e = 0; e < 10; ++e) {
    const std::uint64_t word = internal::kLunarPowerEntries[e];
    // The loop starts one past the group's first term and compares each term with the one before
    // it. A group with a single term has nothing to compare.
    for (std::uint32_t i = (word & 0xffffffffu) + 1; i < (word & 0xffffffffu) + (word >> 32); ++i) {
      EXPECT_GE(std::fabs(internal::kLunarSeriesTerms[i - 1].amplitude),
                std::fabs(internal::kLunarSeriesTerms[i].amplitude));
    }
  }
}

TEST(LunarSeries, CorrectionLayoutMatchesItsIndex) {
  const internal::LunarCorrectionSeries& lon = internal::kLunarCorrectionSeries[0];
  EXPECT_EQ(lon.coordinate, 0);
  EXPECT_EQ(internal::kLunarCorrectionSeries[1].coef_first, 84u);
  EXPECT_EQ(internal::kLunarCorrectionSeries[2].coef_first, 289u);
  EXPECT_EQ(internal::kLunarCorrectionSeries[2].term_first, 30u);
  const internal::LunarCorrectionTerm& term1 = internal::kLunarCorrectionTerms[1];
  EXPECT_EQ(term1.power, 1);
  EXPECT_EQ(term1.phase, 8.624690371040156);
  EXPECT_EQ(term1.nu1, 8328.69142462345);
  EXPECT_EQ(term1.nu2, 0.00015229240776232618);
  EXPECT_EQ(term1.nu3, 2.507188741546547e-07);
  EXPECT_EQ(term1.nu4, -1.2359839986206508e-09);
  EXPECT_EQ(term1.cos_first, 12u);
  EXPECT_EQ(term1.cos_count, 4);
  EXPECT_EQ(term1.sin_first, 16u);
  EXPECT_EQ(term1.sin_count, 4);
}

// At T = 0 the polynomial reduces to its constant. Its rate per century reaches d1 through the
// chain rule as rate / 36525.
TEST(LunarSeries, AtJ2000MeanLongitudeIsTheConstantAndPrecessionIsIdentity) {
  const ScalarJet t0{0.0, 1.0 / 36525.0, 0.0};
  EXPECT_EQ(internal::lunar_mean_longitude(t0).value, 3.8103440908308803);
  EXPECT_DOUBLE_EQ(internal::lunar_mean_longitude(t0).d1, 8399.68473007193 / 36525.0);
  ScalarJet lon{1.25, 0.2, -0.01}, lat{-0.08, 0.01, 0.002};
  // At T = 0 the precession must leave both angles unchanged, so lon and lat come back within
  // 1e-15.
  internal::ecliptic_precession_to_j2000(t0, &lon, &lat);
  EXPECT_NEAR(lon.value, 1.25, 1e-15);
  EXPECT_NEAR(lat.value, -0.08, 1e-15);
}

// The truncated series without corrections, against the rectangular J2000-ecliptic positions that the ELP/MPP02
// data kit lists for the same 1175 terms (computed there by an independent evaluator). It checks the series, W1 and
// Laskar's P and Q together; the kit quotes agreement to 1e-4 km for a correct double-precision evaluation.
TEST(LunarSeries, TruncatedSeriesMatchesIndependentEvaluation) {
  struct Case {
    double jd, x, y, z;
  };
  const Case cases[] = {
      {990557.5, 384527.58452, -34760.59216, -16880.37567}, {1355807.5, -374603.64913, -90839.48630, -21721.78521},
      {1721057.5, 382781.71060, 40066.43506, 27871.31974},  {2415020.5, 24464.80602, -367509.02314, 7042.63351},
      {2451545.0, -291608.33173, -274979.88274, 36271.36061}, {2488069.5, -339519.61327, 151147.98978, 7061.53769},
      {2634166.5, -34989.16562, -353933.62515, 31385.63044},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "JD " << c.jd);
    const ScalarJet t = t_jet(c.jd);
    ScalarJet v, u, r;
    internal::lunar_series_sum(0, t, &v);
    internal::lunar_series_sum(1, t, &u);
    internal::lunar_series_sum(2, t, &r);
    // Precession acts on the two angles only, so distance r is used as summed.
    internal::ecliptic_precession_to_j2000(t, &v, &u);
    EXPECT_NEAR(r.value * std::cos(u.value) * std::cos(v.value), c.x, 1e-4);
    EXPECT_NEAR(r.value * std::cos(u.value) * std::sin(v.value), c.y, 1e-4);
    EXPECT_NEAR(r.value * std::sin(u.value), c.z, 1e-4);
  }
  ScalarJet v, u, r;
  const ScalarJet t0 = t_jet(2451545.0);
  internal::lunar_series_sum(0, t0, &v);
  internal::lunar_series_sum(1, t0, &u);
  internal::lunar_series_sum(2, t0, &r);
  EXPECT_NEAR(v.value, 3.897650853941737, 1e-13);
  EXPECT_NEAR(u.value, 0.09024912754679444, 1e-13);
  EXPECT_NEAR(r.value, 402448.71306291316, 1e-8);
  // Coordinate 3 is outside 0..2. The sentinel 1.0 must be overwritten with 0, so a caller never
  // keeps stale values.
  ScalarJet none{1.0, 1.0, 1.0};
  internal::lunar_series_sum(3, t0, &none);
  EXPECT_EQ(none.value, 0.0);
}

TEST(LunarSeries, WindowEndsAreInclusiveAndOutsideIsRefused) {
  struct Case {
    double jd;
    bool accepted;
  };
  // The first refused instant sits just below the first accepted one, and the last accepted
  // instant sits just below the refused ones. This pins both window edges to the last
  // representable day fraction.
  const Case cases[] = {
      {625306.84, false},          {625306.8400000001, true}, {1721050.84, true},
      {2816794.84, true},          {2816794.84 + 1.0, false}, {2816794.8400000003, false},
  };
  for (const Case& c : cases) {
    // Seventeen digits keep neighbouring doubles distinct in the trace.
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << "JD " << c.jd);
    EclipticJet j;
    EXPECT_EQ(moon_geocentric_state(sjd(c.jd), &j), c.accepted);
    if (c.accepted) {
      const double d = std::sqrt(j.x.value * j.x.value + j.y.value * j.y.value + j.z.value * j.z.value);
      // The range 350000 to 410000 km is a plausibility bound on the Moon's distance only, not an
      // accuracy check.
      EXPECT_GT(d, 350000.0);
      EXPECT_LT(d, 410000.0);
    }
  }
  // A null output and an unset date are each refused.
  EXPECT_FALSE(moon_geocentric_state(sjd(2451545.0), nullptr));
  EXPECT_FALSE(moon_geocentric_state(sjd_unset(), nullptr));
  EclipticJet j;
  EXPECT_FALSE(moon_geocentric_state(sjd_unset(), &j));
}

// A function of one parameter s returning three jets whose derivatives are taken with respect to s.
using JetFunction = std::function<std::vector<ScalarJet>(double s)>;

// Five-point differences (errors of order h^4). Tolerances are relative to the component's larger derivative (at
// least 1): the differences still carry the rounding of the large arguments at the window ends, while a wrong
// chain-rule factor errs by far more.
void expect_jets_match_central_differences(const JetFunction& f, double s0, double h, double rel1, double rel2) {
  // Five evaluations at s0, s0 ± h and s0 ± 2h give the stencil for both derivatives.
  const std::vector<ScalarJet> mid = f(s0), lo = f(s0 - h), hi = f(s0 + h), lo2 = f(s0 - 2 * h), hi2 = f(s0 + 2 * h);
  for (std::size_t i = 0; i < mid.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "component " << i);
    // The floor of 1 turns the tolerance into an absolute one where derivatives are small.
    const double scale = std::max({1.0, std::fabs(mid[i].d1), std::fabs(mid[i].d2)});
    // Five-point first derivative: (8(f(+h) - f(-h)) - (f(+2h) - f(-2h))) / 12h.
    const double d1 = (8.0 * (hi[i].value - lo[i].value) - (hi2[i].value - lo2[i].value)) / (12.0 * h);
    // Five-point second derivative: (16(f(+h) + f(-h)) - (f(+2h) + f(-2h)) - 30 f(0)) / 12h².
    const double d2 = (16.0 * (hi[i].value + lo[i].value) - (hi2[i].value + lo2[i].value) - 30.0 * mid[i].value) /
                      (12.0 * h * h);
    EXPECT_NEAR(mid[i].d1, d1, rel1 * scale);
    EXPECT_NEAR(mid[i].d2, d2, rel2 * scale);
  }
}

// Jets of the inputs as quadratics in s, so that the second derivatives of the inputs enter the chain rule too.
ScalarJet quadratic(double a, double b, double c, double s) { return ScalarJet{a + s * (b + s * c), b + 2 * c * s, 2 * c}; }

TEST(LunarSeries, JetsMatchCentralDifferences) {
  // Points half a day inside the window ends keep the ±2h = ±0.1 day samples accepted.
  for (double jd : {625306.8400000001 + 0.5, 1000000.25, 2451545.0, 2460000.7, 2816794.84 - 0.5}) {
    SCOPED_TRACE(testing::Message() << "state at JD " << jd);
    const SplitJulianDate base = sjd(jd);
    // Steps in days on the split date keep the offsets exact; velocities are ~1e5 km/day.
    expect_jets_match_central_differences(
        [&](double s) {
          EclipticJet j;
          // Steps are added to the split date rather than to a rounded JD, so the offsets stay
          // exact.
          EXPECT_TRUE(moon_geocentric_state(sjd_add_days(base, s), &j));
          return std::vector<ScalarJet>{j.x, j.y, j.z};
        },
        0.0, 0.05, 1e-8, 1e-6);
  }
  for (double t0 : {-20.0, 0.0, 3.5, 10.0}) {
    SCOPED_TRACE(testing::Message() << "components at T " << t0);
    expect_jets_match_central_differences(
        [&](double s) {
          // Time and the two angles get different quadratics, so each input's d1 and d2 flows
          // through the precession separately.
          const ScalarJet t = quadratic(t0, 0.3, 0.05, s);
          ScalarJet lon = quadratic(2.0, 9.0, 1.5, s), lat = quadratic(0.05, -1.1, 0.4, s);
          internal::ecliptic_precession_to_j2000(t, &lon, &lat);
          ScalarJet series[3];
          // Each call gets a fresh quadratic jet, so all three coordinates see the same time path.
          for (int c = 0; c < 3; ++c) internal::lunar_series_sum(c, quadratic(t0, 0.002, 0.0005, s), &series[c]);
          std::vector<ScalarJet> out{lon, lat, series[0], series[1], series[2]};
          for (const auto& record : internal::kLunarCorrectionSeries) {
            ScalarJet k;
            internal::lunar_correction_series(record, quadratic(t0, 0.002, 0.0005, s),
                                              quadratic(t0 / 30.0, 0.3, -0.2, s), &k);
            out.push_back(k);
          }
          return out;
        },
        0.0, 1e-3, 1e-7, 2e-5);
  }
}

TEST(LunarSeries, PoleAndCorruptCorrectionCountsStayContained) {
  // A latitude of pi/2 puts the point at the pole, where longitude is undefined. The test only
  // requires every output to stay finite.
  ScalarJet lon{0.3, 0.1, 0.0}, lat{kPi / 2, 0.0, 0.0};
  internal::ecliptic_precession_to_j2000(ScalarJet{0.0, 0.0, 0.0}, &lon, &lat);
  for (double v : {lon.value, lon.d1, lon.d2, lat.value, lat.d1, lat.d2}) EXPECT_TRUE(std::isfinite(v));

  struct Case {
    const char* name;
    internal::LunarCorrectionSeries record;
  };
  const Case cases[] = {
      {"order 9", {0, 9, 0, 4, 0, 10}},
      {"ten coefficients", {0, 3, 0, 10, 0, 10}},
      {"coefficients past the table", {0, 3, 442, 4, 0, 0}},
      {"terms past the table", {0, 3, 0, 4, 40, 10}},
  };
  const ScalarJet t{1.0, 1.0 / 36525.0, 0.0}, x{0.7, 1.0 / 1095744.0, 0.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalarJet k;
    internal::lunar_correction_series(c.record, t, x, &k);
    // A rejected record must turn value, d1 and d2 all to NaN, so no part of a partial sum can
    // leak out.
    EXPECT_TRUE(std::isnan(k.value) && std::isnan(k.d1) && std::isnan(k.d2));
  }
  ScalarJet k;
  // A record just inside the limits that the cases above exceed must still evaluate to a finite
  // value.
  internal::lunar_correction_series({0, 8, 0, 9, 0, 10}, t, x, &k);
  EXPECT_TRUE(std::isfinite(k.value));
}

// JPL DE431 positions (Swiss Ephemeris compression of it, through pyswisseph) rotated from the ICRF into the J2000
// ecliptic, written by the table generator. The tolerances are the theory's accuracy goals against DE431: 2" in
// longitude and latitude, 1 km in distance; the fixture includes both window ends and J2000.
TEST(LunarSeries, AgreesWithDe431Fixture) {
  // VELMOR_SOURCE_DIR has to be defined at build time, so the fixture is found no matter which
  // directory the test runs from.
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/theories/moon_de431_positions.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double jd, x, y, z;
    // Each data row must hold JD, x, y and z. A malformed row aborts the test instead of being
    // skipped silently.
    ASSERT_TRUE(fields >> jd >> x >> y >> z);
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << "JD " << jd);
    EclipticJet j;
    ASSERT_TRUE(moon_geocentric_state(sjd(jd), &j));
    const double lon = std::atan2(j.y.value, j.x.value), ref_lon = std::atan2(y, x);
    const double lat = std::atan2(j.z.value, std::hypot(j.x.value, j.y.value));
    const double ref_lat = std::atan2(z, std::hypot(x, y));
    const double d = std::sqrt(j.x.value * j.x.value + j.y.value * j.y.value + j.z.value * j.z.value);
    const double ref_d = std::sqrt(x * x + y * y + z * z);
    // The remainder wraps the difference into [-pi, pi], so values straddling 0 and 2pi do not
    // differ by a full turn. The cos(lat) factor turns the longitude difference into an arc on the
    // sky.
    const double dlon = std::remainder(lon - ref_lon, 2.0 * kPi) * std::cos(ref_lat) * kArcsecPerRad;
    EXPECT_LT(std::fabs(dlon), 2.0);
    EXPECT_LT(std::fabs(lat - ref_lat) * kArcsecPerRad, 2.0);
    EXPECT_LT(std::fabs(d - ref_d), 1.0);
    ++rows;
  }
  // Counting rows catches a fixture that was cut short or emptied, which would otherwise pass
  // without checking anything.
  EXPECT_EQ(rows, 32);
}

}  // namespace
}  // namespace velmor
