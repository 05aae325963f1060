#include "time/spherical.h"

#include <gtest/gtest.h>

#include <cmath>

#include "time/angles.h"
#include "time/erfa_reference.h"

namespace velmor {
namespace {

// A state moving with constant acceleration: p(t) = p + v t + a t^2 / 2.
struct State { Vector3 p, v, a; };

Vector3 position_at(const State& s, double t) {
  return {s.p.x + s.v.x * t + 0.5 * s.a.x * t * t, s.p.y + s.v.y * t + 0.5 * s.a.y * t * t,
          s.p.z + s.v.z * t + 0.5 * s.a.z * t * t};
}
Vector3 velocity_at(const State& s, double t) {
  return {s.v.x + s.a.x * t, s.v.y + s.a.y * t, s.v.z + s.a.z * t};
}

const State kStates[] = {
    {{1.0, 0.2, 0.1}, {-0.01, 0.017, 0.002}, {-1e-4, -2e-5, 3e-6}},
    {{-0.3, -5.2, 0.8}, {0.007, -0.001, -0.0005}, {2e-6, 1e-5, 0.0}},
    {{30.0, -2.0, -12.0}, {0.0003, 0.0031, 0.0001}, {0.0, 0.0, -1e-7}},
    {{1e-3, 2e-3, -2.5e-3}, {1e-4, -3e-4, 2e-4}, {1e-6, 1e-6, 1e-6}},  // close to the origin, steep latitude
};

TEST(Spherical, RatesMatchCentralDifferences) {
  // Fourth-order central differences with h = 0.01: truncation is far below the tolerance of 1e-7 relative plus the
  // rounding of the differenced values (1e-14 of their size over h), while a wrong sign or factor is far above it.
  const double h = 1e-2;
  for (const auto& s : kStates) {
    SCOPED_TRACE(testing::Message() << s.p.x << "," << s.p.y << "," << s.p.z);
    double out[9];
    ASSERT_TRUE(to_spherical_with_second_rates(s.p, s.v, s.a, out));
    double first[6];
    ASSERT_TRUE(to_spherical_with_rates(s.p, s.v, first));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(first[k], out[k]);

    double at[5][3];
    double rates_at[5][6];
    for (int k = -2; k <= 2; ++k) {
      const Vector3 p = position_at(s, k * h);
      ASSERT_TRUE(to_spherical_with_rates(p, velocity_at(s, k * h), rates_at[k + 2]));
      for (int j = 0; j < 3; ++j) at[k + 2][j] = rates_at[k + 2][j];
      // Longitude may wrap; unwrap around the central value.
      at[k + 2][0] = out[0] + angle_diff_wrapped(at[k + 2][0], out[0]);
    }
    for (int j = 0; j < 3; ++j) {
      const double d1 = (at[0][j] - 8 * at[1][j] + 8 * at[3][j] - at[4][j]) / (12 * h);
      const double d2 = (rates_at[0][3 + j] - 8 * rates_at[1][3 + j] + 8 * rates_at[3][3 + j] - rates_at[4][3 + j]) / (12 * h);
      const double tol1 = 1e-7 * std::fabs(d1) + 1e-14 * (std::fabs(out[j]) + 1.0) / h;
      const double tol2 = 1e-7 * std::fabs(d2) + 1e-14 * (std::fabs(out[3 + j]) + 1.0) / h;
      EXPECT_NEAR(out[3 + j], d1, tol1) << "first rate " << j;
      EXPECT_NEAR(out[6 + j], d2, tol2) << "second rate " << j;
    }
  }
}

TEST(Spherical, PolarAxisAndNullOutputAreRefused) {
  const Vector3 zero{};
  const Vector3 v{0.1, 0.2, 0.3};
  for (const Vector3& p : {Vector3{0, 0, 1}, Vector3{0, 0, -3}, Vector3{0, 0, 0}}) {
    double out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(to_spherical_with_rates(p, v, out));
    EXPECT_FALSE(to_spherical_with_second_rates(p, v, zero, out));
    for (double o : out) EXPECT_EQ(o, 7.0);
  }
  EXPECT_FALSE(to_spherical_with_rates(Vector3{1, 0, 0}, v, nullptr));
  EXPECT_FALSE(to_spherical_with_second_rates(Vector3{1, 0, 0}, v, zero, nullptr));
}

TEST(Spherical, PlainConversionHandlesPoleOriginAndOptionalOutputs) {
  struct Case { Vector3 p; double lon, lat, dist; };
  const Case cases[] = {
      {{0, 0, 1}, 0.0, kPi / 2, 1.0},
      {{0, 0, -2}, 0.0, -kPi / 2, 2.0},
      {{0, 0, 0}, 0.0, 0.0, 0.0},
      {{0, -1, 0}, 1.5 * kPi, 0.0, 1.0},
      {{-1, 0, 1}, kPi, kPi / 4, std::sqrt(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y << "," << c.p.z);
    double lon = 9, lat = 9, dist = 9;
    to_spherical(c.p, &lon, &lat, &dist);
    EXPECT_NEAR(lon, c.lon, 1e-15);
    EXPECT_NEAR(lat, c.lat, 1e-15);
    EXPECT_NEAR(dist, c.dist, 1e-15);
    double only_lat = 9;
    to_spherical(c.p, nullptr, &only_lat, nullptr);
    EXPECT_EQ(only_lat, lat);
  }
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

TEST(Spherical, MatchesErfaPv2s) {
  // Oracle: pyerfa pv2s (longitude wrapped with anp). Same closed forms, so agreement is to a few ulps.
  for (const auto& row : erfa_reference::kStates) {
    SCOPED_TRACE(testing::Message() << row.p[0] << "," << row.p[1] << "," << row.p[2]);
    double out[6];
    ASSERT_TRUE(to_spherical_with_rates(Vector3{row.p[0], row.p[1], row.p[2]}, Vector3{row.v[0], row.v[1], row.v[2]},
                                        out));
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(out[k], row.spherical[k], 4e-16 * (std::fabs(row.spherical[k]) + 1e-3)) << "component " << k;
    }
  }
}

}  // namespace
}  // namespace velmor
