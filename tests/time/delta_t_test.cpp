#include "time/delta_t.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

TEST(DeltaT, KnownValuesPerRegime) {
  struct Case { double year; double seconds; double tolerance; };
  const Case cases[] = {
      {2000, 63.83, 0},                             // a table year: the Hermite value is the tabulated one
      {1953, 30.0, 0},                              // first yearly row
      {2049, 71.22, 0},
      {2050, 71.44, 1e-12},                         // blend starts on the last yearly value
      {2150, 328.48, 1e-9},                         // blend ends on the parabola
      {-1000, 25427.68, 1e-9},                      // parabola 32 * 28.2^2 - 20
      {3000, 32.0 * 11.8 * 11.8 - 20, 1e-9},
      {-720, 20371.848, 0},                         // first segment at t = 0
      {1900, -1.977, 0},
      {2100, 32 * 2.8 * 2.8 - 20 - (149.28 - 71.44) * 0.5, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_NEAR(delta_t_for_year(c.year), c.seconds, c.tolerance);
  }
  EXPECT_TRUE(std::isnan(delta_t_for_year(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(delta_t_for_year(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

// The published segments join continuously (to the 1 ms rounding of their coefficients), and so do the regimes;
// a mistyped coefficient or an off-by-one row choice shows as a jump at a boundary.
TEST(DeltaT, ContinuousAcrossBoundaries) {
  const double boundaries[] = {-100, 400,  1000, 1150, 1300, 1500, 1600, 1650, 1720, 1800, 1810, 1820, 1830,
                               1840, 1850, 1855, 1860, 1865, 1870, 1875, 1880, 1885, 1890, 1895, 1900, 1905,
                               1910, 1915, 1920, 1925, 1930, 1935, 1940, 1945, 1950, 1953, 2050, 2150};
  for (const double b : boundaries) {
    SCOPED_TRACE(b);
    EXPECT_NEAR(delta_t_for_year(b - 1e-9), delta_t_for_year(b), 2.5e-3);
    if (b < 1953) {  // the spline segments also join with matching slopes (s per year)
      // Each slope from its own side only, so the millisecond steps of the values do not enter.
      const double h = 1e-4;
      const double left = (delta_t_for_year(b - 1e-9) - delta_t_for_year(b - h)) / (h - 1e-9);
      const double right = (delta_t_for_year(b + h) - delta_t_for_year(b)) / h;
      EXPECT_NEAR(left, right, 2e-3 + 1e-3 * std::fabs(right));
    }
  }
  // Just below 1953 the last segment is used (its end value 30.002), not the yearly table.
  EXPECT_NEAR(delta_t_for_year(std::nextafter(1953.0, 0.0)), 30.002, 1e-9);
}

TEST(DeltaT, AtInstantUsesDecimalYear) {
  CalendarDateTime mid2021{2021, 7, 2, 12, 0, 0.0};
  SplitJulianDate t;
  ASSERT_TRUE(calendar_to_sjd(mid2021, &t));
  EXPECT_DOUBLE_EQ(delta_t_at(t), delta_t_for_year(2021 + 182.5 / 365));
  EXPECT_TRUE(std::isnan(delta_t_at(sjd_unset())));
}

TEST(Interpolation, Hermite4) {
  double v = -1;
  // Cubic data is reproduced exactly by Catmull-Rom tangents only for degree <= 2; a parabola checks the tangents.
  auto f = [](double x) { return 3 * x * x - 2 * x + 1; };
  ASSERT_TRUE(hermite4(&v, 0, 1, 2, 3, f(0), f(1), f(2), f(3), 1.25));
  EXPECT_NEAR(v, f(1.25), 1e-12);
  ASSERT_TRUE(hermite4(&v, 1, 1, 2, 3, 5, 5, 7, 9, 1.0));  // x0 = x1 is allowed (first table row)
  EXPECT_EQ(v, 5);
  struct Bad { double x0, x1, x2, x3; };
  for (const auto& b : {Bad{0, 1, 1, 3}, Bad{2, 1, 2, 3}, Bad{0, 1, 2, 1}}) {
    EXPECT_FALSE(hermite4(&v, b.x0, b.x1, b.x2, b.x3, 1, 2, 3, 4, 1.5));
  }
  EXPECT_FALSE(hermite4(nullptr, 0, 1, 2, 3, 1, 2, 3, 4, 1.5));
  EXPECT_FALSE(hermite4(&v, 0, 1, 2, 3, 1, 2, std::numeric_limits<double>::infinity(), 4, 1.5));
  EXPECT_EQ(cubic_polynomial(1, 2, 3, 4, 2), 1 + 4 + 12 + 32);
  EXPECT_EQ(linear_interpolate(2, 2, 7, 9, 5), 7);
  EXPECT_EQ(linear_interpolate(0, 4, 1, 9, 1), 3);
}

}  // namespace
}  // namespace velmor
