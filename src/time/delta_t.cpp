/*
 * Gives Delta T in seconds for a decimal year by picking one of four models by range and
 * evaluating it with the small interpolation helpers at the end of the file. delta_t_for_year
 * sends [-720, 1953) to from_segments, [1953, 2050) to from_yearly_table, years below -720 or
 * above 2150 to long_term_parabola, and the rest to the parabola less a fading offset.
 * from_segments evaluates one cubic through cubic_polynomial, and from_yearly_table interpolates
 * the yearly array through hermite4. All tables are constant, so calls may come in any order.
 */
#include "time/delta_t.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmor {
namespace {

// Segments are listed in ascending order with no gaps: each end_year equals the next start_year,
// so any year in [-720, 1953) matches exactly one row.
struct DeltaTSegment {
  double start_year;
  double end_year;
  double c0, c1, c2, c3;  // seconds; cubic in t = (y - start) / (end - start)
};

// Cubic spline segments of Stephenson, Morrison & Hohenkerk (2016), Proc. R. Soc. A 472, -720 to 1953.
constexpr DeltaTSegment kDeltaTSegments[] = {
    {-720, -100, 20371.848, -9999.586, 776.247, 409.16},
    {-100, 400, 11557.668, -5822.27, 1303.151, -503.433},
    {400, 1000, 6535.116, -5671.519, -298.291, 1085.087},
    {1000, 1150, 1650.393, -753.21, 184.811, -25.346},
    {1150, 1300, 1056.647, -459.628, 108.771, -24.641},
    {1300, 1500, 681.149, -421.345, 61.953, -29.414},
    {1500, 1600, 292.343, -192.841, -6.572, 16.197},
    {1600, 1650, 109.127, -78.697, 10.505, 3.018},
    {1650, 1720, 43.952, -68.089, 38.333, -2.127},
    {1720, 1800, 12.068, 2.507, 41.731, -37.939},
    {1800, 1810, 18.367, -3.481, -1.126, 1.918},
    {1810, 1820, 15.678, 0.021, 4.629, -3.812},
    {1820, 1830, 16.516, -2.157, -6.806, 3.25},
    {1830, 1840, 10.804, -6.018, 2.944, -0.096},
    {1840, 1850, 7.634, -0.416, 2.658, -0.539},
    {1850, 1855, 9.338, 1.642, 0.261, -0.883},
    {1855, 1860, 10.357, -0.486, -2.389, 1.558},
    {1860, 1865, 9.04, -0.591, 2.284, -2.477},
    {1865, 1870, 8.255, -3.456, -5.148, 2.72},
    {1870, 1875, 2.371, -5.593, 3.011, -0.914},
    {1875, 1880, -1.126, -2.314, 0.269, -0.039},
    {1880, 1885, -3.21, -1.893, 0.152, 0.563},
    {1885, 1890, -4.388, 0.101, 1.842, -1.438},
    {1890, 1895, -3.884, -0.531, -2.474, 1.871},
    {1895, 1900, -5.017, 0.134, 3.138, -0.232},
    {1900, 1905, -1.977, 5.715, 2.443, -1.257},
    {1905, 1910, 4.923, 6.828, -1.329, 0.72},
    {1910, 1915, 11.142, 6.33, 0.831, -0.825},
    {1915, 1920, 17.479, 5.518, -1.643, 0.262},
    {1920, 1925, 21.617, 3.02, -0.856, 0.008},
    {1925, 1930, 23.789, 1.333, -0.831, 0.127},
    {1930, 1935, 24.418, 0.052, -0.449, 0.142},
    {1935, 1940, 24.164, -0.419, -0.022, 0.702},
    {1940, 1945, 24.426, 1.645, 2.086, -1.106},
    {1945, 1950, 27.05, 2.499, -1.232, 0.614},
    {1950, 1953, 28.932, 1.127, 0.22, -0.277},
};
// Used to pick the last row in from_segments; the static_assert stops a row being added or dropped
// without this count changing too.
constexpr std::int32_t kDeltaTSegmentCount = 36;
static_assert(sizeof(kDeltaTSegments) / sizeof(kDeltaTSegments[0]) == kDeltaTSegmentCount);

// Yearly delta T (seconds) for 1953 to 2050, one value per year starting at kFirstTableYear.
constexpr double kFirstTableYear = 1953;
constexpr double kYearlyDeltaT[] = {
    30,    30.2,  30.41, 30.76, 31.34, 32.03, 32.65, 33.07, 33.36, 33.62, 33.96, 34.44, 35.09, 35.95,
    36.93, 37.95, 38.95, 39.93, 40.95, 42.14, 43.38, 44.48, 45.48, 46.46, 47.52, 48.53, 49.59, 50.54,
    51.38, 52.17, 52.96, 53.79, 54.34, 54.87, 55.32, 55.82, 56.3,  56.86, 57.57, 58.31, 59.12, 59.98,
    60.79, 61.63, 62.3,  62.97, 63.47, 63.83, 64.09, 64.3,  64.47, 64.57, 64.69, 64.85, 65.15, 65.46,
    65.78, 66.07, 66.32, 66.6,  66.91, 67.28, 67.64, 68.1,  68.59, 68.97, 69.22, 69.36, 69.36, 69.29,
    69.2,  69.18, 69.14, 69.11, 69.1,  69.08, 69.07, 69.08, 69.09, 69.12, 69.16, 69.2,  69.26, 69.33,
    69.41, 69.51, 69.61, 69.72, 69.85, 69.98, 70.13, 70.28, 70.45, 70.63, 70.81, 71.01, 71.22, 71.44,
};
// 98 values cover 1953 through 2050, so index 97 is the 2050 value that the blend starts from.
constexpr std::int32_t kYearlyDeltaTCount = 98;
static_assert(sizeof(kYearlyDeltaT) / sizeof(kYearlyDeltaT[0]) == kYearlyDeltaTCount);

constexpr double kSegmentsEnd = 1953;
constexpr double kSegmentsStart = -720;
constexpr double kYearlyEnd = 2050;
// The blend is used only in [2050, 2150], and 2150 itself belongs to it; above 2150 the plain
// parabola takes over.
constexpr double kBlendEnd = 2150;

// Morrison & Stephenson (2004) long-term parabola, seconds.
double long_term_parabola(double year) {
  // Example: for 2050, u = 2.3, which gives 32 × 5.29 − 20 = 149.28 s; for 1820, u = 0, which
  // gives −20 s.
  const double u = (year - 1820.0) / 100.0;
  return 32.0 * u * u - 20.0;
}

double from_segments(double year) {
  // Used only if no row contains the year; t = 1 then gives the end value of the 1950–1953 row.
  const DeltaTSegment* row = &kDeltaTSegments[kDeltaTSegmentCount - 1];
  double t = 1.0;
  for (const auto& s : kDeltaTSegments) {
    // Intervals are half-open, so a boundary year such as 1150 is evaluated in the later segment
    // at t = 0.
    if (year >= s.start_year && year < s.end_year) {
      row = &s;
      // Example: 1075 in the 1000–1150 segment gives t = 75 / 150 = 0.5.
      t = (year - s.start_year) / (s.end_year - s.start_year);
      break;
    }
  }
  return cubic_polynomial(row->c0, row->c1, row->c2, row->c3, t);
}

double from_yearly_table(double year) {
  // i is capped at 96 so that i + 1 stays inside the array. Example: 1990.4 gives i = 37, which
  // makes hermite4 use the years 1989 to 1992 and interpolate on [1990, 1991].
  const auto i = std::min<std::int32_t>(static_cast<std::int32_t>(std::floor(year - kFirstTableYear)),
                                        kYearlyDeltaTCount - 2);
  // At the ends the outer neighbours repeat an inner point, which turns a tangent into a one-sided
  // difference. For example, 1953.2 gives i0 = i = 0, and 2049.5 gives i2 = i3 = 97.
  const std::int32_t i0 = std::max(i - 1, 0);
  const std::int32_t i2 = std::min(i + 1, kYearlyDeltaTCount - 1);
  const std::int32_t i3 = std::min(i + 2, kYearlyDeltaTCount - 1);
  double value = 0.0;
  if (!hermite4(&value, kFirstTableYear + i0, kFirstTableYear + i, kFirstTableYear + i2, kFirstTableYear + i3,
                kYearlyDeltaT[i0], kYearlyDeltaT[i], kYearlyDeltaT[i2], kYearlyDeltaT[i3], year)) {
    // Falls back to the tabulated value at the left end of the interval when the interpolated
    // value is not finite.
    return kYearlyDeltaT[i];
  }
  return value;
}

}  // namespace

double delta_t_for_year(double year) {
  if (!std::isfinite(year)) return year;
  if (year >= kSegmentsStart && year < kSegmentsEnd) return from_segments(year);
  if (year >= kSegmentsEnd && year < kYearlyEnd) return from_yearly_table(year);
  if (year < kSegmentsStart || year > kBlendEnd) return long_term_parabola(year);
  // Pull the parabola down onto the last yearly value at 2050, fading the offset out by 2150.
  const double offset_at_2050 = long_term_parabola(kYearlyEnd) - kYearlyDeltaT[kYearlyDeltaTCount - 1];
  // Example: for 2100 the parabola gives 230.88 s and the offset has faded to half, 38.92, which
  // gives 191.96 s. At 2150 the offset is 0, so the value meets the plain parabola.
  return long_term_parabola(year) - linear_interpolate(kYearlyEnd, kBlendEnd, offset_at_2050, 0.0, year);
}

double delta_t_at(const SplitJulianDate& ut) { return delta_t_for_year(sjd_decimal_year(ut)); }

bool hermite4(double* out, double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
              double x) {
  // Each of these equalities would make a divisor below zero: h, x2 − x0 or x3 − x1.
  if (out == nullptr || x2 == x1 || x2 == x0 || x3 == x1) return false;
  const double h = x2 - x1;
  const double s = (x - x1) / h;
  // The secant slopes are multiplied by h so that the tangents are in units of the normalised s;
  // without this, intervals that are not one unit wide would be misshapen.
  const double m1 = (y2 - y0) / (x2 - x0) * h;
  const double m2 = (y3 - y1) / (x3 - x1) * h;
  const double s2 = s * s;
  const double s3 = s2 * s;
  *out = (2.0 * s3 - 3.0 * s2 + 1.0) * y1 + (s3 - 2.0 * s2 + s) * m1 + (3.0 * s2 - 2.0 * s3) * y2 + (s3 - s2) * m2;
  return std::isfinite(*out);
}

double cubic_polynomial(double a, double b, double c, double d, double t) { return ((d * t + c) * t + b) * t + a; }

double linear_interpolate(double x0, double x1, double y0, double y1, double x) {
  // Guards the division below.
  if (x1 == x0) return y0;
  return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

}  // namespace velmor
