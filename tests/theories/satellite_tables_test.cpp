#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "theories/fitted_satellites.h"
#include "theories/galilean_satellites.h"

namespace velmor {
namespace {

SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

struct FittedShape {
  std::int32_t id;
  double start, end, segment_length, blend_width;
  std::uint64_t segment_count, longitude_count;
  std::uint64_t global_degree, global_harmonics, global_row;
  std::uint64_t segment_degree, segment_harmonics, amplitude_degree, segment_row;
};
constexpr FittedShape kFittedShapes[] = {
    {401, 2305447.5, 2670691.5, 365.25, 7.0, 1000, 5, 2, 16, 35, 6, 2, 1, 15},
    {402, 2305447.5, 2670691.5, 365.25, 7.0, 1000, 5, 2, 16, 35, 6, 2, 1, 15},
    {801, 2378496.5, 2524592.5, 365.25, 14.0, 400, 3, 2, 32, 67, 4, 4, 2, 29},
    {901, 2378497.5, 2524591.5, 365.25, 14.0, 400, 3, 1, 12, 26, 4, 1, 1, 9},
};
constexpr std::int32_t kSmallMoons[] = {902, 903, 904, 905};

void expect_rotation(const double* m) {
  // Columns are the orbital axes in the ecliptic: orthonormal and right-handed.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double dot = m[3 * a] * m[3 * b] + m[3 * a + 1] * m[3 * b + 1] + m[3 * a + 2] * m[3 * b + 2];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-14);
    }
  }
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[3] * (m[1] * m[8] - m[2] * m[7]) +
                     m[6] * (m[1] * m[5] - m[2] * m[4]);
  EXPECT_NEAR(det, 1.0, 1e-14);
}

TEST(SatelliteTables, FittedRecordsHaveTheirStructure) {
  for (const auto& c : kFittedShapes) {
    SCOPED_TRACE(c.id);
    const FittedSatelliteRecord* r = find_fitted_satellite_record(c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->segment_length, c.segment_length);
    EXPECT_EQ(r->blend_width, c.blend_width);
    EXPECT_EQ(r->segment_count, c.segment_count);
    EXPECT_EQ(r->longitude_count, c.longitude_count);
    EXPECT_EQ(r->global_degree, c.global_degree);
    EXPECT_EQ(r->global_harmonics, c.global_harmonics);
    EXPECT_EQ(r->global_row, c.global_row);
    EXPECT_EQ(r->global_row, r->global_degree + 1 + 2 * r->global_harmonics);
    EXPECT_EQ(r->segment_degree, c.segment_degree);
    EXPECT_EQ(r->segment_harmonics, c.segment_harmonics);
    EXPECT_EQ(r->amplitude_degree, c.amplitude_degree);
    EXPECT_EQ(r->segment_row, c.segment_row);
    EXPECT_EQ(r->segment_row, r->segment_degree + 1 + 2 * r->segment_harmonics * (r->amplitude_degree + 1));
    // The segments cover the window, the last one reaching past its end by less than a segment.
    EXPECT_GE(r->start + r->segment_count * r->segment_length, r->end);
    EXPECT_LT(r->start + (r->segment_count - 1) * r->segment_length, r->end);
    expect_rotation(r->rotation);
    // Every coefficient is finite, up to the last number of the last segment.
    for (std::uint64_t i = 0; i < 3 * r->global_row; ++i) ASSERT_TRUE(std::isfinite(r->global_coefs[i])) << i;
    for (std::uint64_t i = 0; i < 3 * r->segment_count * r->segment_row; ++i) {
      ASSERT_TRUE(std::isfinite(r->segment_coefs[i])) << i;
    }
  }
}

TEST(SatelliteTables, PhobosCarriesItsPublishedLongitudeAndRadius) {
  const FittedSatelliteRecord* r = find_fitted_satellite_record(401);
  ASSERT_NE(r, nullptr);
  const double longitude[] = {2878419.6279732604, 719617.658946555, 0.21987985879567012, -1.1670693149302138e-06,
                              1.7776324584072085e-07};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->longitude_poly[i], longitude[i]) << i;
  EXPECT_EQ(r->global_coefs[0], 9375.096158451744);
}

TEST(SatelliteTables, SmallMoonRecordsHaveTheirStructure) {
  for (std::int32_t id : kSmallMoons) {
    SCOPED_TRACE(id);
    const SmallMoonRecord* r = find_small_moon_record(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 2378497.5);
    EXPECT_EQ(r->end, 2524591.5);
    EXPECT_EQ(r->longitude_count, 3u);
    EXPECT_EQ(r->angle_count, 3u);
    EXPECT_EQ(r->term_count, 300u);
    EXPECT_EQ(r->chebyshev_degree, 1u);
    EXPECT_EQ(r->row_length, 602u);
    expect_rotation(r->rotation);
    for (int j = 0; j < 16; ++j) {
      EXPECT_EQ(r->multipliers[2 * j], j + 1);
      EXPECT_EQ(r->multipliers[2 * j + 1], 0);
    }
    EXPECT_EQ(r->multipliers[32], -1);
    EXPECT_EQ(r->multipliers[33], 1);
    // No argument twice, and none that is another's negative: either would leave the fit without a unique answer.
    std::set<std::pair<int, int>> seen;
    for (std::uint64_t j = 0; j < r->term_count; ++j) {
      const int m1 = r->multipliers[2 * j], m2 = r->multipliers[2 * j + 1];
      EXPECT_FALSE(m1 == 0 && m2 == 0) << j;
      EXPECT_TRUE(seen.insert({m1, m2}).second) << j;
      EXPECT_EQ(seen.count({-m1, -m2}), 0u) << j;
    }
    for (std::uint64_t i = 0; i < 3 * r->row_length; ++i) ASSERT_TRUE(std::isfinite(r->coefs[i])) << i;
    // The second angle is Charon's mean longitude less the rate of a free precession (below 0.01 rad/day, positive
    // for a pericentre, negative for a node); the first angle is less the same rate, so that the reflex argument
    // (-1, 1) keeps Charon's synodic motion.
    const FittedSatelliteRecord* charon = find_fitted_satellite_record(901);
    ASSERT_NE(charon, nullptr);
    EXPECT_NEAR(r->angle_poly[0], charon->longitude_poly[0], 1e-12);
    EXPECT_NEAR(r->angle_poly[2], charon->longitude_poly[2], 1e-12);
    const double shift = charon->longitude_poly[1] - r->angle_poly[1];
    EXPECT_LT(std::abs(shift), 0.01 * 36525.0);
  }
}

TEST(SatelliteTables, OtherIdsHaveNoRecord) {
  for (std::int32_t id : {0, 301, 400, 403, 499, 501, 599, 802, 899, 906, 999, -401}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find_fitted_satellite_record(id), nullptr);
    EXPECT_EQ(find_small_moon_record(id), nullptr);
  }
}

bool state_of(std::int32_t id, const SplitJulianDate& t, EclipticJet* out) {
  if (id >= 501 && id <= 504) return galilean_satellite_state(id, t, out);
  if (const FittedSatelliteRecord* r = find_fitted_satellite_record(id)) return fitted_satellite_state(*r, t, out);
  if (const SmallMoonRecord* r = find_small_moon_record(id)) return small_moon_state(*r, t, out);
  return false;
}

// Largest distance from the swe-sat-data reference (Swiss Ephemeris satellite files, themselves fitted to the JPL
// satellite ephemerides) over the fixture, in km. Triton and Charon are held to the goal of their fit, 1 km. The
// others are held to the largest error measured over 20000 instants inside the reference span (listed in the header
// of satellite_tables.cpp), rounded up: Phobos's and Deimos's precessing orbits and one of each small moon's
// free eccentricity and inclination are not representable in the records' fixed row layout. The Galilean series
// is held to its own largest error against the same files over 1800-2200 (16000 instants).
struct Tolerance {
  std::int32_t id;
  double km;
};
constexpr Tolerance kTolerances[] = {
    {401, 160.0}, {402, 11.0}, {801, 1.0},   {901, 1.0},   {902, 55.0},  {903, 360.0},
    {904, 710.0}, {905, 1100.0}, {501, 950.0}, {502, 550.0}, {503, 600.0}, {504, 850.0},
};

TEST(SatelliteTables, MatchTheReferencePositions) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/satellites/reference_positions.txt");
  ASSERT_TRUE(in.good());
  std::map<std::int32_t, double> tolerance;
  for (const auto& t : kTolerances) tolerance[t.id] = t.km;
  std::map<std::int32_t, int> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::int32_t id;
    double jd, x, y, z;
    ASSERT_TRUE(fields >> id >> jd >> x >> y >> z) << line;
    SCOPED_TRACE(line);
    ASSERT_EQ(tolerance.count(id), 1u);
    EclipticJet j;
    ASSERT_TRUE(state_of(id, at(jd), &j));
    const double d = std::hypot(j.x.value - x, j.y.value - y, j.z.value - z);
    EXPECT_LT(d, tolerance[id]);
    ++rows[id];
  }
  for (const auto& t : kTolerances) EXPECT_GE(rows[t.id], 4) << t.id;
}

void expect_jets_match_differences(std::int32_t id, double jd) {
  // Central differences over 1e-3 day: for Phobos (19.7 rad/day, 9400 km) the truncation of the second
  // difference is near 3e-5 of the acceleration and rounding of the 3e6 rad longitude adds about 2e-5.
  const double h = 1e-3;
  const SplitJulianDate t = at(jd);
  EclipticJet j, p, m;
  ASSERT_TRUE(state_of(id, t, &j));
  ASSERT_TRUE(state_of(id, sjd_add_days(t, h), &p));
  ASSERT_TRUE(state_of(id, sjd_add_days(t, -h), &m));
  const double speed = std::hypot(j.x.d1, j.y.d1, j.z.d1);
  const double accel = std::hypot(j.x.d2, j.y.d2, j.z.d2);
  const ScalarJet* axes[3][3] = {{&j.x, &p.x, &m.x}, {&j.y, &p.y, &m.y}, {&j.z, &p.z, &m.z}};
  for (auto& a : axes) {
    EXPECT_NEAR(a[0]->d1, (a[1]->value - a[2]->value) / (2 * h), 2e-4 * speed);
    EXPECT_NEAR(a[0]->d2, (a[1]->d1 - a[2]->d1) / (2 * h), 2e-4 * accel);
  }
}

TEST(SatelliteTables, JetsMatchCentralDifferences) {
  for (const auto& c : kFittedShapes) {
    // Inside a segment, inside a blend zone on either side of a boundary, and near both window ends.
    const double boundary = c.start + 200 * c.segment_length;
    for (double jd : {c.start + 0.01, c.start + 100.3, boundary - 1.2, boundary + 0.7, c.end - 0.01}) {
      SCOPED_TRACE(testing::Message() << c.id << " at " << jd);
      expect_jets_match_differences(c.id, jd);
    }
  }
  for (std::int32_t id : kSmallMoons) {
    for (double jd : {2378497.51, 2451545.0, 2524591.49}) {
      SCOPED_TRACE(testing::Message() << id << " at " << jd);
      expect_jets_match_differences(id, jd);
    }
  }
}

TEST(SatelliteTables, WindowEndsAnswerAndOneUlpOutsideIsRefused) {
  struct Case { std::int32_t id; double start, end; };
  constexpr Case kCases[] = {{401, 2305447.5, 2670691.5}, {402, 2305447.5, 2670691.5},
                             {801, 2378496.5, 2524592.5}, {901, 2378497.5, 2524591.5},
                             {902, 2378497.5, 2524591.5}, {905, 2378497.5, 2524591.5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EclipticJet j;
    EXPECT_TRUE(state_of(c.id, at(c.start), &j));
    EXPECT_TRUE(std::isfinite(j.x.value) && std::isfinite(j.z.d2));
    EXPECT_TRUE(state_of(c.id, at(c.end), &j));
    EXPECT_TRUE(std::isfinite(j.y.value) && std::isfinite(j.z.d2));
    EXPECT_FALSE(state_of(c.id, at(std::nextafter(c.start, 0.0)), &j));
    EXPECT_FALSE(state_of(c.id, at(std::nextafter(c.end, 1e9)), &j));
  }
}

}  // namespace
}  // namespace velmor
