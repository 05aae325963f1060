/*
 * Checks the fitted-satellite series and the small-moon evaluation on small synthetic records.
 * SyntheticRecord fills a FittedSatelliteRecord whose coefficient pointers point into its own
 * vectors, built from a fixed pseudo-random sequence so every run sees the same numbers. The tests
 * check the Chebyshev basis against cos(n*theta), the half-and-half blend at a segment boundary,
 * the absence of a blend at the window ends, and the window and corrupt-degree behaviour. A shared
 * helper compares jet derivatives with central differences for both record kinds.
 */
#include "theories/fitted_satellites.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmor {
namespace {

// A small record of the same layout as the built-in ones: 4 segments, the last one 6 days short of a full length.
struct SyntheticRecord {
  std::vector<double> longitude{1.0, 2000.0, 0.5};
  std::vector<double> global;
  std::vector<double> segments;
  FittedSatelliteRecord r{};

  SyntheticRecord() {
    // The window starts 730.5 days before J2000 and spans four 365.25-day segments, ending 6 days
    // short so the last segment is partial.
    r.start = 2451545.0 - 730.5;
    r.segment_length = 365.25;
    r.segment_count = 4;
    r.end = r.start + 4 * 365.25 - 6.0;
    r.blend_width = 14.0;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) r.rotation[i] = identity[i];
    r.global_degree = 2;
    r.global_harmonics = 2;
    // The row lengths must match the degrees; raising a degree without its row makes the state NaN
    // (see WindowAndCorruptDegrees).
    r.global_row = 3 + 2 * 2;
    r.segment_degree = 3;
    r.segment_harmonics = 1;
    r.amplitude_degree = 1;
    r.segment_row = 4 + 2 * 2;
    unsigned seed = 12345;
    // A linear congruential step whose bits above the lowest 8 are reduced mod 2001 and scaled,
    // giving values from -1.0 to 1.0 in steps of 0.001.
    auto next = [&seed]() { seed = seed * 1103515245u + 12345u; return ((seed >> 8) % 2001) / 1000.0 - 1.0; };
    for (int c = 0; c < 3; ++c) {
      // Only component 0's first global coefficient is 10000, giving x a large constant term,
      // while the rest stay within plus or minus 3.
      for (std::uint64_t i = 0; i < r.global_row; ++i) global.push_back((c == 0 && i == 0) ? 10000.0 : next() * 3);
    }
    for (std::uint64_t k = 0; k < r.segment_count; ++k) {
      for (int c = 0; c < 3; ++c) {
        // Component 1's segment coefficients are scaled down by 1e-3.
        for (std::uint64_t i = 0; i < r.segment_row; ++i) segments.push_back(next() * (c == 1 ? 1e-3 : 1.0));
      }
    }
    // The record keeps raw pointers into this object's vectors.
    r.longitude_poly = longitude.data();
    r.longitude_count = longitude.size();
    r.global_coefs = global.data();
    r.segment_coefs = segments.data();
  }
};

SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

TEST(ChebyshevBasis, IsCosineOfMultipleAnglesWithRates) {
  const double theta = 0.7, rate = 0.3;
  // x is cos(theta) with the jet of theta advancing at rate, so T_n(x) = cos(n*theta) with d1 =
  // -n*sin(n*theta)*rate and d2 = -n^2*cos(n*theta)*rate^2.
  const ScalarJet x{std::cos(theta), -std::sin(theta) * rate, -std::cos(theta) * rate * rate};
  // Degree 8 needs nine entries, T_0 through T_8.
  ScalarJet t[9];
  chebyshev_basis(x, 8, t);
  for (int n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_NEAR(t[n].value, std::cos(n * theta), 1e-13);
    EXPECT_NEAR(t[n].d1, -n * std::sin(n * theta) * rate, 1e-12);
    EXPECT_NEAR(t[n].d2, -n * n * std::cos(n * theta) * rate * rate, 1e-11);
  }
}

TEST(FittedSatellite, BlendsHalfAndHalfAtABoundary) {
  SyntheticRecord s;
  const double boundary = s.r.start + 2 * s.r.segment_length;
  const SplitJulianDate t = at(boundary);
  // With the blend starting half a width before the boundary, u = 0.5, where the cubic step 3u^2 -
  // 2u^3 has value 0.5 and slope 1.5, divided by the width in days.
  const ScalarJet w = hermite_blend_weight(s.r, t, boundary - s.r.blend_width / 2);
  EXPECT_DOUBLE_EQ(w.value, 0.5);
  EXPECT_DOUBLE_EQ(w.d1, 1.5 / s.r.blend_width);
  const ScalarJet lambda{0.3, 0.01, 0.0};
  for (int c = 0; c < 3; ++c) {
    // At the boundary between segments 1 and 2, each component's blended value is the mean of the
    // two segment series.
    const ScalarJet blended = fitted_blended_series(s.r, c, t, lambda);
    const ScalarJet a = fitted_segment_series(s.r, 1, c, t, lambda);
    const ScalarJet b = fitted_segment_series(s.r, 2, c, t, lambda);
    EXPECT_NEAR(blended.value, 0.5 * (a.value + b.value), 1e-12);
  }
}

TEST(FittedSatellite, NoBlendAtTheWindowEnds) {
  SyntheticRecord s;
  const ScalarJet lambda{0.3, 0.01, 0.0};
  struct Case { double jd; std::uint64_t segment; };
  // The start lies in segment 0, while the end and one day before it lie in segment 3, all with no
  // blend.
  const Case kCases[] = {{s.r.start, 0}, {s.r.end, 3}, {s.r.end - 1.0, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.jd);
    const SplitJulianDate t = at(c.jd);
    EXPECT_EQ(fitted_blended_series(s.r, 0, t, lambda).value,
              fitted_segment_series(s.r, c.segment, 0, t, lambda).value);
  }
  // A window end past the last full segment still falls in the last segment.
  s.r.end = s.r.start + 4 * 365.25 + 3.0;
  const SplitJulianDate t = at(s.r.end);
  EXPECT_EQ(fitted_blended_series(s.r, 0, t, lambda).value, fitted_segment_series(s.r, 3, 0, t, lambda).value);
}

TEST(FittedSatellite, WindowAndCorruptDegrees) {
  SyntheticRecord s;
  EclipticJet j;
  // Both window ends are inclusive, while 1e-3 day outside either end and a null output are
  // refused.
  EXPECT_TRUE(fitted_satellite_state(s.r, at(s.r.start), &j));
  EXPECT_TRUE(fitted_satellite_state(s.r, at(s.r.end), &j));
  EXPECT_FALSE(fitted_satellite_state(s.r, at(s.r.start - 1e-3), &j));
  EXPECT_FALSE(fitted_satellite_state(s.r, at(s.r.end + 1e-3), &j));
  EXPECT_FALSE(fitted_satellite_state(s.r, at(s.r.end), nullptr));
  s.r.segment_degree = 9;
  // A degree that no longer matches its row length still returns true but yields NaN.
  ASSERT_TRUE(fitted_satellite_state(s.r, at(s.r.start + 100), &j));
  EXPECT_TRUE(std::isnan(j.x.value));
  s.r.segment_degree = 3;
  s.r.global_degree = 9;
  ASSERT_TRUE(fitted_satellite_state(s.r, at(s.r.start + 100), &j));
  EXPECT_TRUE(std::isnan(j.y.value));
}

// A capture-less lambda over an opaque record lets both record kinds share this check, with h =
// 1e-3 day and tolerance 1e-6 relative plus 1e-6 absolute.
void expect_jets_match_differences(bool (*state)(const void*, const SplitJulianDate&, EclipticJet*),
                                   const void* record, double jd) {
  const double h = 1e-3;
  const SplitJulianDate t = at(jd);
  EclipticJet j, p, m;
  ASSERT_TRUE(state(record, t, &j));
  ASSERT_TRUE(state(record, sjd_add_days(t, h), &p));
  ASSERT_TRUE(state(record, sjd_add_days(t, -h), &m));
  const ScalarJet* axes[3][3] = {{&j.x, &p.x, &m.x}, {&j.y, &p.y, &m.y}, {&j.z, &p.z, &m.z}};
  for (auto& a : axes) {
    EXPECT_NEAR(a[0]->d1, (a[1]->value - a[2]->value) / (2 * h), 1e-6 * std::fabs(a[0]->d1) + 1e-6);
    // The second derivative is checked against the difference of first derivatives rather than
    // second differences of values.
    EXPECT_NEAR(a[0]->d2, (a[1]->d1 - a[2]->d1) / (2 * h), 1e-6 * std::fabs(a[0]->d2) + 1e-6);
  }
}

TEST(FittedSatellite, JetsMatchCentralDifferencesInsideAndAcrossBlends) {
  SyntheticRecord s;
  auto state = [](const void* r, const SplitJulianDate& t, EclipticJet* out) {
    return fitted_satellite_state(*static_cast<const FittedSatelliteRecord*>(r), t, out);
  };
  // 365.25 - 3 and 365.25 + 2 fall inside the 14-day blend around the first boundary, and 2*365.25
  // lies exactly on the second.
  for (double offset : {10.0, 200.0, 365.25 - 3.0, 365.25 + 2.0, 2 * 365.25, 1000.0}) {
    SCOPED_TRACE(offset);
    expect_jets_match_differences(state, &s.r, s.r.start + offset);
  }
}

TEST(SmallMoon, RowLengthDegreeAndJets) {
  std::vector<double> lon{0.5, 30000.0, 1.0}, ang{1.2, 9000.0, 0.0};
  std::vector<std::int16_t> mult{1, 0, 2, 0, -1, 1};
  // A row holds degree + 1 polynomial terms plus two per angle term: 2 + 6 = 8, matching each of
  // the three coefficient rows below.
  const std::uint64_t degree = 1, terms = 3, row = degree + 1 + 2 * terms;
  std::vector<double> coefs = {40000, 5, 10, -3, 2, 1, -1, 0.5,   // radius
                               0, 1e-4, 1e-4, 2e-4, -1e-4, 3e-5, 1e-5, 0,  // longitude offset
                               10, -2, 30, 20, -5, 4, 1, 2};  // height
  SmallMoonRecord r{2451545.0 - 1000, 2451545.0 + 1000, {1, 0, 0, 0, 1, 0, 0, 0, 1}, lon.data(), lon.size(),
                    ang.data(), ang.size(), mult.data(), terms, degree, coefs.data(), row};
  auto state = [](const void* p, const SplitJulianDate& t, EclipticJet* out) {
    return small_moon_state(*static_cast<const SmallMoonRecord*>(p), t, out);
  };
  for (double offset : {-999.0, 0.0, 321.5}) expect_jets_match_differences(state, &r, 2451545.0 + offset);
  EclipticJet j;
  // J2000 + 1000.5 lies past the record's end.
  EXPECT_FALSE(small_moon_state(r, at(2451545.0 + 1000.5), &j));
  r.row_length = row + 1;
  ASSERT_TRUE(small_moon_state(r, kJ2000, &j));
  // A row length that disagrees with the degree and terms yields NaN rather than failing.
  EXPECT_TRUE(std::isnan(j.x.value));
  r.row_length = row;
  r.angle_count = 0;
  // No angles makes the state fail outright.
  EXPECT_FALSE(small_moon_state(r, kJ2000, &j));
}

}  // namespace
}  // namespace velmor
