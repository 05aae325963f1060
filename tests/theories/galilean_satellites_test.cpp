/*
 * Tests the Galilean satellite theory for Io, Europa, Ganymede and Callisto, ids 501 to 504. The
 * record lookup must answer only for those ids, and the state call has inclusive window edges,
 * given as split dates. At J2000 each orbit must come out near its known radius, period and plane.
 * The jets must agree with central differences over dates tens of thousands of days either side of
 * J2000.
 */
#include "theories/galilean_satellites.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmor {
namespace {

double norm(const EclipticJet& j) {
  return std::sqrt(j.x.value * j.x.value + j.y.value * j.y.value + j.z.value * j.z.value);
}

TEST(GalileanSatellites, RecordsAndWindow) {
  // Ids 500 and 505 have no record.
  EXPECT_EQ(find_galilean_record(500), nullptr);
  EXPECT_EQ(find_galilean_record(505), nullptr);
  ASSERT_NE(find_galilean_record(502), nullptr);
  EXPECT_EQ(find_galilean_record(502)->l_series.count, 8u);
  EXPECT_EQ(find_galilean_record(504)->z_series.count, 9u);
  EclipticJet j;
  EXPECT_FALSE(galilean_satellite_state(505, kJ2000, &j));
  EXPECT_FALSE(galilean_satellite_state(501, kJ2000, nullptr));
  // The edges 2305456.5 and 2524602.5 are inclusive, while a day fraction 1e-7 outside either edge
  // is refused.
  EXPECT_TRUE(galilean_satellite_state(501, {2305456, 0.5}, &j));
  EXPECT_TRUE(galilean_satellite_state(504, {2524602, 0.5}, &j));
  EXPECT_FALSE(galilean_satellite_state(501, {2305456, 0.4999999}, &j));
  EXPECT_FALSE(galilean_satellite_state(501, {2524602, 0.5000001}, &j));
  EXPECT_FALSE(galilean_satellite_state(501, {0, std::nan("")}, &j));
}

TEST(GalileanSatellites, OrbitsHaveTheKnownSizesAndPeriods) {
  // Semi-major axes (km) and sidereal periods (days) of Io, Europa, Ganymede and Callisto.
  struct Case { int id; double a_km; double period; };
  constexpr Case kCases[] = {{501, 421700, 1.769}, {502, 671034, 3.551}, {503, 1070412, 7.155},
                             {504, 1882709, 16.69}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EclipticJet j;
    ASSERT_TRUE(galilean_satellite_state(c.id, kJ2000, &j));
    // Distance must be within 1.2% of the semi-major axis.
    EXPECT_NEAR(norm(j), c.a_km, 0.012 * c.a_km);
    const double speed = std::sqrt(j.x.d1 * j.x.d1 + j.y.d1 * j.y.d1 + j.z.d1 * j.z.d1);
    // The period 2*pi*r/v treats the orbit as circular, so it is held only to 3%.
    EXPECT_NEAR(2.0 * M_PI * norm(j) / speed, c.period, 0.03 * c.period);
    // Nearly in Jupiter's equator, which is inclined about 2.2 degrees to the ecliptic.
    EXPECT_LT(std::fabs(j.z.value) / norm(j), std::sin(4.0 * M_PI / 180.0));
  }
}

TEST(GalileanSatellites, JetsMatchCentralDifferences) {
  // Io turns 3.55 rad/day: with h = 1e-4 day the truncation of a central difference stays near 2e-8 relative.
  const double h = 1e-4;
  for (int id = 501; id <= 504; ++id) {
    for (double offset : {-30000.0, -1234.5, 0.0, 8765.25, 40000.0}) {
      SCOPED_TRACE(testing::Message() << id << " at " << offset);
      const SplitJulianDate t = sjd_add_days(kJ2000, offset);
      EclipticJet j, jp, jm;
      ASSERT_TRUE(galilean_satellite_state(id, t, &j));
      ASSERT_TRUE(galilean_satellite_state(id, sjd_add_days(t, h), &jp));
      ASSERT_TRUE(galilean_satellite_state(id, sjd_add_days(t, -h), &jm));
      const ScalarJet* axes[3] = {&j.x, &j.y, &j.z};
      const ScalarJet* plus[3] = {&jp.x, &jp.y, &jp.z};
      const ScalarJet* minus[3] = {&jm.x, &jm.y, &jm.z};
      for (int a = 0; a < 3; ++a) {
        const double d1 = (plus[a]->value - minus[a]->value) / (2 * h);
        // Tolerances are 1e-7 relative plus 1e-3 absolute for d1 and 1e-1 absolute for d2.
        EXPECT_NEAR(axes[a]->d1, d1, 1e-7 * std::fabs(axes[a]->d1) + 1e-3);
        const double dd2 = (plus[a]->d1 - minus[a]->d1) / (2 * h);
        EXPECT_NEAR(axes[a]->d2, dd2, 1e-7 * std::fabs(axes[a]->d2) + 1e-1);
      }
    }
  }
}

}  // namespace
}  // namespace velmor
